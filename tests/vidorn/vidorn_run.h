// vidorn_run.h -- runs the built vidorn in a scratch track folder, keys through a pipe
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "png_read.h"

// A scratch folder: ROOT/work is the program's current directory and ROOT/tracks/NAME
// the track folders, so that "..\tracks\NAME\" finds them.
struct TrackFolder {
    std::filesystem::path root;
    TrackFolder();
    ~TrackFolder();
    std::filesystem::path work() const { return root / "work"; }
    std::filesystem::path snaps() const { return root / "snaps"; }
    std::filesystem::path track(const std::string& name) const;  // created on first use
    void put(const std::string& track_name, const std::string& file, const std::vector<uint8_t>& bytes) const;
};

// One run of vidorn. Standard input is a pipe the test writes keys into; standard output
// and standard error go to files. Every wait is bounded.
struct VidornRun {
    pid_t pid = -1;
    int keys_fd = -1;
    int status = -1;  // exit status once ended; -1 while running, -2 when killed by a signal
    std::filesystem::path out_path, err_path;

    // env: extra NAME=VALUE settings; headless runs get SDL_VIDEODRIVER=dummy and no DISPLAY.
    VidornRun(const TrackFolder& folder, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::string& first_keys = "");
    ~VidornRun();
    void keys(const std::string& k);
    void end_keys();
    bool running();
    // Waits for the end; kills the program and answers false after timeout_ms.
    bool wait(int timeout_ms);
    std::string out() const;
    std::string err() const;
};

std::string read_file(const std::filesystem::path& p);
// Snapshot files of a folder in the order written.
std::vector<std::filesystem::path> snapshot_files(const std::filesystem::path& dir);
// Waits until pred() holds, checking every 20 ms, for at most timeout_ms.
bool wait_until(const std::function<bool()>& pred, int timeout_ms);
