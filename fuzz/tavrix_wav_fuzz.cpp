// tavrix_wav_fuzz.cpp -- libFuzzer: tavrix -wav on any WAV file; what it makes must split again
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/tavrix_sandbox.h"

// Input: byte 0 picks the switches (bit 0 -rle, bit 1 -b, bits 2-3 -half8 / -half16),
// the rest is the WAV file. A library made without an error must come apart again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    std::vector<std::string> args{"in.wav", "-wav"};
    if (flags & 1) args.push_back("-rle");
    if (flags & 2) args.push_back("-b");
    if ((flags >> 2 & 3) == 1) args.push_back("-half8");
    if ((flags >> 2 & 3) == 2) args.push_back("-half16");
    const std::string wav(reinterpret_cast<const char*>(data + 1), size - 1);
    if (sandbox_run(args, {{"in.wav", wav}}) != 0) return 0;
    std::vector<sandbox_file> made;
    for (const sandbox_file& f : sandbox_result())
        if (f.name == "IN.SFX") made.push_back(f);
    if (made.size() != 1 || sandbox_run({"IN.SFX", "-split", "-b"}, made) != 0) __builtin_trap();
    return 0;
}
