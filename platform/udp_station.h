// udp_station.h -- the UDP endpoint a network driver uses as this machine's station
#pragma once
#include <cstddef>
#include <cstdint>

// A station binds the first free port of its driver's range on the network that
// DOS_NET names; a broadcast is one datagram to every port of the range, which is how
// stations on loopback (no broadcast address there) and on a LAN reach each other.
struct udp_station {
    int fd = -1;
    int wake_fd = -1;     // eventfd that interrupts udp_station_wait
    uint32_t ip = 0;      // the station's IPv4 address, host order
    uint16_t port = 0;    // the station's port
    uint32_t target = 0;  // where broadcasts go: the loopback or broadcast address
    uint16_t base = 0;    // first port of the range
    uint16_t count = 0;   // ports in the range
    bool streaming = false;  // the last receive found datagrams (receiving thread only)
    uint32_t relay_ip = 0;    // relay mode (relay_port not 0): every datagram goes to the
    uint16_t relay_port = 0;  // relay server, and only its datagrams count
};

// Reads DOS_NET, DOS_NET_STATIONS and the driver's base-port variable (default
// `default_base`) and binds. False, with a note on standard error, when the network
// setting is unusable or every port of the range is taken.
//
// `relay_variable` (may be null) names a HOST:PORT setting that puts the station in
// relay mode: the server is looked up, and the station binds every address (or the
// loopback address DOS_NET names, to stay on this machine); `ip` is then the address
// this machine sends to the server from, the station's own best guess of how the server
// sees it. An unusable setting is reported and the station is not opened.
bool udp_station_open(udp_station* s, const char* base_port_variable, uint16_t default_base,
                      const char* relay_variable = nullptr);
void udp_station_close(udp_station* s);

bool udp_station_send(const udp_station* s, uint32_t ip, uint16_t port, const void* data, size_t n);
// One datagram to every port of the range, this station's own included.
void udp_station_broadcast(const udp_station* s, const void* data, size_t n);

// One received datagram. `size` is its length, or UDP_DATAGRAM_CAP + 1 when it was
// longer than the buffer (the rest is cut off), so that callers see it as oversized.
constexpr size_t UDP_DATAGRAM_CAP = 1024;
struct udp_datagram {
    uint8_t data[UDP_DATAGRAM_CAP];
    size_t size;
    uint32_t ip;     // sender, host order
    uint16_t port;
};

// Takes up to `max` datagrams waiting at the station, in one system call; when none is
// waiting, first waits up to timeout_ms for one or for a wake-up. Returns how many
// were taken (0 on time-out or wake-up), -1 on error. While datagrams keep coming, an
// empty station is given a moment (UDP_STATION_GATHER_US) to gather a batch before the
// thread goes to sleep on it, as network cards moderate their interrupts: one wake-up
// per datagram would cost more than the datagram. Only one thread may receive.
constexpr long UDP_STATION_GATHER_US = 50;
int udp_station_receive(udp_station* s, udp_datagram* out, unsigned max, int timeout_ms);
void udp_station_wake(const udp_station* s);

// A numeric setting from lo to hi: fallback when unset or empty, and also, with a note on
// standard error, when it is not such a number.
unsigned net_setting_number(const char* name, unsigned fallback, unsigned lo, unsigned hi);

// DOS_DRIVERS: whether the driver named ("ipx" or "netbios") is loaded. Unset or empty
// loads both; "none" loads neither.
bool net_driver_selected(const char* name);
