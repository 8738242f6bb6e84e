// tavrix_rle_fuzz.cpp -- libFuzzer: the run-length decoder and the chunk scanner on any bytes
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tavrix/qfile.h"
#include "tavrix/sfx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t cap = (static_cast<size_t>(data[0]) << 8 | data[1]) % 20000;
    data += 2;
    size_t n = size - 2;

    // In memory: output exactly `cap` bytes long, so any overrun is caught.
    std::vector<uint8_t> out(cap);
    size_t used = 0;
    size_t written = rle_unpack(data, n, &used, out.data(), cap);
    if (written > cap || used > n) __builtin_trap();

    // On a file: the scanner, then a stream decoded from wherever it stopped.
    FILE* f = std::tmpfile();
    if (f == nullptr) return 0;
    std::fwrite(data, 1, n, f);
    std::rewind(f);
    find_chunk("FXDT", f);
    uint32_t decoded = rle_decode(out.data(), static_cast<uint32_t>(cap), f);
    if (decoded > cap) __builtin_trap();
    std::rewind(f);
    FILE* sink = std::tmpfile();
    if (sink) {
        copy_chunk("FXHD", f, sink);
        std::fclose(sink);
    }
    std::fclose(f);
    return 0;
}
