// vidorn_run.cpp -- runs the built vidorn in a scratch track folder, keys through a pipe
#include "vidorn_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

TrackFolder::TrackFolder() {
    // Counts folders made by this process, so each TrackFolder in one test gets its own root, e.g.
    // vidorn_e2e_4242_1 and then vidorn_e2e_4242_2.
    static int serial;
    root = fs::temp_directory_path() /
           ("vidorn_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
    fs::remove_all(root);
    fs::create_directories(root / "work");
    fs::create_directories(root / "tracks");
}

// Uses the error_code overload so that a failed removal does not throw out of the destructor.
TrackFolder::~TrackFolder() {
    std::error_code ec;
    if (std::getenv("VIDORN_E2E_KEEP")) return;  // for looking at a failed run
    fs::remove_all(root, ec);
}

// Creates the folder on every call; an existing folder is no error, so put can call this freely.
fs::path TrackFolder::track(const std::string& name) const {
    fs::path p = root / "tracks" / name;
    fs::create_directories(p);
    return p;
}

void TrackFolder::put(const std::string& track_name, const std::string& file,
                      const std::vector<uint8_t>& bytes) const {
    // Truncates and rewrites any file of that name.
    std::ofstream f(track(track_name) / file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

VidornRun::VidornRun(const TrackFolder& folder, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& first_keys) {
    out_path = folder.root / "stdout.txt";
    err_path = folder.root / "stderr.txt";
    int pipe_fds[2];
    // If the pipe cannot be made, pid stays -1 and keys_fd -1, so running() answers false.
    if (pipe(pipe_fds) != 0) return;
    // Keys typed before the start are waiting when the program first looks.
    if (!first_keys.empty() && write(pipe_fds[1], first_keys.data(), first_keys.size()) < 0) return;

    std::vector<std::string> environment;
    // The run counts as windowed only when the caller passes its own DISPLAY= setting.
    const bool windowed = std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; });
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Inherited display settings and VGA_ variables are dropped, so only env decides how the
        // program shows itself.
        if (name == "DISPLAY" || name == "SDL_VIDEODRIVER" || name == "WAYLAND_DISPLAY" || name.rfind("VGA_", 0) == 0) continue;
        environment.push_back(entry);
    }
    // Without a display from the caller, SDL gets its dummy video driver.
    if (!windowed) environment.push_back("SDL_VIDEODRIVER=dummy");
    // The caller's settings are appended after the inherited ones.
    for (const auto& e : env) environment.push_back(e);

    pid = fork();
    if (pid == 0) {
        // Both pipe ends are closed after the dup, so the child holds no write end and sees end of
        // input once the parent closes keys_fd.
        dup2(pipe_fds[0], STDIN_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // Exit codes 120 (no chdir) and 121 (execve failed) show up in status.
        if (chdir(folder.work().c_str()) != 0) _exit(120);
        // argv[0] is the binary's own path.
        std::vector<char*> argv{const_cast<char*>(VIDORN_BIN)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(VIDORN_BIN, argv.data(), envp.data());
        _exit(121);
    }
    close(pipe_fds[0]);
    // The parent keeps only the write end; end_keys closing it is what ends the program's input.
    keys_fd = pipe_fds[1];
}

// Closes the keys first, then kills and reaps a program still running, so none outlives the test.
VidornRun::~VidornRun() {
    end_keys();
    if (running()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void VidornRun::keys(const std::string& k) {
    // After a failed write the pipe is closed and later keys are dropped.
    if (keys_fd >= 0 && write(keys_fd, k.data(), k.size()) < 0) end_keys();
}

void VidornRun::end_keys() {
    if (keys_fd >= 0) close(keys_fd);
    keys_fd = -1;
}

bool VidornRun::running() {
    // Once status is set the child has been reaped, so later calls skip waitpid; an exit by signal
    // is recorded as -2.
    if (pid <= 0 || status != -1) return false;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
        return false;
    }
    return true;
}

bool VidornRun::wait(int timeout_ms) {
    // Polls running() every 20 ms; on timeout the program is killed and reaped and status set to
    // -2.
    if (wait_until([this] { return !running(); }, timeout_ms)) return true;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    status = -2;
    return false;
}

std::string VidornRun::out() const { return read_file(out_path); }
std::string VidornRun::err() const { return read_file(err_path); }

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<fs::path> snapshot_files(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error_code overload, an absent folder gives an empty list instead of throwing.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() == ".png") files.push_back(entry.path());
    }
    // Sorted by full path, not by file time.
    std::sort(files.begin(), files.end());
    return files;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // pred is checked before the deadline, so a timeout of 0 still checks once; with 100 ms it
        // checks about six times.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
