// tool_options.h -- the options every tool of ours takes: --help and --version
#pragma once
#include <cstdio>

// Ends the run when the command line holds --help (the usage on standard output) or
// --version (the project's version), before a "--" ends the options; status 0, or 1
// when standard output cannot be written. Returns otherwise.
void handle_standard_options(int argc, char** argv, const char* program, void (*usage)(std::FILE* to));
