// ipx_linux.cpp -- IPX driver: sockets, ECB send and listen, packets as UDP datagrams
#include "platform/ipx_driver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <vector>

#include "platform/keyboard.h"
#include "platform/net_driver.h"

namespace {

constexpr uint16_t DEFAULT_PORT = 19010;
constexpr unsigned MAX_FRAGMENTS = 16;
constexpr unsigned MAX_BUSY = 16;
constexpr unsigned RECEIVE_BUFFER = 256;  // packets kept while no listen is posted

// ECB fields.
constexpr unsigned ECB_IN_USE = 8;
constexpr unsigned ECB_COMPLETION = 9;
constexpr unsigned ECB_SOCKET = 10;
constexpr unsigned ECB_IMMEDIATE = 28;
constexpr unsigned ECB_FRAGMENT_COUNT = 34;
constexpr unsigned ECB_FRAGMENTS = 36;
constexpr unsigned FRAGMENT_SIZE = 6;

// IPX header fields.
constexpr unsigned H_CHECKSUM = 0;
constexpr unsigned H_LENGTH = 2;
constexpr unsigned H_TRANSPORT = 4;
constexpr unsigned H_DEST_NET = 6;
constexpr unsigned H_DEST_NODE = 10;
constexpr unsigned H_DEST_SOCKET = 16;
constexpr unsigned H_SRC_NET = 18;
constexpr unsigned H_SRC_NODE = 22;
constexpr unsigned H_SRC_SOCKET = 28;

const uint8_t BROADCAST_NODE[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t ZEROS[6] = {0, 0, 0, 0, 0, 0};  // network 0; the node of a registration

// Relay mode (DOS_IPX_SERVER): the relay server's own traffic, registration and ping,
// is on socket 2 at both ends and never reaches programs.
constexpr uint16_t CONTROL_SOCKET = 2;
constexpr uint64_t JOIN_BOUND_MS = 5000;  // registration gives up after this
constexpr uint64_t JOIN_RETRY_MS = 500;
constexpr uint64_t REJOIN_MS = 2000;      // registration repeated during a session
constexpr unsigned SILENT_REJOINS = 3;    // unanswered ones before the user is told
constexpr size_t RELAY_DATAGRAM_MAX = 1424;  // what the server forwards; it cuts longer ones
static_assert(IPX_MAX_PACKET <= RELAY_DATAGRAM_MAX);

struct fragment_t {
    uint32_t linear;
    uint16_t length;
};

// A posted listen: its ECB and the fragments captured when it was posted, so that the
// driver thread never reads what the program might be rewriting.
struct listen_t {
    uint32_t ecb;
    unsigned count;
    fragment_t fragments[MAX_FRAGMENTS];
};

// The listens posted on a socket, oldest first from `first` on. The vector keeps its
// capacity, so that posting and taking listens allocate nothing once a program's usual
// number of listens has been posted.
struct listen_queue_t {
    std::vector<listen_t> posted;
    size_t first = 0;
};

// Sockets hold the value as DX carries it (network order read as a little-endian word).
struct socket_t {
    bool open;
    uint16_t dx;
    listen_queue_t listens;
};

struct held_send_t {
    uint32_t ecb;
    outgoing_t packet;
};

// Threading rules: net_driver.h. The lock is driver.lock.
net_driver driver;
std::atomic<int> loaded{-1};  // -1: DOS_DRIVERS not read yet
socket_t sockets[IPX_MAX_SOCKETS];
uint16_t busy[MAX_BUSY];  // human socket numbers held by "another program"
unsigned busy_count;
bool holding;
std::vector<held_send_t> held;
uint16_t next_dynamic = 0x4000;

// The station's node: its address and port, or in relay mode the node the server
// assigned. Set before the thread starts and fixed while it runs.
uint8_t node[6];

// Relay mode, the lock held: when the registration goes again, how many have gone
// since the server was last heard from, and whether the user was told it is silent.
struct relay_t {
    char setting[128];
    uint64_t next_join;
    unsigned unanswered;
    bool silent;
};
relay_t relay;

// Packets for an open socket that arrive while no listen is posted on it.
struct waiting_t {
    uint16_t dx;
    uint16_t size;
    uint8_t data[IPX_MAX_PACKET];
};
receive_ring<waiting_t, RECEIVE_BUFFER> waiting;

bool queue_empty(const listen_queue_t& q) { return q.first == q.posted.size(); }

void queue_clear(listen_queue_t& q) {
    q.posted.clear();
    q.first = 0;
}

void queue_push(listen_queue_t& q, const listen_t& l) {
    if (q.first > 0 && q.first * 2 >= q.posted.size()) {  // the taken half goes
        q.posted.erase(q.posted.begin(), q.posted.begin() + ptrdiff_t(q.first));
        q.first = 0;
    }
    q.posted.push_back(l);
}

listen_t queue_pop(listen_queue_t& q) {
    listen_t l = q.posted[q.first++];
    if (queue_empty(q)) queue_clear(q);
    return l;
}

uint16_t swap16(uint16_t v) { return uint16_t(v >> 8 | v << 8); }

void own_node(uint8_t out[6]) { std::memcpy(out, node, 6); }

// Fixed while the thread runs, like the station.
bool relay_mode() { return driver.station.relay_port != 0; }

void read_busy_sockets() {
    busy_count = 0;
    const char* v = std::getenv("DOS_IPX_SOCKETS_BUSY");
    while (v && *v && busy_count < MAX_BUSY) {
        char* end = nullptr;
        unsigned long n = std::strtoul(v, &end, 16);
        if (end == v) break;
        if (n > 0 && n <= 0xFFFF) busy[busy_count++] = uint16_t(n);
        v = end;
        while (*v == ',' || *v == ' ') ++v;
    }
}

// Ends an ECB: completion code first, then the in-use byte with release ordering.
void complete(uint32_t ecb, uint8_t code) {
    conv(ecb)[ECB_COMPLETION] = code;
    dpmi_poke(conv(ecb) + ECB_IN_USE, IPX_INUSE_FREE);
    kbd_wake();
}

socket_t* find_socket(uint16_t dx) {
    for (socket_t& s : sockets)
        if (s.open && s.dx == dx) return &s;
    return nullptr;
}

// Scatters a received packet over the listen's fragments.
void deliver(const listen_t& l, const uint8_t* packet, size_t n) {
    size_t done = 0;
    for (unsigned i = 0; i < l.count && done < n; ++i) {
        size_t part = l.fragments[i].length;
        if (part > n - done) part = n - done;
        std::memcpy(conv(l.fragments[i].linear), packet + done, part);
        done += part;
    }
    std::memcpy(conv(l.ecb) + ECB_IMMEDIATE, packet + H_SRC_NODE, 6);
    complete(l.ecb, done < n ? IPX_PACKET_OVERFLOW : IPX_SUCCESS);
}

bool is_control(const uint8_t* p) { return rd16be(p + H_DEST_SOCKET) == CONTROL_SOCKET; }

// The relay server sends to all when the address part of the node is FFFFFFFFh.
bool to_broadcast(const uint8_t* p) {
    return std::memcmp(p + H_DEST_NODE, BROADCAST_NODE, relay_mode() ? 4 : 6) == 0;
}

// Whether a datagram is a well-formed packet for this node, from the node it names as
// its source; in relay mode, from the relay server, which forwards packets unchanged, or
// the server's own traffic. Everything else is dropped. Reads only the station and the
// node: no lock needed.
bool acceptable(const uint8_t* p, size_t n, uint32_t from_ip, uint16_t from_port) {
    if (n < IPX_HEADER_SIZE || n > IPX_MAX_PACKET) return false;
    if (relay_mode()) {
        if (from_ip != driver.station.relay_ip || from_port != driver.station.relay_port) return false;
        if (is_control(p)) return true;
    }
    if (rd16be(p + H_LENGTH) != n) return false;
    if (std::memcmp(p + H_DEST_NET, ZEROS, 4) != 0) return false;
    if (std::memcmp(p + H_SRC_NET, ZEROS, 4) != 0) return false;
    if (std::memcmp(p + H_DEST_NODE, node, 6) != 0 && !to_broadcast(p)) return false;
    if (relay_mode()) return true;
    uint32_t src_ip;
    uint16_t src_port;
    node_to_udp(p + H_SRC_NODE, &src_ip, &src_port);
    return src_ip == from_ip && src_port == from_port;
}

void forget_waiting(uint16_t dx) {
    waiting.remove_all([dx](const waiting_t& w) { return w.dx == dx; });
}

// Hands a packet to the first listen posted on its socket, or keeps it in the receive
// buffer until one is posted; the lock is held.
void receive_packet_locked(const uint8_t* p, size_t n) {
    uint16_t dx = rd16le(p + H_DEST_SOCKET);
    socket_t* s = find_socket(dx);
    if (!s) return;
    if (queue_empty(s->listens)) {
        waiting_t* w = waiting.add();
        if (!w) return;
        w->dx = dx;
        w->size = uint16_t(n);
        std::memcpy(w->data, p, n);
        return;
    }
    deliver(queue_pop(s->listens), p, n);
}

// ---- relay mode ----

// A packet from control socket to control socket: a registration (to no node) or the
// answer to a ping.
void control_packet(outgoing_t* out, const uint8_t to[6], const uint8_t from[6]) {
    uint8_t* p = out->data;
    std::memset(p, 0, IPX_HEADER_SIZE);
    wr16be(p + H_CHECKSUM, 0xFFFF);
    wr16be(p + H_LENGTH, IPX_HEADER_SIZE);
    std::memcpy(p + H_DEST_NODE, to, 6);
    wr16be(p + H_DEST_SOCKET, CONTROL_SOCKET);
    std::memcpy(p + H_SRC_NODE, from, 6);
    wr16be(p + H_SRC_SOCKET, CONTROL_SOCKET);
    out->size = IPX_HEADER_SIZE;
    out->to_all = false;
    node_to_udp(to, &out->ip, &out->port);
}

// The server's answer to a registration: to this station's node, as the server sees it.
bool is_welcome(const udp_datagram& d) {
    const udp_station& s = driver.station;
    return d.ip == s.relay_ip && d.port == s.relay_port && d.size >= IPX_HEADER_SIZE &&
           d.size <= UDP_DATAGRAM_CAP && is_control(d.data) && rd16be(d.data + H_SRC_SOCKET) == CONTROL_SOCKET &&
           rd32be(d.data + H_DEST_NODE) != 0 && !to_broadcast(d.data);
}

// Registers with the relay server before the thread starts (lock held): the
// registration goes every JOIN_RETRY_MS until the server answers with this station's
// node, for at most JOIN_BOUND_MS. It carries the node the station expects to have (its
// address toward the server and its port), which the server takes as the same station
// coming back: a station restarted on its port gets its old place, not a new one of the
// server's 16, which are never freed.
bool join_relay() {
    std::snprintf(relay.setting, sizeof relay.setting, "%s", std::getenv("DOS_IPX_SERVER"));
    station_node(driver.station, node);
    outgoing_t registration;
    control_packet(&registration, ZEROS, node);
    std::vector<udp_datagram> got(8);
    const uint64_t start = driver_clock_ms();
    uint64_t next = start;
    for (uint64_t now = start; now - start < JOIN_BOUND_MS; now = driver_clock_ms()) {
        if (now >= next) {
            driver_send(&driver, registration);
            next = now + JOIN_RETRY_MS;
        }
        int wait = int(std::min(next, start + JOIN_BOUND_MS) - now);
        int n = udp_station_receive(&driver.station, got.data(), unsigned(got.size()), wait);
        for (int i = 0; i < n; ++i) {
            if (!is_welcome(got[i])) continue;
            std::memcpy(node, got[i].data + H_DEST_NODE, 6);
            relay.next_join = driver_clock_ms() + REJOIN_MS;
            relay.unanswered = 0;
            relay.silent = false;
            return true;
        }
    }
    std::fprintf(stderr, "DOS_IPX_SERVER=%s: the relay server did not answer within %u seconds (not running, "
                         "not reachable, or all its places taken); IPX not started\n",
                 relay.setting, unsigned(JOIN_BOUND_MS / 1000));
    return false;
}

// Anything from the server shows that it is there.
void relay_heard_locked() {
    relay.unanswered = 0;
    if (relay.silent) std::fprintf(stderr, "IPX: the relay server %s answers again\n", relay.setting);
    relay.silent = false;
}

// The server's own traffic: a ping (a broadcast from another station's control socket)
// is answered to the pinger through the server, as the emulators' clients answer it. A
// "ping" from the broadcast node would have the answer sent to all, each a ping again.
void answer_control_locked(const uint8_t* p, outbox* replies) {
    if (!to_broadcast(p) || rd16be(p + H_SRC_SOCKET) != CONTROL_SOCKET) return;
    if (rd32be(p + H_SRC_NODE) == 0xFFFFFFFFu || rd32be(p + H_SRC_NODE) == 0) return;
    if (outgoing_t* out = outbox_add(replies)) control_packet(out, p + H_SRC_NODE, node);
}

// The registration goes again every REJOIN_MS: the server answers it, which shows it is
// there (the user is told once when it has not answered SILENT_REJOINS in a row), a
// server started again takes the station back, and a NAT keeps the station's mapping.
int relay_timers_locked(outbox* sends) {
    if (!relay_mode()) return 200;
    const uint64_t now = driver_clock_ms();
    if (now >= relay.next_join) {
        if (outgoing_t* out = outbox_add(sends)) control_packet(out, ZEROS, node);
        relay.next_join = now + REJOIN_MS;
        if (++relay.unanswered >= SILENT_REJOINS && !relay.silent) {
            std::fprintf(stderr, "IPX: the relay server %s has not answered for %u seconds (stopped, or too busy); "
                                 "packets may be lost\n", relay.setting, unsigned(SILENT_REJOINS * REJOIN_MS / 1000));
            relay.silent = true;
        }
    }
    return int(relay.next_join - now);
}

// Reads the settings once the station is open and, in relay mode, joins the relay.
bool station_opened_locked() {
    read_busy_sockets();
    if (relay_mode()) return join_relay();
    station_node(driver.station, node);
    return true;
}

bool acceptable_datagram(const udp_datagram& d) { return acceptable(d.data, d.size, d.ip, d.port); }

void receive_datagram_locked(const udp_datagram& d, outbox* replies) {
    if (relay_mode()) {
        relay_heard_locked();
        if (is_control(d.data)) return answer_control_locked(d.data, replies);
    }
    receive_packet_locked(d.data, d.size);
}

const driver_hooks hooks = {"DOS_IPX_PORT",         DEFAULT_PORT,           "DOS_IPX_SERVER",
                            station_opened_locked,  200,                    acceptable_datagram,
                            receive_datagram_locked, relay_timers_locked};

void stop_at_exit() { driver_exit(&driver); }

// Starts the station on first use: binds its port and starts the driver thread.
bool ensure_station_locked() { return driver_start(&driver, &hooks, stop_at_exit); }

bool ensure_station() {
    std::lock_guard<std::mutex> g(driver.lock);
    return ensure_station_locked();
}

// Reads an ECB's fragment list; false when the ECB or a fragment lies outside memory
// or the list is empty or too long.
bool read_fragments(uint32_t ecb, listen_t* l) {
    if (!in_conv(ecb, ECB_FRAGMENTS)) return false;
    unsigned count = rd16le(conv(ecb) + ECB_FRAGMENT_COUNT);
    if (count == 0 || count > MAX_FRAGMENTS) return false;
    if (!in_conv(ecb, ECB_FRAGMENTS + count * FRAGMENT_SIZE)) return false;
    l->ecb = ecb;
    l->count = count;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* f = conv(ecb) + ECB_FRAGMENTS + i * FRAGMENT_SIZE;
        fragment_t fr{real_linear(rd16le(f + 2), rd16le(f)), rd16le(f + 4)};
        if (!in_conv(fr.linear, fr.length)) return false;
        l->fragments[i] = fr;
    }
    return true;
}

bool ecb_addressable(uint32_t ecb) { return in_conv(ecb, ECB_FRAGMENTS); }

// Sends a built packet and completes its ECB; the lock is not held. The relay server
// does not send a broadcast back to its sender, so the station's own listens get it here,
// as on a LAN.
void transmit(uint32_t ecb, const outgoing_t& packet) {
    if (relay_mode() && to_broadcast(packet.data)) {
        std::lock_guard<std::mutex> g(driver.lock);
        receive_packet_locked(packet.data, packet.size);
    }
    complete(ecb, driver_send(&driver, packet) ? IPX_SUCCESS : IPX_UNDELIVERABLE);
}

// Builds the packet an ECB describes, with the driver's part of the header, into `out`
// (lock held): IPX_SUCCESS, or the code that ends the send at once.
uint8_t build_packet(uint32_t ecb, outgoing_t* out) {
    listen_t frags;
    if (!ensure_station_locked()) return IPX_UNDELIVERABLE;
    if (!read_fragments(ecb, &frags)) return IPX_MALFORMED;
    if (!find_socket(rd16le(conv(ecb) + ECB_SOCKET))) return IPX_SOCKET_NOT_OPEN;
    size_t total = 0;
    for (unsigned i = 0; i < frags.count; ++i) total += frags.fragments[i].length;
    if (total < IPX_HEADER_SIZE || total > IPX_MAX_PACKET) return IPX_MALFORMED;
    uint8_t* packet = out->data;
    size_t at = 0;
    for (unsigned i = 0; i < frags.count; ++i) {
        std::memcpy(packet + at, conv(frags.fragments[i].linear), frags.fragments[i].length);
        at += frags.fragments[i].length;
    }
    // The driver's part of the header: length, checksum, source address and socket.
    wr16be(packet + H_CHECKSUM, 0xFFFF);
    wr16be(packet + H_LENGTH, uint16_t(total));
    packet[H_TRANSPORT] = 0;
    std::memset(packet + H_SRC_NET, 0, 4);
    own_node(packet + H_SRC_NODE);
    std::memcpy(packet + H_SRC_SOCKET, conv(ecb) + ECB_SOCKET, 2);
    if (frags.fragments[0].length >= IPX_HEADER_SIZE)
        std::memcpy(conv(frags.fragments[0].linear), packet, IPX_HEADER_SIZE);
    const uint8_t* immediate = conv(ecb) + ECB_IMMEDIATE;
    out->size = uint16_t(total);
    out->to_all = std::memcmp(immediate, BROADCAST_NODE, 6) == 0;
    node_to_udp(immediate, &out->ip, &out->port);
    return IPX_SUCCESS;
}

// The packet is built with the lock held and sent once it is let go.
void send_packet(uint32_t ecb) {
    if (!ecb_addressable(ecb)) return;  // nothing can be written back
    dpmi_poke(conv(ecb) + ECB_IN_USE, IPX_INUSE_SENDING);
    outgoing_t packet;
    {
        std::lock_guard<std::mutex> g(driver.lock);
        uint8_t code = build_packet(ecb, &packet);
        if (code != IPX_SUCCESS) return complete(ecb, code);
        if (holding) return held.push_back(held_send_t{ecb, packet});
    }
    transmit(ecb, packet);
}

void listen_for_packet(uint32_t ecb) {
    if (!ecb_addressable(ecb)) return;
    listen_t l;
    std::lock_guard<std::mutex> g(driver.lock);
    if (!ensure_station_locked()) return complete(ecb, IPX_SOCKET_NOT_OPEN);
    if (!read_fragments(ecb, &l)) return complete(ecb, IPX_MALFORMED);
    socket_t* s = find_socket(rd16le(conv(ecb) + ECB_SOCKET));
    if (!s) return complete(ecb, IPX_SOCKET_NOT_OPEN);
    // Posting an ECB that is already posted would deliver into it twice.
    for (size_t i = s->listens.first; i < s->listens.posted.size(); ++i)
        if (s->listens.posted[i].ecb == ecb) return;
    dpmi_poke(conv(ecb) + ECB_IN_USE, IPX_INUSE_LISTENING);
    kbd_wake();  // a program taking blocks is not idle, even with no key in between
    uint16_t dx = s->dx;
    int oldest = waiting.oldest([dx](const waiting_t& w) { return w.dx == dx; });
    if (oldest >= 0) {
        deliver(l, waiting.at(oldest).data, waiting.at(oldest).size);
        waiting.remove(oldest);
        return;
    }
    queue_push(s->listens, l);
}

uint8_t open_socket(uint16_t* dx) {
    std::lock_guard<std::mutex> g(driver.lock);
    if (!ensure_station_locked()) return IPX_SOCKET_TABLE_FULL;
    if (*dx == 0) {
        for (unsigned tries = 0; tries < 0x4000 && *dx == 0; ++tries) {
            uint16_t candidate = swap16(next_dynamic);
            next_dynamic = uint16_t(next_dynamic == 0x7FFF ? 0x4000 : next_dynamic + 1);
            if (!find_socket(candidate)) *dx = candidate;
        }
    }
    for (unsigned i = 0; i < busy_count; ++i)
        if (busy[i] == swap16(*dx)) return IPX_SOCKET_ALREADY_OPEN;
    if (find_socket(*dx)) return IPX_SOCKET_ALREADY_OPEN;
    for (socket_t& s : sockets) {
        if (s.open) continue;
        s.open = true;
        s.dx = *dx;
        queue_clear(s.listens);
        return IPX_SUCCESS;
    }
    return IPX_SOCKET_TABLE_FULL;
}

void close_socket_locked(socket_t* s) {
    for (size_t i = s->listens.first; i < s->listens.posted.size(); ++i)
        complete(s->listens.posted[i].ecb, IPX_CANCELLED);
    queue_clear(s->listens);
    forget_waiting(s->dx);
    s->open = false;
}

void close_socket(uint16_t dx) {
    std::lock_guard<std::mutex> g(driver.lock);
    if (socket_t* s = find_socket(dx)) close_socket_locked(s);
}

uint8_t cancel_event(uint32_t ecb) {
    std::lock_guard<std::mutex> g(driver.lock);
    for (socket_t& s : sockets) {
        listen_queue_t& q = s.listens;
        for (size_t i = q.first; i < q.posted.size(); ++i) {
            if (q.posted[i].ecb != ecb) continue;
            q.posted.erase(q.posted.begin() + ptrdiff_t(i));
            if (queue_empty(q)) queue_clear(q);
            complete(ecb, IPX_CANCELLED);
            return IPX_SUCCESS;
        }
    }
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->ecb != ecb) continue;
        held.erase(it);
        complete(ecb, IPX_CANCELLED);
        return IPX_SUCCESS;
    }
    return IPX_CANNOT_CANCEL;
}

// 02h: the request (network 4, node 6, socket 2) at ES:SI, the immediate address at ES:DI.
uint8_t get_local_target(uint32_t request, uint32_t reply, uint16_t* ticks) {
    if (!in_conv(request, 12) || !in_conv(reply, 6)) return IPX_NO_PATH;
    uint8_t req[12];
    std::memcpy(req, conv(request), sizeof req);
    if (std::memcmp(req, ZEROS, 4) != 0) return IPX_NO_PATH;  // one network only
    std::memcpy(conv(reply), req + 4, 6);  // on this network the first hop is the node
    *ticks = 1;
    return IPX_SUCCESS;
}

void get_internetwork_address(uint32_t reply) {
    if (!in_conv(reply, 10) || !ensure_station()) return;
    std::memset(conv(reply), 0, 4);
    own_node(conv(reply) + 4);
}

uint16_t interval_marker() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
    return uint16_t(ms * 182 / 10000);
}

}  // namespace

bool ipx_loaded() { return driver_selected(&loaded, "ipx"); }

void ipx_multiplex(dpmi_rm_regs* r) {
    if ((r->eax & 0xFFFF) != 0x7A00) return;
    if (!ensure_station()) return;  // a driver without a network does not answer
    set_al(r, 0xFF);
    r->es = 0xF000;  // entry point for far calls; requests go through interrupt 7Ah
    r->edi = (r->edi & 0xFFFF0000u) | 0x7A00;
}

void ipx_interrupt(dpmi_rm_regs* r) {
    uint32_t es_si = real_linear(r->es, uint16_t(r->esi));
    switch (r->ebx & 0xFFFF) {
    case IPX_OPEN_SOCKET: {
        uint16_t dx = uint16_t(r->edx);
        set_al(r, open_socket(&dx));
        r->edx = (r->edx & 0xFFFF0000u) | dx;
        break;
    }
    case IPX_CLOSE_SOCKET:
        close_socket(uint16_t(r->edx));
        break;
    case IPX_GET_LOCAL_TARGET: {
        uint16_t ticks = 0;
        set_al(r, get_local_target(es_si, real_linear(r->es, uint16_t(r->edi)), &ticks));
        r->ecx = (r->ecx & 0xFFFF0000u) | ticks;
        break;
    }
    case IPX_SEND_PACKET:
        send_packet(es_si);
        break;
    case IPX_LISTEN_FOR_PACKET:
        listen_for_packet(es_si);
        break;
    case IPX_SCHEDULE_EVENT:
        set_al(r, IPX_NOT_SUPPORTED);
        break;
    case IPX_CANCEL_EVENT:
        set_al(r, cancel_event(es_si));
        break;
    case IPX_GET_INTERVAL_MARKER:
        r->eax = (r->eax & 0xFFFF0000u) | interval_marker();
        break;
    case IPX_GET_INTERNETWORK_ADDRESS:
        get_internetwork_address(es_si);
        break;
    case IPX_RELINQUISH_CONTROL:
        sched_yield();
        break;
    default:
        break;
    }
}

void ipx_shutdown() {
    std::unique_lock<std::mutex> g(driver.lock);
    if (driver.station.fd >= 0) {
        driver_stop(&driver, g);
        for (socket_t& s : sockets)
            if (s.open) close_socket_locked(&s);
        for (const held_send_t& h : held) complete(h.ecb, IPX_CANCELLED);
        held.clear();
        holding = false;
    }
    driver_close(&driver);
    loaded = -1;
}

void ipx_test_hold_sends(bool hold) {
    std::vector<held_send_t> release;
    {
        std::lock_guard<std::mutex> g(driver.lock);
        holding = hold;
        if (hold) return;
        release.swap(held);
    }
    for (const held_send_t& h : release) transmit(h.ecb, h.packet);
}

bool ipx_test_drain() { return driver_drain(&driver, 2000); }

uint16_t ipx_station_port() {
    std::lock_guard<std::mutex> g(driver.lock);
    return driver.station.port;
}

void ipx_test_receive(const uint8_t* data, size_t n, uint32_t ip, uint16_t port) {
    if (!ensure_station()) return;
    if (!acceptable(data, n, ip, port)) return;
    std::lock_guard<std::mutex> g(driver.lock);
    receive_packet_locked(data, n);
}
