// net_driver.h -- the core both network drivers stand on: station thread, receive buffer, conventional memory
//
// Platform-internal: included by ipx_linux.cpp and netbios_linux.cpp only.
//
// Threading rules
//
// Two threads use a driver: the program's thread, which makes requests (interrupts 7Ah
// and 5Ch through dpmi_int31), and the driver's receive thread, which takes datagrams
// from the station and completes the blocks they fill.
//
//  1. `lock` guards the driver's own state: sockets, names, posted listens and receives,
//     the receive buffer, counters and the fields of net_driver below that are not
//     atomic. Both threads hold it for every read or write of that state.
//  2. Fixed while the thread runs: the station (socket, address, port, range) and the
//     driver's settings. driver_start sets them on the program's thread with the lock
//     held before it starts the thread, and driver_close closes the station only after
//     driver_stop has joined it; so the thread reads them without the lock. The program's
//     thread, the only one that opens and closes the station, also sends without it.
//  3. One join: driver_stop moves the thread out of `thread` before joining it and lets
//     the lock go while it waits (the loop may be waiting for the lock). A second caller
//     waits for that join to end; every caller returns only once the thread has ended.
//  4. Nothing is sent with the lock held. Requests and handlers put what they send in an
//     outbox; it goes out once the lock is let go (an IPX broadcast is up to 128 sendto
//     calls, and a receive thread waiting for them would stop delivering). driver_send
//     is the one place a datagram leaves a station. The one exception is opened_locked
//     (the IPX relay registration), which runs before the thread exists.
//  5. Blocks in conventional memory: a driver writes every field first and the ECB in-use
//     byte or NCB completion code last, with dpmi_poke (release); programs read those
//     bytes with dpmi_peek (acquire). An IPX send's ECB is completed after the send,
//     outside the lock: only the program's thread touches an ECB that is being sent.
//  6. Exit: at program exit the driver's stop_at_exit marks `exiting` and ends the thread.
//     The station stays open so that exit routines can still send, close sockets and
//     delete names, but nothing is received any more: a request that could only end
//     through the thread (a NetBIOS wait-form receive, a claim, a remote status) is
//     refused at once instead of waiting for ever.
//  7. `stopping`, `timers_changed` and the drain counters are atomics: the thread reads
//     them without the lock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/dpmi.h"
#include "platform/udp_station.h"

// ---- conventional memory and byte order ----

inline uint8_t* conv(uint32_t linear) { return dpmi_real_ptr(0, 0) + linear; }
inline bool in_conv(uint32_t linear, size_t n) { return uint64_t(linear) + n <= DPMI_REAL_SPACE; }
inline uint32_t real_linear(uint16_t segment, uint16_t offset) { return uint32_t(segment) * 16 + offset; }
inline uint16_t rd16le(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void wr16le(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void wr32le(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
inline uint16_t rd16be(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void wr16be(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline uint32_t rd32be(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void wr32be(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i)); }

inline void set_al(dpmi_rm_regs* r, uint8_t al) { r->eax = (r->eax & 0xFFFFFF00u) | al; }

// A station's 6-byte address: IPv4 address and UDP port, big-endian (the IPX node, the
// NetBIOS unit ID).
inline void station_node(const udp_station& s, uint8_t node[6]) {
    wr32be(node, s.ip);
    wr16be(node + 4, s.port);
}
inline void node_to_udp(const uint8_t node[6], uint32_t* ip, uint16_t* port) {
    *ip = rd32be(node);
    *port = rd16be(node + 4);
}

// ---- the receive buffer ----

// The station's receive buffer, as a network card has one: datagrams that arrive while
// nothing is posted for them wait here, oldest first, for the request that takes them;
// while all N places hold one, further datagrams are dropped. An entry taken from
// anywhere frees its place at once: `order` lists the places of the live entries, oldest
// first, and `spare` the free places, so only live entries count against N.
template <typename Entry, unsigned N>
struct receive_ring {
    Entry places[N];
    uint16_t order[N];
    uint16_t spare[N];  // spare[0 .. N - live - 1]
    unsigned live = 0;

    receive_ring() {
        for (unsigned i = 0; i < N; ++i) spare[i] = uint16_t(N - 1 - i);
    }
    // The place of a new newest entry, for the caller to fill; nullptr when full.
    Entry* add() {
        if (live == N) return nullptr;
        uint16_t place = spare[N - live - 1];
        order[live++] = place;
        return &places[place];
    }
    // The position (0 = oldest) of the oldest entry `match` accepts, or -1.
    template <typename Match>
    int oldest(Match match) const {
        for (unsigned i = 0; i < live; ++i)
            if (match(places[order[i]])) return int(i);
        return -1;
    }
    Entry& at(int position) { return places[order[position]]; }
    void remove(int position) {
        uint16_t place = order[position];
        for (unsigned i = unsigned(position); i + 1 < live; ++i) order[i] = order[i + 1];
        --live;
        spare[N - live - 1] = place;
    }
    template <typename Match>
    void remove_all(Match match) {
        unsigned kept = 0;
        for (unsigned i = 0; i < live; ++i) {
            if (match(places[order[i]]))
                spare[N - live + (i - kept)] = order[i];
            else
                order[kept++] = order[i];
        }
        live = kept;
    }
};

// ---- sending ----

constexpr size_t DRIVER_DATAGRAM_MAX = 576;  // the largest datagram either driver sends

// One datagram to send: to one station, or to every port of the range.
struct outgoing_t {
    bool to_all;
    uint32_t ip;
    uint16_t port;
    uint16_t size;
    uint8_t data[DRIVER_DATAGRAM_MAX];
};

// Datagrams gathered with the lock held, sent after it is let go.
struct outbox {
    outgoing_t* items;
    unsigned capacity;
    unsigned count = 0;
};

// A datagram to fill at the end of the box, or nullptr when the box is full.
outgoing_t* outbox_add(outbox* box);

// ---- the driver ----

struct net_driver;

// What a driver gives the core: its port range and settings, and for the receive
// loop what it does with datagrams. The loop takes the station's datagrams in
// batches; `acceptable` (may be null: all are) sorts them without the lock; then, with
// the lock held, `receive_locked` handles each one kept and `timers_locked` (may be
// null) runs when due, answering in how many milliseconds it wants to run again.
// Replies go into the outbox, sent when the lock is let go.
struct driver_hooks {
    const char* port_variable;  // the setting that names the first port of the range
    uint16_t default_port;
    const char* relay_variable;  // the relay server setting (udp_station_open), or null
    // Reads the driver's settings once the station is open, and joins the relay in relay
    // mode; false (after a note) leaves the driver without a station.
    bool (*opened_locked)();
    int first_wait_ms;          // how long an idle thread first sleeps on the station
    bool (*acceptable)(const udp_datagram& d);
    void (*receive_locked)(const udp_datagram& d, outbox* replies);
    int (*timers_locked)(outbox* replies);
};

struct net_driver {
    std::mutex lock;
    udp_station station;  // fixed while the thread runs
    std::thread thread;
    bool joining = false;                // a driver_stop is joining the thread
    std::condition_variable joined;      // ... and has done so
    bool failed = false;                 // the station could not be opened
    bool exiting = false;                // program exit has begun
    bool exit_hook = false;              // stop_at_exit is registered
    std::atomic<bool> stopping{false};   // the loop ends when this is set
    std::atomic<bool> timers_changed{false};  // run the timers at once
    std::atomic<unsigned> drain_asked{0}, drain_done{0};
};

// On a driver's first request (lock held): opens the station, reads the driver's
// settings, starts the receive thread and, the first time, registers stop_at_exit with
// atexit. True at once when the station is open; false when it cannot be opened, has
// failed before, or exit has begun.
bool driver_start(net_driver* d, const driver_hooks* hooks, void (*stop_at_exit)());
// Ends the receive thread if one runs; `held` holds d->lock and is let go meanwhile.
void driver_stop(net_driver* d, std::unique_lock<std::mutex>& held);
// What a driver's stop_at_exit does: marks exit begun and ends the thread.
void driver_exit(net_driver* d);
// Closes the station after driver_stop (lock held); the next request opens it again.
void driver_close(net_driver* d);

// Sends one datagram (lock not held): whether it was handed to the network (a datagram
// to every port always counts as handed over). In relay mode every datagram goes to the
// relay server, which reads the destination from the packet itself.
bool driver_send(const net_driver* d, const outgoing_t& m);
// Sends what the box holds and empties it (lock not held).
void driver_send_all(const net_driver* d, outbox* box);
// A monotonic clock in milliseconds, for the drivers' timers.
uint64_t driver_clock_ms();
// Asks the thread to look at the station now (a timer was started).
void driver_kick(net_driver* d);

// Whether DOS_DRIVERS loads the driver `name`, read at the first question after a reset
// (`*state` -1) and kept. Asked on every real-mode interrupt: takes no lock, so that it
// never waits for the receive thread.
bool driver_selected(std::atomic<int>* state, const char* name);

// Tests: waits until every datagram that reached the station before the call has been
// handled, for at most timeout_ms; true when it has (or no thread runs).
bool driver_drain(net_driver* d, int timeout_ms);
