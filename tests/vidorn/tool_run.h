// tool_run.h -- runs one of our tools as users do, in a scratch folder, for the tools' tests
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A folder of the test's own, removed with everything in it.
struct Scratch {
    std::filesystem::path dir;
    explicit Scratch(const std::string& name);
    ~Scratch();
};

struct ToolResult {
    int status;       // exit status, -1 when the tool did not exit
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `program args` through the shell, its output into files of dir.
ToolResult run_tool(const std::string& program, const std::string& args, const std::filesystem::path& dir);

std::vector<uint8_t> slurp(const std::filesystem::path& path);
