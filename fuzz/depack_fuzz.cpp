// depack_fuzz.cpp -- libFuzzer harness: coded frames decoded by the fast paths and by the reference decoder
//
// An input is a picture size, a choice of previous frame and a coded frame:
//   bytes 0-1  width, little-endian, modulo 344 (some beyond 320, which are refused)
//   byte 2     height modulo 216
//   byte 3     which previous frame (modulo 4)
//   the rest   the coded frame and whatever follows it in its record
// Every path must give the reference decoder's result, error code, frame end and pixels.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/system.h"
#include "vidorn/depack.h"
#include "vidorn/vinf.h"

namespace {

jmp_buf g_check;
bool g_checks_allowed = false;

using Buffer = std::vector<uint8_t>;

// Previous frames whose pixels tell their places apart, and plain ones.
const std::vector<Buffer>& previous_frames() {
    static const std::vector<Buffer> frames = [] {
        std::vector<Buffer> f(4, Buffer(FRAME_BUFFER_BYTES));
        uint32_t state = 1;
        for (size_t i = 0; i < FRAME_BUFFER_BYTES; i++) {
            state = state * 1664525u + 1013904223u;
            f[0][i] = static_cast<uint8_t>((i % 320) * 7 + (i / 320) * 13);
            f[1][i] = static_cast<uint8_t>(state >> 24);
            f[2][i] = static_cast<uint8_t>(i / 320);
            f[3][i] = 0x5A;
        }
        return f;
    }();
    return frames;
}

struct Outcome {
    bool check_failed = false;
    int result = 0;
    uint16_t error = 0;
    ptrdiff_t end = 0;
    Buffer dest = Buffer(FRAME_BUFFER_BYTES);
};

void decode_with(DecodePath path, const BITMAPINFOHEADER& info, const Buffer& prev, const Buffer& record,
                 Outcome& out) {
    static Buffer work(FRAME_BUFFER_BYTES);
    decode_path = path;
    std::memset(out.dest.data(), 0xEE, out.dest.size());
    std::memset(work.data(), 0x11, work.size());
    out.check_failed = false;
    if (setjmp(g_check) == 0) {
        out.result = Decode(&info, prev.data(), out.dest.data(), record.data(), static_cast<uint32_t>(record.size()),
                            work.data());
        out.error = ErrorCodeX;
        out.end = input_byte_ptr - record.data();
    } else {
        out.check_failed = true;
    }
    decode_path = DECODE_FAST;
}

[[noreturn]] void differ(const char* what, DecodePath path) {
    std::fprintf(stderr, "decode path %d differs from the reference: %s\n", path, what);
    std::abort();
}

}  // namespace

// A cell type above 7 ends the program in the viewer; here it ends the input.
[[noreturn]] static void return_from_check(const char* expr, const char*, int) {
    if (!g_checks_allowed || std::strcmp(expr, "0") != 0) {
        std::fprintf(stderr, "unexpected check failure: %s\n", expr);
        std::abort();
    }
    std::longjmp(g_check, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;  // a record of no bytes has no address
    BITMAPINFOHEADER info{};
    info.biSize = 40;
    info.biWidth = (data[0] | (data[1] << 8)) % 344;
    info.biHeight = data[2] % 216;
    info.biBitCount = 8;
    const Buffer& prev = previous_frames()[data[3] % 4];
    // An exact-size copy, so that any read past the end of the record is caught.
    const Buffer record(data + 4, data + size);
    static Outcome want, got;
    runtime_set_assert_handler(return_from_check);
    g_checks_allowed = true;
    decode_with(DECODE_REFERENCE, info, prev, record, want);
    for (const DecodePath path : {DECODE_FAST, DECODE_PLAIN_SHIFTS}) {
        decode_with(path, info, prev, record, got);
        if (got.check_failed != want.check_failed) differ("check failure", path);
        if (want.check_failed) continue;  // cells written before the failure may differ
        if (got.result != want.result || got.error != want.error) differ("result", path);
        if (got.end != want.end) differ("end of the frame", path);
        if (got.dest != want.dest) differ("pixels", path);
    }
    g_checks_allowed = false;
    return 0;
}
