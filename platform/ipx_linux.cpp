// ipx_linux.cpp -- IPX driver: sockets, ECB send and listen, packets as UDP datagrams
#include "platform/ipx.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

#include "platform/keyboard.h"
#include "platform/udp_station.h"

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
    std::vector<uint8_t> packet;
    uint8_t node[6];
};

std::mutex lock;
udp_driver driver;
std::atomic<int> loaded{-1};  // -1: DOS_DRIVERS not read yet
socket_t sockets[IPX_MAX_SOCKETS];
uint16_t busy[MAX_BUSY];  // human socket numbers held by "another program"
unsigned busy_count;
bool holding;
std::vector<held_send_t> held;
uint16_t next_dynamic = 0x4000;

// The station's receive buffer, as a network card has one: packets for an open socket
// that arrive while no listen is posted on it wait here, oldest first, for the next
// listen; when it is full, further packets are dropped. A ring in arrival order;
// entries taken out of the middle leave holes (size 0) that are skipped.
struct waiting_t {
    uint16_t dx;
    uint16_t size;
    uint8_t data[IPX_MAX_PACKET];
};
waiting_t waiting[RECEIVE_BUFFER];
unsigned waiting_head, waiting_count;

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

uint8_t* conv(uint32_t linear) { return dpmi_real_ptr(0, 0) + linear; }
bool in_conv(uint32_t linear, size_t n) { return uint64_t(linear) + n <= DPMI_REAL_SPACE; }
uint32_t real_linear(uint16_t segment, uint16_t offset) { return uint32_t(segment) * 16 + offset; }
uint16_t rd16le(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint16_t rd16be(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void wr16be(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
uint16_t swap16(uint16_t v) { return uint16_t(v >> 8 | v << 8); }

void own_node(uint8_t node[6]) {
    node[0] = uint8_t(driver.station.ip >> 24);
    node[1] = uint8_t(driver.station.ip >> 16);
    node[2] = uint8_t(driver.station.ip >> 8);
    node[3] = uint8_t(driver.station.ip);
    wr16be(node + 4, driver.station.port);
}

void node_to_udp(const uint8_t node[6], uint32_t* ip, uint16_t* port) {
    *ip = uint32_t(node[0]) << 24 | uint32_t(node[1]) << 16 | uint32_t(node[2]) << 8 | node[3];
    *port = rd16be(node + 4);
}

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

// Whether a datagram is a well-formed packet for this node, from the node it names as
// its source. Everything else is dropped.
bool acceptable(const uint8_t* p, size_t n, uint32_t from_ip, uint16_t from_port) {
    if (n < IPX_HEADER_SIZE || n > IPX_MAX_PACKET) return false;
    if (rd16be(p + H_LENGTH) != n) return false;
    static const uint8_t zero_net[4] = {0, 0, 0, 0};
    if (std::memcmp(p + H_DEST_NET, zero_net, 4) != 0) return false;
    if (std::memcmp(p + H_SRC_NET, zero_net, 4) != 0) return false;
    uint8_t me[6];
    own_node(me);
    if (std::memcmp(p + H_DEST_NODE, me, 6) != 0 && std::memcmp(p + H_DEST_NODE, BROADCAST_NODE, 6) != 0)
        return false;
    uint32_t src_ip;
    uint16_t src_port;
    node_to_udp(p + H_SRC_NODE, &src_ip, &src_port);
    return src_ip == from_ip && src_port == from_port;
}

void drop_leading_holes() {
    while (waiting_count && waiting[waiting_head].size == 0) {
        waiting_head = (waiting_head + 1) % RECEIVE_BUFFER;
        --waiting_count;
    }
}

// The oldest waiting packet for a socket, or nullptr.
waiting_t* first_waiting(uint16_t dx) {
    for (unsigned i = 0; i < waiting_count; ++i) {
        waiting_t& w = waiting[(waiting_head + i) % RECEIVE_BUFFER];
        if (w.size && w.dx == dx) return &w;
    }
    return nullptr;
}

void forget_waiting(uint16_t dx) {
    for (unsigned i = 0; i < waiting_count; ++i) {
        waiting_t& w = waiting[(waiting_head + i) % RECEIVE_BUFFER];
        if (w.dx == dx) w.size = 0;
    }
    drop_leading_holes();
}

// Hands a packet to the first listen posted on its socket, or keeps it in the receive
// buffer until one is posted; the lock is held.
void receive_packet_locked(const uint8_t* p, size_t n) {
    uint16_t dx = rd16le(p + H_DEST_SOCKET);
    socket_t* s = find_socket(dx);
    if (!s) return;
    if (queue_empty(s->listens)) {
        if (waiting_count == RECEIVE_BUFFER) return;
        waiting_t& w = waiting[(waiting_head + waiting_count++) % RECEIVE_BUFFER];
        w.dx = dx;
        w.size = uint16_t(n);
        std::memcpy(w.data, p, n);
        return;
    }
    deliver(queue_pop(s->listens), p, n);
}

void driver_loop() {
    constexpr unsigned BATCH = 64;
    static udp_datagram batch[BATCH];  // only this thread uses it
    while (!driver.stopping.load(std::memory_order_acquire)) {
        int n = udp_station_receive(&driver.station, batch, BATCH, 200);
        bool any = false;
        for (int i = 0; i < n; ++i) {
            batch[i].size = acceptable(batch[i].data, batch[i].size, batch[i].ip, batch[i].port) ? batch[i].size : 0;
            any = any || batch[i].size;
        }
        if (!any) continue;
        std::lock_guard<std::mutex> g(lock);
        for (int i = 0; i < n; ++i)
            if (batch[i].size) receive_packet_locked(batch[i].data, batch[i].size);
    }
}

void stop_at_exit() { udp_driver_exit(&driver, lock); }

// Starts the station on first use: binds its port and starts the driver thread.
bool ensure_station_locked() {
    if (driver.station.fd >= 0) return true;
    if (!udp_driver_open(&driver, "DOS_IPX_PORT", DEFAULT_PORT)) return false;
    read_busy_sockets();
    udp_driver_run(&driver, driver_loop, stop_at_exit);
    return true;
}

bool ensure_station() {
    std::lock_guard<std::mutex> g(lock);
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

void transmit(uint32_t ecb, const uint8_t* packet, size_t n, const uint8_t node[6]) {
    bool ok;
    if (std::memcmp(node, BROADCAST_NODE, 6) == 0) {
        udp_station_broadcast(&driver.station, packet, n);
        ok = true;
    } else {
        uint32_t ip;
        uint16_t port;
        node_to_udp(node, &ip, &port);
        ok = udp_station_send(&driver.station, ip, port, packet, n);
    }
    complete(ecb, ok ? IPX_SUCCESS : IPX_UNDELIVERABLE);
}

void send_packet(uint32_t ecb) {
    if (!ecb_addressable(ecb)) return;  // nothing can be written back
    dpmi_poke(conv(ecb) + ECB_IN_USE, IPX_INUSE_SENDING);
    listen_t frags;
    std::lock_guard<std::mutex> g(lock);
    if (!ensure_station_locked()) return complete(ecb, IPX_UNDELIVERABLE);
    if (!read_fragments(ecb, &frags)) return complete(ecb, IPX_MALFORMED);
    if (!find_socket(rd16le(conv(ecb) + ECB_SOCKET))) return complete(ecb, IPX_SOCKET_NOT_OPEN);
    size_t total = 0;
    for (unsigned i = 0; i < frags.count; ++i) total += frags.fragments[i].length;
    if (total < IPX_HEADER_SIZE || total > IPX_MAX_PACKET) return complete(ecb, IPX_MALFORMED);
    uint8_t packet[IPX_MAX_PACKET];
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
    uint8_t node[6];
    std::memcpy(node, conv(ecb) + ECB_IMMEDIATE, 6);
    if (holding) {
        held_send_t hs{ecb, std::vector<uint8_t>(packet, packet + total), {}};
        std::memcpy(hs.node, node, 6);
        held.push_back(std::move(hs));
        return;
    }
    transmit(ecb, packet, total, node);
}

void listen_for_packet(uint32_t ecb) {
    if (!ecb_addressable(ecb)) return;
    listen_t l;
    std::lock_guard<std::mutex> g(lock);
    if (!ensure_station_locked()) return complete(ecb, IPX_SOCKET_NOT_OPEN);
    if (!read_fragments(ecb, &l)) return complete(ecb, IPX_MALFORMED);
    socket_t* s = find_socket(rd16le(conv(ecb) + ECB_SOCKET));
    if (!s) return complete(ecb, IPX_SOCKET_NOT_OPEN);
    // Posting an ECB that is already posted would deliver into it twice.
    for (size_t i = s->listens.first; i < s->listens.posted.size(); ++i)
        if (s->listens.posted[i].ecb == ecb) return;
    dpmi_poke(conv(ecb) + ECB_IN_USE, IPX_INUSE_LISTENING);
    kbd_wake();  // a program taking blocks is not idle, even with no key in between
    if (waiting_t* w = first_waiting(s->dx)) {
        deliver(l, w->data, w->size);
        w->size = 0;
        drop_leading_holes();
        return;
    }
    queue_push(s->listens, l);
}

uint8_t open_socket(uint16_t* dx) {
    std::lock_guard<std::mutex> g(lock);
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
    std::lock_guard<std::mutex> g(lock);
    if (socket_t* s = find_socket(dx)) close_socket_locked(s);
}

uint8_t cancel_event(uint32_t ecb) {
    std::lock_guard<std::mutex> g(lock);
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
    static const uint8_t zero_net[4] = {0, 0, 0, 0};
    if (std::memcmp(req, zero_net, 4) != 0) return IPX_NO_PATH;  // one network only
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

void set_al(dpmi_rm_regs* r, uint8_t al) { r->eax = (r->eax & 0xFFFFFF00u) | al; }

}  // namespace

// Asked on every real-mode interrupt: no lock, so that it never waits for the driver
// thread.
bool ipx_loaded() {
    int state = loaded.load(std::memory_order_acquire);
    if (state < 0) {
        state = net_driver_selected("ipx") ? 1 : 0;
        loaded.store(state, std::memory_order_release);
    }
    return state == 1;
}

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
    std::unique_lock<std::mutex> g(lock);
    if (driver.station.fd >= 0) {
        udp_driver_join(&driver, g);
        for (socket_t& s : sockets)
            if (s.open) close_socket_locked(&s);
        for (const held_send_t& h : held) complete(h.ecb, IPX_CANCELLED);
        held.clear();
        holding = false;
        udp_station_close(&driver.station);
    }
    loaded = -1;
    driver.failed = false;
}

void ipx_test_hold_sends(bool hold) {
    std::lock_guard<std::mutex> g(lock);
    holding = hold;
    if (hold) return;
    for (const held_send_t& h : held) transmit(h.ecb, h.packet.data(), h.packet.size(), h.node);
    held.clear();
}

uint16_t ipx_station_port() {
    std::lock_guard<std::mutex> g(lock);
    return driver.station.port;
}

void ipx_test_receive(const uint8_t* data, size_t n, uint32_t ip, uint16_t port) {
    if (!ensure_station()) return;
    if (!acceptable(data, n, ip, port)) return;
    std::lock_guard<std::mutex> g(lock);
    receive_packet_locked(data, n);
}
