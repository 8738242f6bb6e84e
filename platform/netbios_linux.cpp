// netbios_linux.cpp -- NetBIOS driver: names claimed on the network, datagrams over UDP
#include "platform/netbios.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/keyboard.h"
#include "platform/udp_station.h"

namespace {

constexpr uint16_t DEFAULT_PORT = 19266;
constexpr unsigned DEFAULT_CLAIM_MS = 3000;
constexpr unsigned CLAIM_ROUND_MS = 80;  // room for a slow holder to object in time
constexpr unsigned CLAIM_QUIET_ROUNDS = 3;
constexpr unsigned STATUS_WAIT_MS = 1000;
constexpr unsigned HOLDER_FRESH_MS = 3000;  // how long a learned holder address is used
constexpr unsigned HOLDER_TABLE = 32;

// NCB fields.
constexpr unsigned NCB_COMMAND = 0;
constexpr unsigned NCB_RETCODE = 1;
constexpr unsigned NCB_NUM = 3;
constexpr unsigned NCB_BUFFER = 4;  // offset, segment
constexpr unsigned NCB_LENGTH = 8;
constexpr unsigned NCB_CALLNAME = 10;
constexpr unsigned NCB_NAME = 26;
constexpr unsigned NCB_LANA = 48;
constexpr unsigned NCB_CMD_CPLT = 49;

// Datagram between stations: magic "NB", type, 0, nonce (big-endian), two names, data.
constexpr uint8_t MSG_CLAIM = 1;        // name: someone wants it
constexpr uint8_t MSG_OBJECTION = 2;    // name: this station holds it
constexpr uint8_t MSG_DATAGRAM = 3;     // called name, source name, data
constexpr uint8_t MSG_BROADCAST = 4;    // source name, data
constexpr uint8_t MSG_STATUS_QUERY = 5; // name whose adapter status is asked
constexpr uint8_t MSG_STATUS_REPLY = 6; // the status
constexpr uint8_t MSG_HOLDER = 7;       // name: this station holds it (to a fanned-out datagram)
constexpr uint32_t NONCE_FAN_OUT = 1;   // datagram sent to every station: holders answer
constexpr unsigned MSG_NONCE = 4;
constexpr unsigned MSG_NAME_A = 8;
constexpr unsigned MSG_NAME_B = 24;
constexpr unsigned MSG_HEADER = 40;
constexpr unsigned MSG_MAX = MSG_HEADER + NB_MAX_DATAGRAM;

enum class name_state { claiming, registered };

struct name_t {
    bool used;
    uint8_t name[NB_NAME_SIZE];
    uint8_t number;
    name_state state;
    uint32_t ncb;  // the add-name NCB while claiming
    uint32_t nonce;
    uint64_t started_ms, last_query_ms;
    unsigned quiet_rounds;
    bool objected;
};

// A receive or a remote adapter status waiting for its datagram.
struct pending_t {
    uint32_t ncb;
    uint8_t command;  // without the no-wait bit
    uint8_t number;   // receive datagram: name number or FFh
    uint32_t buffer;
    uint16_t length;
    uint32_t nonce;        // adapter status
    uint64_t deadline_ms;  // adapter status
};

// Where the holders of called names were last heard of. A directed datagram goes to
// the one holder alone while its entry is fresh; otherwise to every station, marked so
// that the holders answer with MSG_HOLDER. A claim for the name by another station,
// a second holder, or age ends the entry's use.
struct holder_t {
    bool used;
    uint8_t name[NB_NAME_SIZE];
    uint32_t ip;
    uint16_t port;
    uint64_t learned_ms;
    bool shared;  // more than one station answered: keep sending to all
};

std::mutex lock;
std::condition_variable completed;
holder_t holders[HOLDER_TABLE];
udp_driver driver;
std::atomic<bool> timers_changed{false};  // a claim or status query was started
std::atomic<int> loaded{-1};  // -1: DOS_DRIVERS not read yet
unsigned claim_ms = DEFAULT_CLAIM_MS;
name_t names[NB_MAX_NAMES];
uint8_t next_number = 2;
std::deque<pending_t> pending;
struct held_send_t {
    uint32_t ncb;
    std::vector<uint8_t> message;
};
bool holding;
std::vector<held_send_t> held;
uint32_t next_nonce;
uint32_t good_sent, good_received;

uint8_t* conv(uint32_t linear) { return dpmi_real_ptr(0, 0) + linear; }
bool in_conv(uint32_t linear, size_t n) { return uint64_t(linear) + n <= DPMI_REAL_SPACE; }
uint16_t rd16le(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void wr16le(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void wr32le(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
uint32_t rd32be(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void wr32be(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i)); }

uint64_t now_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t buffer_linear(const uint8_t* ncb) {
    return uint32_t(rd16le(ncb + NCB_BUFFER + 2)) * 16 + rd16le(ncb + NCB_BUFFER);
}

void unit_id(uint8_t id[6]) {
    wr32be(id, driver.station.ip);
    id[4] = uint8_t(driver.station.port >> 8);
    id[5] = uint8_t(driver.station.port);
}

// The permanent node name: ten zero bytes and the unit ID.
void permanent_name(uint8_t name[NB_NAME_SIZE]) {
    std::memset(name, 0, NB_NAME_SIZE);
    unit_id(name + 10);
}

// Ends an NCB: return code, then the completion code with release ordering.
void finish(uint32_t ncb, uint8_t code) {
    conv(ncb)[NCB_RETCODE] = code;
    dpmi_poke(conv(ncb) + NCB_CMD_CPLT, code);
    completed.notify_all();
    kbd_wake();
}

name_t* find_name(const uint8_t* name, bool registered_only) {
    for (name_t& n : names)
        if (n.used && std::memcmp(n.name, name, NB_NAME_SIZE) == 0 &&
            (!registered_only || n.state == name_state::registered))
            return &n;
    return nullptr;
}

// Name number of a name held here, 1 for the permanent name, 0 when not held.
uint8_t number_of(const uint8_t* name) {
    uint8_t perm[NB_NAME_SIZE];
    permanent_name(perm);
    if (std::memcmp(perm, name, NB_NAME_SIZE) == 0) return 1;
    name_t* n = find_name(name, true);
    return n ? n->number : 0;
}

const uint8_t* name_of_number(uint8_t number, uint8_t scratch[NB_NAME_SIZE]) {
    if (number == 1) {
        permanent_name(scratch);
        return scratch;
    }
    for (const name_t& n : names)
        if (n.used && n.state == name_state::registered && n.number == number) return n.name;
    return nullptr;
}

size_t build_message(uint8_t* msg, uint8_t type, uint32_t nonce, const uint8_t* a, const uint8_t* b,
                     const uint8_t* data, size_t n) {
    std::memset(msg, 0, MSG_HEADER);
    msg[0] = 'N';
    msg[1] = 'B';
    msg[2] = type;
    wr32be(msg + MSG_NONCE, nonce);
    if (a) std::memcpy(msg + MSG_NAME_A, a, NB_NAME_SIZE);
    if (b) std::memcpy(msg + MSG_NAME_B, b, NB_NAME_SIZE);
    if (n) std::memcpy(msg + MSG_HEADER, data, n);
    return MSG_HEADER + n;
}

// To one station, or (ip null) to every station of the network.
void send_message(uint8_t type, uint32_t nonce, const uint8_t* a, const uint8_t* b,
                  const uint8_t* data, size_t n, const uint32_t* ip, const uint16_t* port) {
    uint8_t msg[MSG_MAX];
    if (n > NB_MAX_DATAGRAM) return;
    size_t size = build_message(msg, type, nonce, a, b, data, n);
    if (ip)
        udp_station_send(&driver.station, *ip, *port, msg, size);
    else
        udp_station_broadcast(&driver.station, msg, size);
}

// The adapter status reply: the fixed part and one entry per name, cut to `cap` bytes.
size_t build_status(uint8_t* out, size_t cap) {
    uint8_t s[NB_STATUS_SIZE] = {};
    unit_id(s);
    s[6] = 3;     // release level
    s[8] = 0xFE;  // adapter type
    s[9] = 2;     // new parameters
    wr32le(s + 20, good_sent);
    wr32le(s + 24, good_received);
    wr16le(s + 40, 255);  // NCBs available, configured, possible
    wr16le(s + 42, 255);
    wr16le(s + 44, 255);
    wr16le(s + 48, NB_MAX_DATAGRAM);
    wr16le(s + 56, MSG_MAX);
    unsigned count = 0;
    for (const name_t& n : names) {
        if (!n.used || n.state != name_state::registered || count == 20) continue;
        uint8_t* e = s + 60 + 18 * count++;
        std::memcpy(e, n.name, NB_NAME_SIZE);
        e[16] = n.number;
        e[17] = 0x04;  // registered
    }
    wr16le(s + 58, uint16_t(count));
    size_t size = 60 + 18 * count;
    std::memcpy(out, s, size < cap ? size : cap);
    return size;
}

// Copies a reply into a pending command's buffer and ends it.
// Copies a datagram or reply into a pending command's buffer; returns its final code.
uint8_t fill_buffer(const pending_t& p, const uint8_t* data, size_t n, const uint8_t* caller) {
    size_t put = n < p.length ? n : p.length;
    std::memcpy(conv(p.buffer), data, put);
    wr16le(conv(p.ncb) + NCB_LENGTH, uint16_t(put));
    if (caller) std::memcpy(conv(p.ncb) + NCB_CALLNAME, caller, NB_NAME_SIZE);
    return put < n ? NB_MESSAGE_INCOMPLETE : NB_SUCCESS;
}

void fill(const pending_t& p, const uint8_t* data, size_t n, const uint8_t* caller) {
    finish(p.ncb, fill_buffer(p, data, n, caller));
}

bool receive_matches(uint8_t command, uint8_t wanted_number, uint8_t got_command, uint8_t got_number) {
    if (command != got_command) return false;
    return command != NB_RECEIVE_DATAGRAM || wanted_number == 0xFF || wanted_number == got_number;
}

// Datagrams that arrive while no receive for them is posted wait here, oldest first,
// for the next one (as in the adapter's buffers); when it is full, further datagrams
// are dropped. A ring in arrival order; entries taken from the middle leave holes.
struct waiting_t {
    bool used;
    uint8_t command;  // the receive it is for: datagram or broadcast
    uint8_t number;   // datagram: number of the name it was sent to
    uint8_t source[NB_NAME_SIZE];
    uint16_t size;
    uint8_t data[NB_MAX_DATAGRAM];
};
constexpr unsigned RECEIVE_BUFFER = 256;
waiting_t waiting[RECEIVE_BUFFER];
unsigned waiting_head, waiting_count;

void drop_leading_holes() {
    while (waiting_count && !waiting[waiting_head].used) {
        waiting_head = (waiting_head + 1) % RECEIVE_BUFFER;
        --waiting_count;
    }
}

waiting_t* first_waiting(uint8_t command, uint8_t number) {
    for (unsigned i = 0; i < waiting_count; ++i) {
        waiting_t& w = waiting[(waiting_head + i) % RECEIVE_BUFFER];
        if (w.used && receive_matches(command, number, w.command, w.number)) return &w;
    }
    return nullptr;
}

// Drops waiting datagrams sent to a name number (0: all of them).
void forget_waiting(uint8_t number) {
    for (unsigned i = 0; i < waiting_count; ++i) {
        waiting_t& w = waiting[(waiting_head + i) % RECEIVE_BUFFER];
        if (number == 0 || (w.command == NB_RECEIVE_DATAGRAM && w.number == number)) w.used = false;
    }
    drop_leading_holes();
}

void deliver(uint8_t command, uint8_t number, const uint8_t* source, const uint8_t* data, size_t n) {
    ++good_received;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (!receive_matches(it->command, it->number, command, number)) continue;
        pending_t p = *it;
        pending.erase(it);
        fill(p, data, n, source);
        return;
    }
    if (waiting_count == RECEIVE_BUFFER) return;
    waiting_t& w = waiting[(waiting_head + waiting_count++) % RECEIVE_BUFFER];
    w.used = true;
    w.command = command;
    w.number = number;
    std::memcpy(w.source, source, NB_NAME_SIZE);
    w.size = uint16_t(n);
    std::memcpy(w.data, data, n);
}

holder_t* find_holder(const uint8_t* name) {
    for (holder_t& h : holders)
        if (h.used && std::memcmp(h.name, name, NB_NAME_SIZE) == 0) return &h;
    return nullptr;
}

void learn_holder(const uint8_t* name, uint32_t ip, uint16_t port) {
    uint64_t now = now_ms();
    holder_t* h = find_holder(name);
    if (h && h->learned_ms + HOLDER_FRESH_MS > now) {
        if (h->ip != ip || h->port != port) h->shared = true;  // and stays so while fresh
        h->learned_ms = now;
        return;
    }
    if (!h) {
        h = &holders[0];
        for (holder_t& c : holders) {
            if (!c.used) {
                h = &c;
                break;
            }
            if (c.learned_ms < h->learned_ms) h = &c;
        }
    }
    *h = holder_t{true, {}, ip, port, now, false};
    std::memcpy(h->name, name, NB_NAME_SIZE);
}

// A datagram from a known holder, under the name it holds, keeps its entry fresh.
void refresh_holder(const uint8_t* name, uint32_t ip, uint16_t port) {
    holder_t* h = find_holder(name);
    if (h && !h->shared && h->ip == ip && h->port == port) h->learned_ms = now_ms();
}

void forget_holder_unless(const uint8_t* name, uint32_t ip, uint16_t port) {
    holder_t* h = find_holder(name);
    if (h && (h->shared || h->ip != ip || h->port != port)) h->used = false;
}

// Sends a built datagram message: to the called name's holder when it is known, else
// to every station with the fan-out mark. Broadcast datagrams always go to all.
void transmit_datagram(uint8_t* msg, size_t size) {
    if (msg[2] == MSG_DATAGRAM) {
        const holder_t* h = find_holder(msg + MSG_NAME_A);
        if (h && !h->shared && h->learned_ms + HOLDER_FRESH_MS > now_ms()) {
            wr32be(msg + MSG_NONCE, 0);
            udp_station_send(&driver.station, h->ip, h->port, msg, size);
            return;
        }
        wr32be(msg + MSG_NONCE, NONCE_FAN_OUT);
    }
    udp_station_broadcast(&driver.station, msg, size);
}

// Handles one datagram from the network; the lock is held.
void receive_message_locked(const uint8_t* m, size_t n, uint32_t ip, uint16_t port) {
    if (n < MSG_HEADER || n > MSG_MAX || m[0] != 'N' || m[1] != 'B' || m[3] != 0) return;
    uint32_t nonce = rd32be(m + MSG_NONCE);
    const uint8_t* a = m + MSG_NAME_A;
    const uint8_t* b = m + MSG_NAME_B;
    const uint8_t* data = m + MSG_HEADER;
    size_t size = n - MSG_HEADER;
    bool from_self = ip == driver.station.ip && port == driver.station.port;
    switch (m[2]) {
    case MSG_CLAIM:
        if (size != 0) break;
        forget_holder_unless(a, ip, port);
        if (!from_self && number_of(a)) send_message(MSG_OBJECTION, nonce, a, nullptr, nullptr, 0, &ip, &port);
        break;
    case MSG_OBJECTION:
        if (size == 0)
            for (name_t& nm : names)
                if (nm.used && nm.state == name_state::claiming && nm.nonce == nonce &&
                    std::memcmp(nm.name, a, NB_NAME_SIZE) == 0)
                    nm.objected = true;
        break;
    case MSG_DATAGRAM:
        refresh_holder(b, ip, port);
        if (uint8_t number = number_of(a)) {
            if (nonce == NONCE_FAN_OUT) send_message(MSG_HOLDER, 0, a, nullptr, nullptr, 0, &ip, &port);
            deliver(NB_RECEIVE_DATAGRAM, number, b, data, size);
        }
        break;
    case MSG_BROADCAST:
        refresh_holder(b, ip, port);
        deliver(NB_RECEIVE_BROADCAST, 0, b, data, size);
        break;
    case MSG_HOLDER:
        if (size == 0) learn_holder(a, ip, port);
        break;
    case MSG_STATUS_QUERY:
        if (size == 0 && number_of(a)) {
            uint8_t s[NB_STATUS_SIZE];
            size_t len = build_status(s, sizeof s);
            send_message(MSG_STATUS_REPLY, nonce, a, nullptr, s, len, &ip, &port);
        }
        break;
    case MSG_STATUS_REPLY:
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->command != NB_ADAPTER_STATUS || it->nonce != nonce) continue;
            pending_t p = *it;
            pending.erase(it);
            fill(p, data, size, nullptr);
            break;
        }
        break;
    default:
        break;
    }
}

// Claim rounds and status time-outs; called on the driver thread with the lock held.
// Returns whether anything is still in progress.
bool run_timers() {
    uint64_t now = now_ms();
    bool busy = false;
    for (name_t& nm : names) {
        if (!nm.used || nm.state != name_state::claiming) continue;
        busy = true;
        if (now - nm.last_query_ms < CLAIM_ROUND_MS) continue;
        if (nm.objected) {
            nm.quiet_rounds = 0;
            nm.objected = false;
        } else {
            ++nm.quiet_rounds;
        }
        if (nm.quiet_rounds >= CLAIM_QUIET_ROUNDS) {
            nm.state = name_state::registered;
            conv(nm.ncb)[NCB_NUM] = nm.number;
            finish(nm.ncb, NB_SUCCESS);
            continue;
        }
        if (now - nm.started_ms >= claim_ms) {
            nm.used = false;
            finish(nm.ncb, NB_NAME_IN_USE_REMOTE);
            continue;
        }
        nm.last_query_ms = now;
        send_message(MSG_CLAIM, nm.nonce, nm.name, nullptr, nullptr, 0, nullptr, nullptr);
    }
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->command == NB_ADAPTER_STATUS) {
            busy = true;
            if (now >= it->deadline_ms) {
                finish(it->ncb, NB_COMMAND_TIMED_OUT);
                it = pending.erase(it);
                continue;
            }
        }
        ++it;
    }
    return busy;
}

void driver_loop() {
    constexpr unsigned BATCH = 64;
    static udp_datagram batch[BATCH];  // only this thread uses it
    int timeout = 10;
    uint64_t next_timers = 0;
    while (!driver.stopping.load(std::memory_order_acquire)) {
        int n = udp_station_receive(&driver.station, batch, BATCH, timeout);
        uint64_t now = now_ms();
        bool timers_due = now >= next_timers || timers_changed.exchange(false);
        if (n <= 0 && !timers_due) continue;
        std::lock_guard<std::mutex> g(lock);
        for (int i = 0; i < n; ++i) receive_message_locked(batch[i].data, batch[i].size, batch[i].ip, batch[i].port);
        if (timers_due) {
            bool busy = run_timers();
            timeout = busy ? int(CLAIM_ROUND_MS / 4) : 200;
            next_timers = now + unsigned(timeout);
        }
    }
}

// After exit began, exit routines can still delete names, cancel and send, but nothing
// is claimed or asked any more.
void stop_at_exit() { udp_driver_exit(&driver, lock); }

bool ensure_station_locked() {
    if (driver.station.fd >= 0) return true;
    if (!udp_driver_open(&driver, "DOS_NETBIOS_PORT", DEFAULT_PORT)) return false;
    claim_ms = net_setting_number("DOS_NETBIOS_CLAIM_MS", DEFAULT_CLAIM_MS, CLAIM_ROUND_MS * CLAIM_QUIET_ROUNDS, 60000);
    next_nonce = uint32_t(now_ms()) ^ (uint32_t(driver.station.port) << 16);
    udp_driver_run(&driver, driver_loop, stop_at_exit);
    return true;
}

// An NCB issued again no longer describes its old command: forget that command, so
// that its late completion cannot overwrite the new one.
void drop_pending(uint32_t ncb) {
    for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->ncb == ncb) {
            pending.erase(it);
            break;
        }
    for (auto it = held.begin(); it != held.end(); ++it)
        if (it->ncb == ncb) {
            held.erase(it);
            break;
        }
    for (name_t& nm : names)
        if (nm.used && nm.state == name_state::claiming && nm.ncb == ncb) nm.used = false;
}

bool number_taken(const name_t* self, uint8_t number) {
    for (const name_t& n : names)
        if (&n != self && n.used && n.number == number) return true;
    return false;
}

bool valid_name(const uint8_t* name) { return name[0] != 0 && name[0] != '*'; }

uint8_t add_name(uint32_t ncb) {
    const uint8_t* name = conv(ncb) + NCB_NAME;
    if (!valid_name(name)) return NB_NAME_NOT_FOUND;
    if (driver.exiting) return NB_INTERFACE_BUSY;  // no thread left to run the claim
    if (find_name(name, false) || number_of(name)) return NB_DUPLICATE_LOCAL_NAME;
    for (name_t& nm : names) {
        if (nm.used) continue;
        nm = name_t{};
        nm.used = true;
        std::memcpy(nm.name, name, NB_NAME_SIZE);
        do {
            nm.number = next_number;
            next_number = uint8_t(next_number == 254 ? 2 : next_number + 1);
        } while (number_taken(&nm, nm.number));
        nm.state = name_state::claiming;
        nm.ncb = ncb;
        nm.nonce = ++next_nonce;
        nm.started_ms = nm.last_query_ms = now_ms();
        send_message(MSG_CLAIM, nm.nonce, nm.name, nullptr, nullptr, 0, nullptr, nullptr);
        timers_changed.store(true);
        udp_station_wake(&driver.station);
        return NB_PENDING;
    }
    return NB_NAME_TABLE_FULL;
}

uint8_t delete_name(uint32_t ncb) {
    name_t* nm = find_name(conv(ncb) + NCB_NAME, true);
    if (!nm) return NB_NAME_NOT_FOUND;
    nm->used = false;
    if (holder_t* h = find_holder(nm->name)) h->used = false;
    forget_waiting(nm->number);
    // Receives waiting on that name's number can never be satisfied now.
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->command == NB_RECEIVE_DATAGRAM && it->number == nm->number) {
            finish(it->ncb, NB_NAME_DELETED);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    return NB_SUCCESS;
}

uint8_t adapter_status(uint32_t ncb) {
    const uint8_t* n = conv(ncb);
    uint32_t buffer = buffer_linear(n);
    uint16_t length = rd16le(n + NCB_LENGTH);
    if (!in_conv(buffer, length)) return NB_ILLEGAL_BUFFER_LENGTH;
    const uint8_t* called = n + NCB_CALLNAME;
    if (called[0] == '*' || number_of(called)) {
        size_t size = build_status(conv(buffer), length);
        wr16le(conv(ncb) + NCB_LENGTH, uint16_t(size < length ? size : length));
        return size > length ? NB_MESSAGE_INCOMPLETE : NB_SUCCESS;
    }
    if (driver.exiting) return NB_COMMAND_TIMED_OUT;  // no thread left to hear the answer
    pending_t p{ncb, NB_ADAPTER_STATUS, 0, buffer, length, ++next_nonce, now_ms() + STATUS_WAIT_MS};
    pending.push_back(p);
    send_message(MSG_STATUS_QUERY, p.nonce, called, nullptr, nullptr, 0, nullptr, nullptr);
    timers_changed.store(true);
    udp_station_wake(&driver.station);
    return NB_PENDING;
}

// Cancel: the NCB to end is at the cancel NCB's buffer address.
uint8_t cancel(uint32_t ncb) {
    uint32_t target = buffer_linear(conv(ncb));
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->ncb != target) continue;
        pending.erase(it);
        finish(target, NB_CANCELLED);
        return NB_SUCCESS;
    }
    for (const name_t& nm : names)
        if (nm.used && nm.state == name_state::claiming && nm.ncb == target) return NB_NOT_CANCELLABLE;
    return NB_CANCEL_NOT_FOUND;
}

uint8_t send_datagram(uint32_t ncb, bool broadcast) {
    const uint8_t* n = conv(ncb);
    uint8_t scratch[NB_NAME_SIZE];
    const uint8_t* source = name_of_number(n[NCB_NUM], scratch);
    if (!source) return NB_ILLEGAL_NAME_NUMBER;
    uint32_t buffer = buffer_linear(n);
    uint16_t length = rd16le(n + NCB_LENGTH);
    if (length > NB_MAX_DATAGRAM || !in_conv(buffer, length)) return NB_ILLEGAL_BUFFER_LENGTH;
    uint8_t msg[MSG_MAX];
    size_t size = build_message(msg, broadcast ? MSG_BROADCAST : MSG_DATAGRAM, 0,
                                broadcast ? nullptr : n + NCB_CALLNAME, source, conv(buffer), length);
    if (holding) {
        held.push_back(held_send_t{ncb, std::vector<uint8_t>(msg, msg + size)});
        return NB_PENDING;
    }
    transmit_datagram(msg, size);
    ++good_sent;
    return NB_SUCCESS;
}

uint8_t post_receive(uint32_t ncb, uint8_t command) {
    const uint8_t* n = conv(ncb);
    uint8_t number = n[NCB_NUM];
    uint8_t scratch[NB_NAME_SIZE];
    if (command == NB_RECEIVE_DATAGRAM && number != 0xFF && !name_of_number(number, scratch))
        return NB_ILLEGAL_NAME_NUMBER;
    uint32_t buffer = buffer_linear(n);
    uint16_t length = rd16le(n + NCB_LENGTH);
    if (!in_conv(buffer, length)) return NB_ILLEGAL_BUFFER_LENGTH;
    pending_t p{ncb, command, number, buffer, length, 0, 0};
    if (waiting_t* w = first_waiting(command, number)) {
        uint8_t code = fill_buffer(p, w->data, w->size, w->source);
        w->used = false;
        drop_leading_holes();
        return code;
    }
    pending.push_back(p);
    return NB_PENDING;
}

void reset_locked() {
    for (holder_t& h : holders) h.used = false;
    forget_waiting(0);
    for (const pending_t& p : pending) finish(p.ncb, NB_CANCELLED);
    pending.clear();
    for (const held_send_t& h : held) finish(h.ncb, NB_CANCELLED);
    held.clear();
    for (name_t& nm : names) {
        if (nm.used && nm.state == name_state::claiming) finish(nm.ncb, NB_CANCELLED);
        nm.used = false;
    }
}

// Runs one command; NB_PENDING when it finishes later on the driver thread.
uint8_t run_command(uint32_t ncb, uint8_t command) {
    if (conv(ncb)[NCB_LANA] != 0) return NB_INVALID_ADAPTER;
    if (command == NB_INVALID_COMMAND) return NB_INVALID_COMMAND_CODE;
    switch (command) {
    case NB_ADD_NAME:
        return add_name(ncb);
    case NB_DELETE_NAME:
        return delete_name(ncb);
    case NB_ADAPTER_STATUS:
        return adapter_status(ncb);
    case NB_CANCEL:
        return cancel(ncb);
    case NB_RESET:
        reset_locked();
        return NB_SUCCESS;
    case NB_SEND_DATAGRAM:
        return send_datagram(ncb, false);
    case NB_SEND_BROADCAST:
        return send_datagram(ncb, true);
    case NB_RECEIVE_DATAGRAM:
    case NB_RECEIVE_BROADCAST:
        return post_receive(ncb, command);
    default:
        return NB_INVALID_COMMAND_CODE;
    }
}

void set_al(dpmi_rm_regs* r, uint8_t al) { r->eax = (r->eax & 0xFFFFFF00u) | al; }

}  // namespace

// Asked on every real-mode interrupt: no lock, so that it never waits for the driver
// thread.
bool netbios_loaded() {
    int state = loaded.load(std::memory_order_acquire);
    if (state < 0) {
        state = net_driver_selected("netbios") ? 1 : 0;
        loaded.store(state, std::memory_order_release);
    }
    return state == 1;
}

void netbios_interrupt(dpmi_rm_regs* r) {
    uint32_t ncb = uint32_t(r->es) * 16 + uint16_t(r->ebx);
    if (!in_conv(ncb, NB_NCB_SIZE)) return set_al(r, NB_INVALID_COMMAND_CODE);
    std::unique_lock<std::mutex> g(lock);
    if (!ensure_station_locked()) return;  // a driver without a network does not answer
    drop_pending(ncb);
    uint8_t command = conv(ncb)[NCB_COMMAND];
    bool wait = !(command & NB_NO_WAIT);
    conv(ncb)[NCB_RETCODE] = NB_PENDING;
    dpmi_poke(conv(ncb) + NCB_CMD_CPLT, NB_PENDING);
    kbd_wake();  // a program issuing commands is not idle, even with no key in between
    uint8_t code = run_command(ncb, uint8_t(command & ~NB_NO_WAIT));
    if (code != NB_PENDING) {
        finish(ncb, code);
        return set_al(r, code);
    }
    if (!wait) return set_al(r, NB_SUCCESS);
    completed.wait(g, [&] { return dpmi_peek(conv(ncb) + NCB_CMD_CPLT) != NB_PENDING; });
    set_al(r, conv(ncb)[NCB_CMD_CPLT]);
}

void netbios_shutdown() {
    std::unique_lock<std::mutex> g(lock);
    if (driver.station.fd >= 0) {
        udp_driver_join(&driver, g);
        reset_locked();
        holding = false;
        udp_station_close(&driver.station);
    }
    loaded = -1;
    driver.failed = false;
}

uint16_t netbios_station_port() {
    std::lock_guard<std::mutex> g(lock);
    return driver.station.port;
}

void netbios_unit_id(uint8_t id[6]) {
    std::lock_guard<std::mutex> g(lock);
    unit_id(id);
}

void netbios_test_hold_sends(bool hold) {
    std::lock_guard<std::mutex> g(lock);
    holding = hold;
    if (hold) return;
    for (held_send_t& h : held) {
        transmit_datagram(h.message.data(), h.message.size());
        ++good_sent;
        finish(h.ncb, NB_SUCCESS);
    }
    held.clear();
}

void netbios_test_receive(const uint8_t* data, size_t n, uint32_t ip, uint16_t port) {
    std::lock_guard<std::mutex> g(lock);
    if (ensure_station_locked()) receive_message_locked(data, n, ip, port);
}
