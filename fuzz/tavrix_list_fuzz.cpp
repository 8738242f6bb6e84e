// tavrix_list_fuzz.cpp -- libFuzzer: tavrix with an @list file of any bytes, among real library files
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/tavrix_sandbox.h"

// Input: byte 0 picks the operation, the rest is the list file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const operations[] = {"-wav", "-raw", "-append", "-split", "-compress"};
    std::vector<sandbox_file> files = sandbox_fixtures();
    files.push_back({"in.lst", std::string(reinterpret_cast<const char*>(data + 1), size - 1)});
    sandbox_run({"@in.lst", operations[data[0] % 5], data[0] & 0x80 ? "-b" : "-rle"}, files);
    return 0;
}
