// tavrix_sandbox.h -- fuzz support: whole tavrix runs in a scratch folder, their exits caught
#pragma once
#include <string>
#include <string_view>
#include <vector>

// A file the run finds in its folder (the name may hold one folder, "sub/a.sfx").
struct sandbox_file {
    std::string name;
    std::string bytes;
};

// Runs tavrix with the arguments (the program name is added) in a scratch folder that
// holds exactly `files`, and answers its exit status. The exit that ends every run comes
// back here; the streams it left open are closed and its memory released, so that runs
// can follow one another in one process. Arguments pass through sandbox_argument.
int sandbox_run(const std::vector<std::string>& args, const std::vector<sandbox_file>& files);

// The files of the last run's folder after it ended, outputs included.
std::vector<sandbox_file> sandbox_result();

// An argument that stays inside the scratch folder: no absolute path, drive or "..",
// and never the audition switch (it waits for keys).
std::string sandbox_argument(std::string_view text);

// Real library files: a 16-bit stereo and an 8-bit mono WAV, a raw sample, and the SFX
// libraries tavrix makes of them (plain and compressed), plus a list file.
const std::vector<sandbox_file>& sandbox_fixtures();

// The fuzzer's bytes cut at NUL bytes (at most `max` parts).
std::vector<std::string> split_input(const uint8_t* data, size_t size, size_t max);
