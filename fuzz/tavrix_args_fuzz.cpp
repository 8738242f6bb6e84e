// tavrix_args_fuzz.cpp -- libFuzzer: the whole tavrix run from an argument vector, over real library files
#include <cstddef>
#include <cstdint>

#include "fuzz/tavrix_sandbox.h"

// Input: the arguments, separated by NUL bytes (at most 20, as the argument table holds).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sandbox_run(split_input(data, size, 20), sandbox_fixtures());
    return 0;
}
