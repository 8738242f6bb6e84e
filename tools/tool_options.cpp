// tool_options.cpp -- --help and --version for the tools of ours, with the version set in the build
#include "tools/tool_options.h"

#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void finish_output() { std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1); }

}  // namespace

void handle_standard_options(int argc, char** argv, const char* program, void (*usage)(std::FILE* to)) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
        if (std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            finish_output();
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s (dostools) %s\n", program, DOSTOOLS_VERSION);
            finish_output();
        }
    }
}
