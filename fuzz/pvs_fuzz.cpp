// pvs_fuzz.cpp -- libFuzzer harness: opens and plays PVS files from memory and from a file
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system.h"
#include "vidorn/depack.h"
#include "vidorn/vinf.h"

namespace {

jmp_buf g_check;
int g_checks_allowed = 0;
std::vector<uint64_t> g_frames;  // a digest of each frame played from memory

uint64_t digest(const std::vector<uint8_t>& screen) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < screen.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, screen.data() + i, sizeof word);
        h = (h ^ word) * 1099511628211ull;
    }
    return h;
}

// Plays the open animation to its end (at most as many frames as a header can list).
void play(std::vector<uint8_t>& screen) {
    GetFrameToBuffer(screen.data());
    for (int frame = 0; frame < 520 && DecompressFrame() == 1; frame++) {
        if (frame < 3) GetFrameToBuffer(screen.data());
    }
}

// The same, keeping every frame's digest, where its record's reading ended and the
// decoder's error code (key frames are not decoded and leave no position).
void play_digests(const std::vector<uint8_t>& image, std::vector<uint8_t>& screen) {
    GetFrameToBuffer(screen.data());
    g_frames.push_back(digest(screen));
    for (int frame = 0; frame < 520; frame++) {
        input_byte_ptr = nullptr;
        ErrorCodeX = 0xFFFF;
        if (DecompressFrame() != 1) break;
        GetFrameToBuffer(screen.data());
        g_frames.push_back(digest(screen));
        g_frames.push_back(input_byte_ptr ? static_cast<uint64_t>(input_byte_ptr - image.data()) : UINT64_MAX);
        g_frames.push_back(ErrorCodeX);
    }
}

// Plays the file image with the given decoder: the frame digests, then a mark for a
// check that ended it.
std::vector<uint64_t> play_from_memory(const std::vector<uint8_t>& image, std::vector<uint8_t>& screen,
                                       DecodePath path) {
    decode_path = path;
    g_frames.clear();
    if (setjmp(g_check) == 0) {
        InitMemDecompressor(image.data(), static_cast<uint32_t>(image.size()));
        play_digests(image, screen);
    } else {
        g_frames.push_back(0);
    }
    CleanUpDecompressor();
    decode_path = DECODE_FAST;
    return g_frames;
}

}  // namespace

// The checks the reader and decoder may fail on file contents (a picture wider than 320,
// a cell type above 7) end the program in the viewer; here they end the input.
[[noreturn]] static void return_from_check(const char* expr, const char*, int) {
    if (!g_checks_allowed || (std::strcmp(expr, "0") != 0 && std::strcmp(expr, "InfoHeader.biWidth <= 320") != 0)) {
        std::fprintf(stderr, "unexpected check failure: %s\n", expr);
        std::abort();
    }
    std::longjmp(g_check, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> screen(SCREEN_IMAGE_BYTES);
    static const std::string path = "/tmp/pvs_fuzz_" + std::to_string(getpid()) + ".pvs";
    // An exact-size copy, so that any read past the end of the image is caught.
    std::vector<uint8_t> image(data, data + size);
    runtime_set_assert_handler(return_from_check);
    g_checks_allowed = 1;
    // The fast decoder and the reference decoder must agree on every frame.
    if (play_from_memory(image, screen, DECODE_FAST) != play_from_memory(image, screen, DECODE_REFERENCE)) {
        std::fprintf(stderr, "the fast decoder and the reference decoder disagree\n");
        std::abort();
    }

    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        const bool written = std::fwrite(data, 1, size, f) == size;
        if (std::fclose(f) == 0 && written && setjmp(g_check) == 0) {
            if (InitDecompressor(path.c_str())) play(screen);
        }
        CleanUpDecompressor();
        std::remove(path.c_str());
    }
    g_checks_allowed = 0;
    return 0;
}
