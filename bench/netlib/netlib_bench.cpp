// netlib_bench.cpp -- blocks per second between two stations through the library, beside raw UDP
//
// Each figure is measured between two processes on loopback: a sender that sends as
// fast as it can and a receiver that counts what arrives during a fixed window. The
// library path is send, then lowest-sequence receive (kroVANRELSendData and
// kroVANRELGetData); the baseline is plain UDP datagrams of the same size on the wire.
// Rounds interleave the runs so that changes in machine load hit them alike; medians
// are printed with every round's figure, and beside the ratio of the medians the
// median of each round's own ratio (library against the baseline of the same round),
// which a load that comes and goes between rounds disturbs less.
//
// usage: netlib_bench [SECONDS [ROUNDS [ONLY]]]   (defaults 2, 3 and both transports;
// ONLY "ipx" or "netbios" runs that transport alone beside the baseline, for profiling)
//
// With DOS_IPX_SERVER=IPv4:PORT set (relay_bench.sh starts a relay server and sets it),
// the IPX stations talk through that relay server, and the baseline is a plain client
// of the relay sending the same datagrams through it to another one: the relay's own
// rate, which the stations should come close to.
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
#include "relay_client.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int DATA_SIZE = 128;  // a game packet
constexpr int HEADER_SIZE = 24;
constexpr int WIRE_SIZE = 30 + HEADER_SIZE + DATA_SIZE;  // as an IPX datagram
constexpr WORD BENCH_BLOCK = 1;
double g_seconds = 2.0;

// What a child process reports: its role and its rate.
enum Role { FAILED = 0, RECEIVER = 1, SENDER = 2 };
struct Result {
    int role = FAILED;
    double rate = 0;
};

double elapsed(clock_type::time_point since) {
    return std::chrono::duration<double>(clock_type::now() - since).count();
}

// Blocks per second over g_seconds, timed from the first block that `receive()` takes;
// it gives up after `give_up` seconds, and 0 when nothing came.
template <typename Receive>
double receive_rate(double give_up, Receive receive) {
    const auto start = clock_type::now();
    auto first = start;
    bool started = false;
    long count = 0;
    while (elapsed(start) < give_up) {
        if (!receive()) continue;
        if (!started) {
            started = true;
            first = clock_type::now();
        } else if (elapsed(first) >= g_seconds) {
            break;
        }
        count++;
    }
    return started ? count / elapsed(first) : 0.0;
}

template <typename Fn>
pid_t spawn(int* read_fd, Fn fn) {
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Result r = fn();
        if (write(fds[1], &r, sizeof r) != sizeof r) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    *read_fd = fds[0];
    return pid;
}

Result collect(pid_t pid, int fd) {
    Result r;
    if (read(fd, &r, sizeof r) != sizeof r) r = Result{};
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return r;
}

// One station: find the other, then node 0 receives and node 1 sends.
Result library_station() {
    if (!std::freopen("/dev/null", "w", stdout)) return {};  // discovery's progress dots
    if (kroVANRELInitSystem(2) != VANREL_OK) return {};
    if (!kroVANRELFindNodes(2)) return {};
    const WORD self = kroVANRELGetConsoleNode();
    _XFER_BLOCK_HEADER header{};
    BYTE data[DATA_SIZE] = {};
    Result r;
    if (self == 1) {
        const auto start = clock_type::now();
        long sent = 0;
        while (elapsed(start) < g_seconds + 3) {
            header.wType = BENCH_BLOCK;
            sent += kroVANRELSendData(reinterpret_cast<PSTR>(&header), HEADER_SIZE, data, DATA_SIZE, 0);
            // Drained so that late announcements do not hold listens.
            kroVANRELGetData(reinterpret_cast<PSTR>(&header), HEADER_SIZE, data, DATA_SIZE);
        }
        r = {SENDER, sent / elapsed(start)};
    } else {
        const double rate = receive_rate(g_seconds + 6, [&] {
            if (!kroVANRELGetData(reinterpret_cast<PSTR>(&header), HEADER_SIZE, data, DATA_SIZE)) {
                std::this_thread::yield();  // nothing waiting: the driver thread fills listens
                return false;
            }
            return header.wType == BENCH_BLOCK;
        });
        r = {RECEIVER, rate};
    }
    kroVANRELUnInitSystem();
    return r;
}

// Blocks per second received, and placed by the sender; -1 when a station failed.
void library_rate(const char* drivers, const std::string& net, double* received, double* placed) {
    setenv("DOS_DRIVERS", drivers, 1);
    setenv("DOS_NET", net.c_str(), 1);
    int fd_a, fd_b;
    pid_t a = spawn(&fd_a, library_station);
    pid_t b = spawn(&fd_b, library_station);
    const Result ra = collect(a, fd_a), rb = collect(b, fd_b);
    *received = *placed = -1;
    for (const Result& r : {ra, rb}) {
        if (r.role == RECEIVER) *received = r.rate;
        if (r.role == SENDER) *placed = r.rate;
    }
}

int udp_socket(const char* ip, uint16_t port, uint16_t* bound_port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::exit(2);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (bound_port) *bound_port = ntohs(sa.sin_port);
    return fd;
}

double raw_udp_rate(const std::string& net) {
    uint16_t port = 0;
    const int receive_fd = udp_socket(net.c_str(), 0, &port);  // bound before the sender starts
    int fd_r, fd_s;
    pid_t receiver = spawn(&fd_r, [&] {
        char buf[2048];
        return Result{RECEIVER, receive_rate(g_seconds + 4, [&] {
                          pollfd p{receive_fd, POLLIN, 0};
                          if (poll(&p, 1, 100) <= 0) return false;
                          return recv(receive_fd, buf, sizeof buf, 0) == WIRE_SIZE;
                      })};
    });
    pid_t sender = spawn(&fd_s, [&] {
        close(receive_fd);
        int fd = udp_socket(net.c_str(), 0, nullptr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, net.c_str(), &to.sin_addr);
        char buf[WIRE_SIZE] = {};
        long sent = 0;
        const auto start = clock_type::now();
        while (elapsed(start) < g_seconds + 1)
            sent += sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == WIRE_SIZE;
        close(fd);
        return Result{SENDER, sent / elapsed(start)};
    });
    close(receive_fd);
    collect(sender, fd_s);
    const Result r = collect(receiver, fd_r);
    return r.role == RECEIVER ? r.rate : -1;
}

// Datagrams per second from one plain relay client to another through the relay server.
double relay_udp_rate(const std::string& server) {
    relay::client receiver;
    if (!receiver.join(server, 5000)) return -1;
    int fd_r, fd_s;
    pid_t receiving = spawn(&fd_r, [&] {
        uint8_t buf[2048];
        return Result{RECEIVER, receive_rate(g_seconds + 4, [&] {
                          return receiver.receive(buf, sizeof buf, 100) == WIRE_SIZE;
                      })};
    });
    pid_t sending = spawn(&fd_s, [&] {
        relay::client sender;
        if (!sender.join(server, 5000)) return Result{};
        uint8_t buf[WIRE_SIZE] = {};
        relay::header(buf, WIRE_SIZE, receiver.node, sender.node, 0x4545);
        long sent = 0;
        const auto start = clock_type::now();
        while (elapsed(start) < g_seconds + 1) sent += sender.send(buf, sizeof buf);
        return Result{SENDER, sent / elapsed(start)};
    });
    collect(sending, fd_s);
    const Result r = collect(receiving, fd_r);
    return r.role == RECEIVER ? r.rate : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void print_row(const char* label, const std::vector<double>& v) {
    std::printf("%-32s per second: median %8.0f  (", label, median(v));
    for (size_t i = 0; i < v.size(); i++) std::printf("%s%.0f", i ? ", " : "", v[i]);
    std::printf(")");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_seconds = std::atof(argv[1]);
    if (g_seconds <= 0) g_seconds = 2.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string net = "127.0.77.1";
    const char* relay_server = std::getenv("DOS_IPX_SERVER");
    const bool through_relay = relay_server && *relay_server;
    std::printf("netlib_bench: %d-byte blocks (%d-byte header, %d bytes of data), %.1f s windows, %d rounds, "
                "loopback %s%s%s\n", HEADER_SIZE + DATA_SIZE, HEADER_SIZE, DATA_SIZE, g_seconds, rounds, net.c_str(),
                through_relay ? ", IPX through the relay server " : "", through_relay ? relay_server : "");
    std::vector<double> raw;
    std::vector<double> received[2], placed[2];
    const char* drivers[2] = {"ipx", "netbios"};
    const char* only = argc > 3 ? argv[3] : through_relay ? "ipx" : nullptr;
    for (int round = 0; round < rounds; round++) {
        raw.push_back(through_relay ? relay_udp_rate(relay_server) : raw_udp_rate(net));
        for (int t = 0; t < 2; t++) {
            if (only && std::strcmp(only, drivers[t]) != 0) continue;
            double r = 0, p = 0;
            library_rate(drivers[t], net, &r, &p);
            received[t].push_back(r);
            placed[t].push_back(p);
        }
    }
    print_row(through_relay ? "relay client datagrams received" : "raw UDP datagrams received", raw);
    std::printf("\n");
    const char* labels[2][2] = {{"library blocks received, IPX", "  placed by the IPX sender"},
                                {"library blocks received, NetBIOS", "  placed by the NetBIOS sender"}};
    for (int t = 0; t < 2; t++) {
        if (received[t].empty()) continue;
        print_row(labels[t][0], received[t]);
        std::vector<double> ratios;
        for (size_t i = 0; i < received[t].size(); i++)
            if (raw[i] > 0) ratios.push_back(received[t][i] / raw[i]);
        std::printf("  %.2f of %s (target %.2f; by round: median %.2f)\n",
                    median(raw) > 0 ? median(received[t]) / median(raw) : 0.0,
                    through_relay ? "the relay client" : "raw UDP", through_relay ? 0.80 : 0.50, median(ratios));
        print_row(labels[t][1], placed[t]);
        std::printf("\n");
    }
    std::printf("%s datagrams are %d bytes, an IPX block's size on the wire.\n",
                through_relay ? "Relay client" : "Raw UDP", WIRE_SIZE);
    return 0;
}
