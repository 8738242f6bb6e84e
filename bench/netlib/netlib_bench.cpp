// netlib_bench.cpp -- blocks per second between two stations through the library, beside raw UDP
//
// Each figure is measured between two processes on loopback: a sender that sends as
// fast as it can and a receiver that counts what arrives during a fixed window. The
// library path is send, then lowest-sequence receive (kroVANRELSendData and
// kroVANRELGetData); the baseline is plain UDP datagrams of the same size on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netlib/vanrel.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int DATA_SIZE = 128;  // a game packet
constexpr int HEADER_SIZE = 24;
constexpr int WIRE_SIZE = 30 + HEADER_SIZE + DATA_SIZE;  // as an IPX datagram
double g_seconds = 2.0;

double elapsed(clock_type::time_point since) {
    return std::chrono::duration<double>(clock_type::now() - since).count();
}

// Runs fn in a child process and returns the number it writes back.
template <typename Fn>
pid_t spawn(int* read_fd, Fn fn) {
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double result = fn();
        if (write(fds[1], &result, sizeof result) != sizeof result) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    *read_fd = fds[0];
    return pid;
}

double collect(pid_t pid, int fd) {
    double result = 0;
    if (read(fd, &result, sizeof result) != sizeof result) result = -1;
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
}

// One station: find the other, then node 0 receives and node 1 sends.
double library_station() {
    if (kroVANRELInitSystem(2) != VANREL_OK) return -1;
    if (!kroVANRELFindNodes(2)) return -1;
    const WORD self = kroVANRELGetConsoleNode();
    _XFER_BLOCK_HEADER header{};
    BYTE data[DATA_SIZE] = {};
    double rate = 0;
    if (self == 1) {
        const auto start = clock_type::now();
        while (elapsed(start) < g_seconds + 3) {
            header.wType = 1;
            kroVANRELSendData(reinterpret_cast<PSTR>(&header), HEADER_SIZE, data, DATA_SIZE, 0);
            // Drained so that late announcements do not hold listens.
            kroVANRELGetData(reinterpret_cast<PSTR>(&header), HEADER_SIZE, data, DATA_SIZE);
        }
    } else {
        long count = 0;
        auto first = clock_type::now();
        const auto give_up = clock_type::now();
        bool started = false;
        while (elapsed(give_up) < g_seconds + 6) {
            if (!kroVANRELGetData(reinterpret_cast<PSTR>(&header), HEADER_SIZE, data, DATA_SIZE)) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));  // let the driver thread fill listens
                continue;
            }
            if (header.wType != 1) continue;
            if (!started) {
                started = true;
                first = clock_type::now();
            } else if (elapsed(first) >= g_seconds) {
                break;
            }
            count++;
        }
        rate = started ? count / elapsed(first) : 0;
    }
    kroVANRELUnInitSystem();
    return self == 0 ? rate : -2;
}

// A station's discovery prints its progress dots; the figures are what counts here.
double quiet_library_station() {
    if (!std::freopen("/dev/null", "w", stdout)) return -1;
    return library_station();
}

double library_rate(const char* drivers, const std::string& net) {
    setenv("DOS_DRIVERS", drivers, 1);
    setenv("DOS_NET", net.c_str(), 1);
    int fd_a, fd_b;
    pid_t a = spawn(&fd_a, quiet_library_station);
    pid_t b = spawn(&fd_b, quiet_library_station);
    const double ra = collect(a, fd_a), rb = collect(b, fd_b);
    return ra >= 0 ? ra : rb;
}

int udp_socket(const char* ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::exit(2);
    return fd;
}

double raw_udp_rate(const std::string& net) {
    const uint16_t port = 19700;
    int fd_r, fd_s;
    pid_t receiver = spawn(&fd_r, [&] {
        int fd = udp_socket(net.c_str(), port);
        char buf[2048];
        long count = 0;
        bool started = false;
        auto first = clock_type::now();
        const auto give_up = clock_type::now();
        while (elapsed(give_up) < g_seconds + 4) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (recv(fd, buf, sizeof buf, 0) != WIRE_SIZE) continue;
            if (!started) {
                started = true;
                first = clock_type::now();
            } else if (elapsed(first) >= g_seconds) {
                break;
            }
            count++;
        }
        close(fd);
        return started ? count / elapsed(first) : 0.0;
    });
    pid_t sender = spawn(&fd_s, [&] {
        int fd = udp_socket(net.c_str(), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, net.c_str(), &to.sin_addr);
        char buf[WIRE_SIZE] = {};
        usleep(200000);  // let the receiver bind
        const auto start = clock_type::now();
        while (elapsed(start) < g_seconds + 1)
            sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(fd);
        return 0.0;
    });
    collect(sender, fd_s);
    return collect(receiver, fd_r);
}

}  // namespace

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char** argv) {
    if (argc > 1) g_seconds = std::atof(argv[1]);
    if (g_seconds <= 0) g_seconds = 2.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string net = "127.0.77.1";
    std::printf("netlib_bench: %d-byte blocks (%d-byte header, %d bytes of data), %.1f s windows, %d rounds, "
                "loopback %s\n", HEADER_SIZE + DATA_SIZE, HEADER_SIZE, DATA_SIZE, g_seconds, rounds, net.c_str());
    struct Run {
        const char* drivers;
        const char* stations;  // DOS_NET_STATIONS: ports every NetBIOS datagram goes to
        const char* label;
        std::vector<double> rates;
    };
    Run runs[] = {
        {nullptr, nullptr, "raw UDP datagrams", {}},
        {"ipx", "32", "library blocks, IPX", {}},
        {"netbios", "32", "library blocks, NetBIOS", {}},
        {"netbios", "2", "library blocks, NetBIOS, 2 ports", {}},
    };
    // Rounds interleave the runs so that a change in machine load hits them alike.
    for (int round = 0; round < rounds; round++) {
        for (Run& r : runs) {
            if (!r.drivers) {
                r.rates.push_back(raw_udp_rate(net));
            } else {
                setenv("DOS_NET_STATIONS", r.stations, 1);
                r.rates.push_back(library_rate(r.drivers, net));
            }
        }
    }
    const double raw = median(runs[0].rates);
    for (const Run& r : runs) {
        std::printf("%-34s per second: median %8.0f  (", r.label, median(r.rates));
        for (size_t i = 0; i < r.rates.size(); i++) std::printf("%s%.0f", i ? ", " : "", r.rates[i]);
        std::printf(")");
        if (r.drivers) std::printf("  %.2f of raw UDP, target 0.50", raw > 0 ? median(r.rates) / raw : 0.0);
        std::printf("\n");
    }
    std::printf("raw UDP datagrams are %d bytes, an IPX block's size on the wire; a NetBIOS datagram goes\n"
                "to every station port of the network (DOS_NET_STATIONS), as datagrams to a name do.\n",
                WIRE_SIZE);
    return 0;
}
