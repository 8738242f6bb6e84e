// netdemo_bench.cpp -- CPU of idle netdemo stations and the time a typed message takes to
// show on the other station, beside a raw UDP round trip on loopback in the same run.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Station {
    pid_t pid = -1;
    int keys = -1;    // its standard input
    int output = -1;  // its standard output
    std::string seen;  // output read so far
    size_t taken = 0;  // how much of it has been matched
};

Station start_station(const std::string& program, const std::string& dir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(2);
    Station s;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        if (chdir(dir.c_str()) != 0) _exit(120);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(121);
    }
    close(in[0]);
    close(out[1]);
    s.keys = in[1];
    s.output = out[0];
    return s;
}

// Reads the station's output until `text` appears after what was matched before.
bool wait_output(Station& s, const std::string& text, int timeout_ms) {
    const double end = now_ms() + timeout_ms;
    for (;;) {
        size_t at = s.seen.find(text, s.taken);
        if (at != std::string::npos) {
            s.taken = at + text.size();
            return true;
        }
        const double left = end - now_ms();
        if (left <= 0) return false;
        pollfd p{s.output, POLLIN, 0};
        if (poll(&p, 1, int(left) + 1) <= 0) continue;
        char buf[4096];
        ssize_t n = read(s.output, buf, sizeof buf);
        if (n <= 0) return false;
        s.seen.append(buf, size_t(n));
    }
}

void send_keys(const Station& s, const std::string& keys) {
    if (write(s.keys, keys.data(), keys.size()) != ssize_t(keys.size())) std::exit(2);
}

// CPU time of every thread of a process so far, in milliseconds.
double cpu_ms(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (f >> ns) total += ns / 1e6;
    }
    if (d) closedir(d);
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Round trips of a 40-byte datagram between two sockets of this process on loopback.
std::vector<double> udp_round_trips(const char* ip, int rounds) {
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{}, sb{};
    sa.sin_family = sb.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    sb.sin_addr = sa.sin_addr;
    socklen_t len = sizeof sa;
    bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    bind(b, reinterpret_cast<sockaddr*>(&sb), sizeof sb);
    getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len);
    len = sizeof sb;
    getsockname(b, reinterpret_cast<sockaddr*>(&sb), &len);
    std::vector<double> times;
    char buf[40] = {};
    pid_t echo = fork();
    if (echo == 0) {  // the other end, in a process of its own like a station
        for (int i = 0; i < rounds; ++i) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n > 0) sendto(b, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
        _exit(0);
    }
    for (int i = 0; i < rounds; ++i) {
        const double t0 = now_ms();
        sendto(a, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sb), sizeof sb);
        pollfd p{a, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0 || recv(a, buf, sizeof buf, 0) <= 0) break;
        times.push_back(now_ms() - t0);
    }
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    close(a);
    close(b);
    return times;
}

void write_profile(const std::string& sample, const std::string& dir) {
    std::ifstream in(sample, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::ofstream(dir + "/vanrel.ini", std::ios::binary) << text.str();
}

// Two stations over one transport: their idle CPU, then messages each way. False when a
// station did not start or a message did not arrive.
bool run_transport(const std::string& program, const std::string& sample, const std::string& work,
                   const char* transport, int idle_seconds, int messages) {
    char net[32];
    std::snprintf(net, sizeof net, "127.%d.%d.%d", 1 + int(getpid() % 250), 1 + int(time(nullptr) % 250),
                  transport[0] == 'i' ? 77 : 78);
    setenv("DOS_NET", net, 1);
    setenv("DOS_DRIVERS", transport, 1);
    Station st[2];
    for (int i = 0; i < 2; ++i) {
        const std::string dir = work + "/" + transport + char('a' + i);
        mkdir(dir.c_str(), 0755);
        write_profile(sample, dir);
        st[i] = start_station(program, dir);
    }
    for (Station& s : st)
        if (!wait_output(s, "(S)end to station, (Q)uit\n", 30000)) {
            std::fprintf(stderr, "netdemo_bench: the stations did not find each other:\n%s\n", s.seen.c_str());
            return false;
        }
    std::printf("%s: two stations on %s\n", transport, net);

    // Idle: both stations wait for keys and blocks.
    usleep(500 * 1000);
    double before[2], after[2];
    for (int i = 0; i < 2; ++i) before[i] = cpu_ms(st[i].pid);
    const double t0 = now_ms();
    usleep(unsigned(idle_seconds) * 1000000u);
    const double wall = now_ms() - t0;
    for (int i = 0; i < 2; ++i) after[i] = cpu_ms(st[i].pid);
    for (int i = 0; i < 2; ++i)
        std::printf("  idle station %c: %6.2f ms of CPU per second = %.3f%% of a core (target under 1%%)\n", 'a' + i,
                    (after[i] - before[i]) * 1000 / wall, (after[i] - before[i]) * 100 / wall);

    // Messages: S, then the line and Enter on one station; the time until the line shows
    // on the other station is counted from the Enter.
    std::vector<double> delivery;
    for (int m = 0; m < messages; ++m) {
        Station& from = st[m % 2];
        Station& to = st[1 - m % 2];
        send_keys(from, "S");
        if (!wait_output(from, "Enter Message : \n", 5000)) break;
        usleep(20 * 1000);  // the station is reading the line
        char line[64];
        std::snprintf(line, sizeof line, "message %d from station %c", m, 'a' + m % 2);
        send_keys(from, line);
        const double t = now_ms();
        send_keys(from, "\n");
        if (!wait_output(to, std::string(line) + "\n", 5000)) break;
        delivery.push_back(now_ms() - t);
        usleep(20 * 1000);
    }
    const std::vector<double> udp = udp_round_trips(net, 2000);
    std::printf("  S + Enter to the line on the other station: median %.3f ms, 90%% %.3f ms, 99%% %.3f ms, max %.3f ms "
                "(%zu of %d messages; target within 10 ms)\n",
                median(delivery), percentile(delivery, 0.9), percentile(delivery, 0.99), percentile(delivery, 1.0),
                delivery.size(), messages);
    std::printf("  raw UDP round trip on loopback:            median %.3f ms, 90%% %.3f ms, 99%% %.3f ms, max %.3f ms "
                "(%zu rounds)\n",
                median(udp), percentile(udp, 0.9), percentile(udp, 0.99), percentile(udp, 1.0), udp.size());
    if (median(udp) > 0)
        std::printf("  delivery / raw UDP round trip: %.1f (medians)\n", median(delivery) / median(udp));
    for (Station& s : st) send_keys(s, "q");
    for (Station& s : st) waitpid(s.pid, nullptr, 0);
    return delivery.size() == size_t(messages);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: netdemo_bench NETDEMO VANREL.INI [idle seconds] [messages]\n"
                             "  (the profile must ask for 2 nodes)\n");
        return 2;
    }
    char program[4096];
    if (!realpath(argv[1], program)) return 2;  // the stations run in folders of their own
    const std::string sample = argv[2];
    const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const int messages = argc > 4 ? std::atoi(argv[4]) : 40;
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/netdemo_benchXXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    std::printf("netdemo_bench: %d s idle, then %d messages, over each transport\n", idle_seconds, messages);
    bool ok = true;
    for (const char* transport : {"ipx", "netbios"}) ok = run_transport(program, sample, tmpl, transport, idle_seconds, messages) && ok;
    std::system((std::string("rm -rf ") + tmpl).c_str());
    return ok ? 0 : 1;
}
