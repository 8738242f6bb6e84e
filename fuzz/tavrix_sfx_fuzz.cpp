// tavrix_sfx_fuzz.cpp -- libFuzzer: the SFX library reader as tavrix -append, -split and -compress use it
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/tavrix_sandbox.h"

// Input: byte 0 picks the operation (0 append, 1 split, 2 compress) and switches (bit 2
// -b, bit 3 -rle), bytes 1-2 the length of the first library; the first library, then
// the second. Both stand in one folder, found by a wildcard as users give them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    size_t first = static_cast<size_t>(data[1] | data[2] << 8);
    data += 3;
    size -= 3;
    if (first > size) first = size;
    std::vector<sandbox_file> files{{"in/a.sfx", std::string(reinterpret_cast<const char*>(data), first)}};
    if (first < size) files.push_back({"in/b.sfx", std::string(reinterpret_cast<const char*>(data + first), size - first)});

    static const char* const operations[] = {"-append", "-split", "-compress"};
    std::vector<std::string> args{"in/*.sfx", operations[(flags & 3) % 3]};
    if ((flags & 3) == 0) args.push_back("out.sfx");
    if (flags & 4) args.push_back("-b");
    if (flags & 8) args.push_back("-rle");
    sandbox_run(args, files);
    return 0;
}
