// relay_client.h -- a plain client of an IPX-over-UDP relay server, for tests and benchmarks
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

namespace relay {

constexpr size_t HEADER = 30;
constexpr uint16_t CONTROL_SOCKET = 2;

// An IPX header in wire order: to `to` (network 0) from `from`, both on `socket`.
inline void header(uint8_t* p, size_t length, const uint8_t to[6], const uint8_t from[6], uint16_t socket) {
    std::memset(p, 0, HEADER);
    p[0] = p[1] = 0xFF;
    p[2] = uint8_t(length >> 8);
    p[3] = uint8_t(length);
    std::memcpy(p + 10, to, 6);
    p[16] = uint8_t(socket >> 8);
    p[17] = uint8_t(socket);
    std::memcpy(p + 22, from, 6);
    p[28] = p[16];
    p[29] = p[17];
}

inline std::string node_text(const uint8_t node[6]) {
    char text[13];
    for (int i = 0; i < 6; ++i) std::snprintf(text + 2 * i, 3, "%02x", node[i]);
    return text;
}

// One registered client: a UDP socket on any port, and the node the server gave it.
struct client {
    int fd = -1;
    sockaddr_in server{};
    uint8_t node[6] = {};

    ~client() {
        if (fd >= 0) close(fd);
    }
    // Registers with the server at "IPv4:PORT"; false when it does not answer in `ms`.
    bool join(const std::string& host_port, int ms) {
        size_t colon = host_port.rfind(':');
        if (colon == std::string::npos) return false;
        server.sin_family = AF_INET;
        server.sin_port = htons(uint16_t(std::atoi(host_port.c_str() + colon + 1)));
        if (inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &server.sin_addr) != 1) return false;
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return false;
        const uint8_t none[6] = {};
        uint8_t p[HEADER];
        header(p, HEADER, none, none, CONTROL_SOCKET);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            send(p, HEADER);
            uint8_t answer[2048];
            int n = receive(answer, sizeof answer, 500);
            if (n >= int(HEADER) && answer[16] == 0 && answer[17] == CONTROL_SOCKET) {
                std::memcpy(node, answer + 10, 6);
                return true;
            }
        }
        return false;
    }
    bool send(const void* data, size_t n) const {
        return sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) == ssize_t(n);
    }
    // One datagram from the server: its size, or -1 after `ms` without one.
    int receive(uint8_t* buffer, size_t capacity, int ms) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return -1;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) return -1;
        return int(n);
    }
};

}  // namespace relay
