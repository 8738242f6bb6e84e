// tool_run.cpp -- runs one of our tools as users do, in a scratch folder, for the tools' tests
#include "tool_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

// The folder name carries the process id, so test processes running side by side never share a
// folder; remove_all first clears whatever an earlier process with the same id left behind.
Scratch::Scratch(const std::string& name) {
    dir = fs::temp_directory_path() / (name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
}

Scratch::~Scratch() { fs::remove_all(dir); }

namespace {

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ToolResult run_tool(const std::string& program, const std::string& args, const fs::path& dir) {
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    // The shell does the redirection, so program and args are pasted in unquoted and any spaces or
    // shell characters in them are read by the shell.
    const std::string command = program + " " + args + " >" + out.string() + " 2>" + err.string();
    const int raw = std::system(command.c_str());
    // A tool ended by a signal gets status -1; an output file that cannot be opened reads as an
    // empty string.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text_of(out), text_of(err)};
}

std::vector<uint8_t> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // An unopenable file yields an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
