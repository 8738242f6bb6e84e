// session_bench.cpp -- time until a session of testbed and zelnet stations has settled, and their processor time
//
// For 2 and 8 stations (testbed and zelnet in turn, each a process on a loopback network
// of its own), over IPX and over NetBIOS: the time from the last start until every
// station has settled, beside the minimum the settle rule allows, and the processor time
// a station uses per second of discovery. A station has started when it reports its
// network ("... Network Detected", just before its first announcement); the time from
// the last process creation, which adds program loading and the network start, is
// printed beside it.
//
// A station has settled when its discovery loop ends: it then waits 1000 ms and prints
// its first "Sending to" line, so the settle moment is that line's arrival less 1000 ms.
// The minimum: the first cycle brings every address, the second every full count (each
// one a change, which restarts the counter at 1), and every later cycle adds one packet
// per station, until the counter passes the settle count of 10: 2 + ceil(10 / N) cycles
// of 500 ms. Processor time is read from /proc/PID/schedstat (nanoseconds) when the
// station reports its network and again at its first "Sending to" line.
//
// usage: session_bench [ROUNDS]   (default 3)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int SETTLE_COUNT = 10;
constexpr double CYCLE_S = 0.5;
constexpr double SETTLE_PAUSE_S = 1.0;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

struct Station {
    pid_t pid = -1;
    int fd = -1;
    std::string text;
    double up_s = -1, sending_s = -1;   // since the last process was created
    std::vector<double> cycle_starts;   // arrival of each "*": one per discovery cycle
    long long cpu_up_ns = 0, cpu_sending_ns = 0;
};

long long cpu_ns(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    long long ns = 0;
    if (std::fscanf(f, "%lld", &ns) != 1) ns = 0;
    std::fclose(f);
    return ns;
}

Station start(const char* program, const std::string& net, const char* drivers) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    Station s;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        setenv("DOS_NET", net.c_str(), 1);
        setenv("DOS_DRIVERS", drivers, 1);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    s.fd = fds[0];
    return s;
}

struct Round {
    double settled_s = -1;      // the last station's settle moment after the last station started
    double from_fork_s = -1;    // the same after the last process was created
    int cycles = 0;             // discovery cycles run from the last start, the one in progress included
    double cpu_per_s = 0;       // processor seconds per second of discovery, mean of the stations
    bool ok = false;
};

Round run_round(int stations, const char* drivers, int serial) {
    const std::string net = "127.77." + std::to_string(serial % 250 + 1) + "." + std::to_string(getpid() % 250 + 1);
    std::vector<Station> all;
    for (int i = 0; i < stations; i++) all.push_back(start(i % 2 == 0 ? TESTBED_BIN : ZELNET_BIN, net, drivers));
    const auto last_start = clock_type::now();
    int open_pipes = stations;
    while (open_pipes > 0 && seconds_since(last_start) < 60) {
        std::vector<pollfd> p;
        for (auto& s : all) p.push_back({s.fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 100) <= 0) continue;
        for (size_t i = 0; i < all.size(); i++) {
            Station& s = all[i];
            if (s.fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = read(s.fd, buf, sizeof buf);
            if (n <= 0) {
                close(s.fd);
                s.fd = -1;
                open_pipes--;
                continue;
            }
            const double now = seconds_since(last_start);
            if (s.sending_s < 0)
                for (ssize_t k = 0; k < n; k++)
                    if (buf[k] == '*') s.cycle_starts.push_back(now);
            s.text.append(buf, static_cast<size_t>(n));
            if (s.up_s < 0 && s.text.find("Network Detected") != std::string::npos) {
                s.up_s = seconds_since(last_start);
                s.cpu_up_ns = cpu_ns(s.pid);
            }
            if (s.sending_s < 0 && s.text.find("Sending to") != std::string::npos) {
                s.sending_s = seconds_since(last_start);
                s.cpu_sending_ns = cpu_ns(s.pid);
            }
        }
    }
    Round r;
    r.ok = true;
    double cpu_sum = 0, last_up = 0;
    for (auto& s : all) {
        if (s.fd >= 0) {
            kill(s.pid, SIGKILL);
            close(s.fd);
        }
        int status = 0;
        waitpid(s.pid, &status, 0);
        if (s.up_s < 0 || s.sending_s < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            r.ok = false;
            continue;
        }
        r.from_fork_s = std::max(r.from_fork_s, s.sending_s - SETTLE_PAUSE_S);
        last_up = std::max(last_up, s.up_s);
        cpu_sum += (s.cpu_sending_ns - s.cpu_up_ns) / 1e9 / (s.sending_s - s.up_s);
    }
    r.settled_s = r.from_fork_s - last_up;
    for (auto& s : all) {
        int cycles = 0;
        bool running_at_last_start = false;
        for (double t : s.cycle_starts) {
            if (t + 1e-3 >= last_up) cycles++;
            else running_at_last_start = true;
        }
        r.cycles = std::max(r.cycles, cycles + (running_at_last_start ? 1 : 0));
    }
    r.cpu_per_s = cpu_sum / stations;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("session_bench: %d rounds per figure; stations are testbed and zelnet in turn\n", rounds);
    std::printf("%-8s %8s %14s %9s %7s %10s %7s %6s  %-7s %12s  %s\n", "network", "stations", "minimum", "settled",
                "ratio", "from exec", "cycles", "worst", "target", "cpu/station", "rounds (settled s/cycles)");
    int serial = 0;
    bool all_met = true;
    for (const char* drivers : {"ipx", "netbios"}) {
        for (int stations : {2, 8}) {
            const int cycles = 2 + (SETTLE_COUNT + stations - 1) / stations;
            const double minimum = cycles * CYCLE_S;
            std::vector<double> settled, from_fork, cpu;
            std::vector<double> cycle_counts;
            std::string each;
            for (int r = 0; r < rounds; r++) {
                const Round round = run_round(stations, drivers, ++serial);
                if (!round.ok) {
                    each += " failed";
                    continue;
                }
                settled.push_back(round.settled_s);
                from_fork.push_back(round.from_fork_s);
                cycle_counts.push_back(round.cycles);
                cpu.push_back(round.cpu_per_s);
                char b[16];
                std::snprintf(b, sizeof b, " %.2f/%d", round.settled_s, round.cycles);
                each += b;
            }
            const double s = median(settled), c = median(cpu);
            // A cycle is 500 ms plus its drain: the rule is judged in cycles, on the median round.
            const double median_cycles = median(cycle_counts);
            const int worst_cycles = cycle_counts.empty() ? 0 : static_cast<int>(*std::max_element(cycle_counts.begin(), cycle_counts.end()));
            const bool met = !settled.empty() && median_cycles <= cycles + 1 && c < 0.02;
            all_met = all_met && met;
            std::printf("%-8s %8d %5.2fs (%d cyc) %8.2fs %7.2f %9.2fs %7.1f %6d  %-7s %11.2f%%  %s\n", drivers,
                        stations, minimum, cycles, s, minimum > 0 ? s / minimum : 0, median(from_fork), median_cycles,
                        worst_cycles,
                        met ? "met" : "MISSED", 100 * c, each.c_str());
            std::fflush(stdout);
        }
    }
    std::printf("figures are medians of the rounds; targets: settled within one cycle (500 ms and its drain) of the minimum; "
                "under 2%% of one core per station\n");
    return all_met ? 0 : 1;
}
