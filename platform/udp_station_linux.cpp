// udp_station_linux.cpp -- UDP sockets, network selection and range broadcast for the drivers
#include "platform/udp_station.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <string>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint16_t DEFAULT_STATIONS = 32;
constexpr uint16_t MAX_STATIONS = 128;

struct network_t {
    uint32_t ip;       // this station's address
    uint32_t target;   // broadcasts go here
    bool loopback;     // bind to ip itself; else bind to any address
};

// The broadcast address of an interface address. An address added without one
// ("ip addr add 10.1.2.3/24 dev eth0") has none in the list (or its own address in its
// place), but the kernel still broadcasts to the top of its subnet: that is computed
// from the prefix. 0: none.
uint32_t broadcast_of(const ifaddrs* a, uint32_t ip) {
    if (a->ifa_broadaddr && a->ifa_broadaddr->sa_family == AF_INET) {
        uint32_t bc = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr);
        if (bc != 0 && bc != ip) return bc;
    }
    if (!a->ifa_netmask || a->ifa_netmask->sa_family != AF_INET) return 0;
    uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    if (mask == 0 || ~mask <= 1) return 0;  // /31 and /32 have no broadcast address
    return ip | ~mask;
}

// True the first time a setting is reported: each driver reads the settings, and a
// bad one is said once per program.
bool first_report(const char* name) {
    static std::mutex lock;
    static std::array<const char*, 16> reported{};
    std::lock_guard<std::mutex> hold(lock);
    for (const char*& r : reported) {
        if (r && std::strcmp(r, name) == 0) return false;
        if (!r) {
            r = name;
            return true;
        }
    }
    return true;
}

// An interface whose address, broadcast address or name matches `want`.
bool find_interface(const char* want, uint32_t want_ip, bool by_name, network_t* net) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_BROADCAST)) continue;
        uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        uint32_t bc = broadcast_of(a, ip);
        if (bc == 0) continue;
        if (by_name ? std::strcmp(a->ifa_name, want) == 0 : (bc == want_ip || ip == want_ip)) {
            *net = {ip, bc, false};
            found = true;
        }
    }
    freeifaddrs(list);
    return found;
}

bool choose_network(network_t* net) {
    const char* v = std::getenv("DOS_NET");
    if (!v || !*v) v = "127.0.0.1";
    in_addr a{};
    if (inet_pton(AF_INET, v, &a) == 1) {
        uint32_t ip = ntohl(a.s_addr);
        if ((ip >> 24) == 127) {
            *net = {ip, ip, true};
            return true;
        }
        if (find_interface(v, ip, false, net)) return true;
    } else if (find_interface(v, 0, true, net)) {
        return true;
    }
    if (first_report("DOS_NET"))
        std::fprintf(stderr, "DOS_NET=%s: no loopback address, broadcast address or interface "
                             "of that name; network drivers not started\n", v);
    return false;
}

sockaddr_in make_address(uint32_t ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip);
    sa.sin_port = htons(port);
    return sa;
}

// The relay server a HOST:PORT setting names, looked up as an IPv4 address. False,
// with a note naming the setting, when it cannot be used.
bool find_relay(const char* variable, const char* value, uint32_t* ip, uint16_t* port) {
    const char* colon = std::strrchr(value, ':');
    char* end = nullptr;
    unsigned long number = colon ? std::strtoul(colon + 1, &end, 10) : 0;
    if (!colon || colon == value || end == colon + 1 || *end || number == 0 || number > 65535) {
        std::fprintf(stderr, "%s=%s: not HOST:PORT (a host name or IPv4 address and a port from 1 to "
                             "65535); IPX not started\n", variable, value);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string host(value, colon);
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        std::fprintf(stderr, "%s=%s: cannot find the host (%s); IPX not started\n", variable, value,
                     gai_strerror(rc));
        return false;
    }
    *ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    *port = uint16_t(number);
    freeaddrinfo(found);
    return true;
}

// The address this machine sends to ip:port from (0 when there is no route).
uint32_t address_toward(uint32_t ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in sa = make_address(ip, port);
    uint32_t local = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        socklen_t len = sizeof sa;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) local = ntohl(sa.sin_addr.s_addr);
    }
    close(fd);
    return local;
}

// The network of a relay station: the loopback address DOS_NET names, else every
// address, sending from the one the route to the server gives.
bool choose_relay_network(const udp_station& s, network_t* net) {
    const char* v = std::getenv("DOS_NET");
    if (v && *v) {
        if (!choose_network(net)) return false;
        if (net->loopback) return true;
    }
    *net = {address_toward(s.relay_ip, s.relay_port), 0, false};
    return true;
}

}  // namespace

unsigned net_setting_number(const char* name, unsigned fallback, unsigned lo, unsigned hi) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (*end || n < lo || n > hi) {
        if (first_report(name))
            std::fprintf(stderr, "%s=%s is not a number from %u to %u; using %u\n", name, v, lo, hi,
                     fallback);
        return fallback;
    }
    return unsigned(n);
}

bool udp_station_open(udp_station* s, const char* base_port_variable, uint16_t default_base,
                      const char* relay_variable) {
    s->relay_ip = 0;
    s->relay_port = 0;
    const char* relay = relay_variable ? std::getenv(relay_variable) : nullptr;
    if (relay && *relay && !find_relay(relay_variable, relay, &s->relay_ip, &s->relay_port)) return false;
    network_t net;
    if (!(s->relay_port ? choose_relay_network(*s, &net) : choose_network(&net))) return false;
    unsigned count = net_setting_number("DOS_NET_STATIONS", DEFAULT_STATIONS, 1, MAX_STATIONS);
    unsigned base = net_setting_number(base_port_variable, default_base, 1024, 65535 - count + 1);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    if (!net.loopback) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    int buffer = 1 << 20;  // room for bursts of 24 blocks from every station
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    for (unsigned p = base; p < base + count; ++p) {
        sockaddr_in sa = make_address(net.loopback ? net.ip : INADDR_ANY, uint16_t(p));
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake < 0) break;
            s->fd = fd;
            s->wake_fd = wake;
            s->ip = net.ip;
            s->port = uint16_t(p);
            s->target = net.target;
            s->base = uint16_t(base);
            s->count = uint16_t(count);
            return true;
        }
        if (errno != EADDRINUSE) break;
    }
    std::fprintf(stderr, "%s: no free UDP port from %u to %u (%s)\n", base_port_variable, base,
                 base + count - 1, std::strerror(errno));
    close(fd);
    return false;
}

void udp_station_close(udp_station* s) {
    if (s->fd >= 0) close(s->fd);
    if (s->wake_fd >= 0) close(s->wake_fd);
    *s = udp_station{};
}

bool udp_station_send(const udp_station* s, uint32_t ip, uint16_t port, const void* data, size_t n) {
    sockaddr_in sa = make_address(ip, port);
    for (;;) {
        ssize_t sent = sendto(s->fd, data, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (sent == ssize_t(n)) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

void udp_station_broadcast(const udp_station* s, const void* data, size_t n) {
    for (unsigned p = s->base; p < unsigned(s->base) + s->count; ++p)
        udp_station_send(s, s->target, uint16_t(p), data, n);
}

namespace {

// Takes what is waiting without blocking: count, 0 when nothing, -1 on error.
int take_waiting(const udp_station* s, udp_datagram* out, unsigned max) {
    constexpr unsigned BATCH = 64;
    if (max > BATCH) max = BATCH;
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    sockaddr_in from[BATCH];
    std::memset(msgs, 0, sizeof(mmsghdr) * max);
    for (unsigned i = 0; i < max; ++i) {
        iov[i] = {out[i].data, UDP_DATAGRAM_CAP};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n = recvmmsg(s->fd, msgs, max, MSG_DONTWAIT, nullptr);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) return 0;
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        bool cut = msgs[i].msg_hdr.msg_flags & MSG_TRUNC;
        out[i].size = cut ? UDP_DATAGRAM_CAP + 1 : msgs[i].msg_len;
        out[i].ip = ntohl(from[i].sin_addr.s_addr);
        out[i].port = ntohs(from[i].sin_port);
    }
    return n;
}

}  // namespace

namespace {

// A short sleep, not a wait on the socket: the sender's datagrams then queue up
// without waking this thread for each one.
void gather_pause() {
    timespec pause{0, UDP_STATION_GATHER_US * 1000};
    nanosleep(&pause, nullptr);
}

}  // namespace

int udp_station_receive(udp_station* s, udp_datagram* out, unsigned max, int timeout_ms) {
    int n = take_waiting(s, out, max);
    if (n == 0 && s->streaming) {
        gather_pause();
        n = take_waiting(s, out, max);
    }
    s->streaming = n > 0;
    if (n != 0) return n;
    pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return 0;
    if (fds[1].revents & POLLIN) {
        uint64_t v;
        ssize_t got = read(s->wake_fd, &v, sizeof v);
        (void)got;
        return 0;
    }
    n = take_waiting(s, out, max);
    s->streaming = n > 0;
    return n;
}

void udp_station_wake(const udp_station* s) {
    uint64_t one = 1;
    ssize_t put = write(s->wake_fd, &one, sizeof one);
    (void)put;
}

bool net_driver_selected(const char* name) {
    const char* v = std::getenv("DOS_DRIVERS");
    if (!v || !*v) return true;
    size_t want = std::strlen(name);
    for (const char* p = v; *p;) {
        while (*p == ',' || *p == ' ') ++p;
        const char* start = p;
        while (*p && *p != ',' && *p != ' ') ++p;
        if (size_t(p - start) == want && strncasecmp(start, name, want) == 0) return true;
    }
    return false;
}
