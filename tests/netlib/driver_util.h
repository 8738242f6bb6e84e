// driver_util.h -- test helpers: real-mode calls through the DPMI host, blocks in DOS memory
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/dpmi.h"

namespace drv {

// Every test joins its own loopback network so that parallel tests never meet.
inline std::string private_network() {
    unsigned seed = unsigned(getpid()) * 2654435761u ^
                    unsigned(std::chrono::steady_clock::now().time_since_epoch().count());
    return "127." + std::to_string(1 + seed % 250) + "." + std::to_string(1 + (seed >> 8) % 250) +
           "." + std::to_string(1 + (seed >> 16) % 250);
}

// Sets the settings and restarts the host with them.
inline void start(const char* drivers, const std::string& net, const char* conv_kb = "512") {
    setenv("DOS_DRIVERS", drivers, 1);
    setenv("DOS_NET", net.c_str(), 1);
    setenv("DOS_CONV_MEM", conv_kb, 1);
    dpmi_test_reset();
}

inline dpmi_rm_regs real_int(uint8_t number, dpmi_rm_regs rm) {
    static dpmi_rm_regs block;  // lives outside conventional memory: needs a window
    block = rm;
    dpmi_regs r{};
    dpmi_sregs s{};
    r.eax = DPMI_SIMULATE_RM_INT;
    r.ebx = number;
    r.edi = dpmi_linear(&block, sizeof block);
    s.es = dpmi_get_ds();
    dpmi_int31(&r, &s);
    return block;
}

inline uint16_t alloc_segment(unsigned bytes) {
    dpmi_regs r{};
    dpmi_sregs s{};
    r.eax = DPMI_ALLOC_DOS_MEMORY;
    r.ebx = (bytes >> 4) + 1;
    dpmi_int31(&r, &s);
    return (r.cflags & DPMI_CARRY) ? 0 : uint16_t(r.eax);
}

inline uint32_t linear(uint16_t seg, uint16_t off) { return uint32_t(seg) * 16 + off; }

inline void put16le(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline uint16_t get16le(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t get16be(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void put16be(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

// Polls a driver-completed byte until it differs from `pending`, for at most `ms`.
inline bool wait_byte(const uint8_t* p, uint8_t pending, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (dpmi_peek(p) == pending) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A plain UDP socket on the test's network, standing in for a foreign sender or a
// raw peer station.
struct raw_udp {
    int fd = -1;
    uint32_t ip = 0;
    uint16_t port = 0;
    explicit raw_udp(const std::string& net, uint16_t want_port = 0) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, net.c_str(), &sa.sin_addr);
        sa.sin_port = htons(want_port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        ip = ntohl(sa.sin_addr.s_addr);
        port = ntohs(sa.sin_port);
    }
    ~raw_udp() {
        if (fd >= 0) close(fd);
    }
    raw_udp(const raw_udp&) = delete;
    raw_udp& operator=(const raw_udp&) = delete;
    void node(uint8_t out[6]) const {
        out[0] = uint8_t(ip >> 24);
        out[1] = uint8_t(ip >> 16);
        out[2] = uint8_t(ip >> 8);
        out[3] = uint8_t(ip);
        put16be(out + 4, port);
    }
    bool send_to(uint16_t to_port, const std::vector<uint8_t>& d) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(ip);
        sa.sin_port = htons(to_port);
        return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
               ssize_t(d.size());
    }
    // One datagram, or an empty vector after `ms` without one.
    std::vector<uint8_t> receive(int ms) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        std::vector<uint8_t> buf(2048);
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }
};

}  // namespace drv
