// run_program.h -- runs a built program with keys fed through a pipe, at chosen moments
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct KeyStep {
    int delay_ms;       // waited before the keys are written
    std::string keys;
    std::string after = {};  // if set, first wait (at most 10 s) until the output ends with it
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `program` with `args` in `dir`, extra environment `env` ("NAME=value"), writing
// the key steps to its standard input and then closing it. Gives up after 20 s.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::string& dir, const std::vector<KeyStep>& steps,
                             const std::vector<std::string>& env = {}) {
    std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
    int in_pipe[2];
    if (pipe(in_pipe) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        close(in_pipe[0]);
        close(in_pipe[1]);
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (chdir(dir.c_str()) != 0) _exit(120);
        for (const std::string& v : env) putenv(const_cast<char*>(v.c_str()));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(121);
    }
    close(in_pipe[0]);
    signal(SIGPIPE, SIG_IGN);  // the program may end before every key is written
    for (const KeyStep& s : steps) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!s.after.empty() && !slurp(out_path).ends_with(s.after) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
        if (!s.keys.empty() && write(in_pipe[1], s.keys.data(), s.keys.size()) < 0) break;
    }
    close(in_pipe[1]);
    RunResult r;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}
