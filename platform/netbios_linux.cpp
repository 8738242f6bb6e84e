// netbios_linux.cpp -- NetBIOS driver: names claimed on the network, datagrams over UDP
#include "platform/netbios_driver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/keyboard.h"
#include "platform/net_driver.h"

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

// Message between stations: magic "NB", type, 0, nonce (big-endian), two names, data.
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
static_assert(MSG_MAX <= DRIVER_DATAGRAM_MAX);

// One message, as sent or received. Null names are sixteen zero bytes.
struct message_t {
    uint8_t type;
    uint32_t nonce;
    const uint8_t* name_a;
    const uint8_t* name_b;
    const uint8_t* data;
    size_t size;  // at most NB_MAX_DATAGRAM
};

// Where a received message came from.
struct sender_t {
    uint32_t ip;
    uint16_t port;
    bool self;  // this station
};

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

// Threading rules: net_driver.h. The lock is driver.lock; `completed` is signalled
// whenever an NCB finishes, for wait-form commands.
net_driver driver;
std::condition_variable completed;
holder_t holders[HOLDER_TABLE];
std::atomic<int> loaded{-1};  // -1: DOS_DRIVERS not read yet
unsigned claim_ms = DEFAULT_CLAIM_MS;
name_t names[NB_MAX_NAMES];
uint8_t next_number = 2;
std::deque<pending_t> pending;
// A send datagram kept back by netbios_test_hold_sends, with copies of its names and data.
struct held_send_t {
    uint32_t ncb;
    uint8_t type;
    uint8_t called[NB_NAME_SIZE];
    uint8_t source[NB_NAME_SIZE];
    std::vector<uint8_t> data;
};
bool holding;
std::vector<held_send_t> held;
uint32_t next_nonce;
uint32_t good_sent, good_received;

uint32_t buffer_linear(const uint8_t* ncb) {
    return real_linear(rd16le(ncb + NCB_BUFFER + 2), rd16le(ncb + NCB_BUFFER));
}

void unit_id(uint8_t id[6]) { station_node(driver.station, id); }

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

// The datagram of a message, added to `out`; nullptr when the box is full or the data
// is too long for a message.
outgoing_t* encode(outbox* out, const message_t& m) {
    if (m.size > NB_MAX_DATAGRAM) return nullptr;
    outgoing_t* d = outbox_add(out);
    if (!d) return nullptr;
    uint8_t* p = d->data;
    std::memset(p, 0, MSG_HEADER);
    p[0] = 'N';
    p[1] = 'B';
    p[2] = m.type;
    wr32be(p + MSG_NONCE, m.nonce);
    if (m.name_a) std::memcpy(p + MSG_NAME_A, m.name_a, NB_NAME_SIZE);
    if (m.name_b) std::memcpy(p + MSG_NAME_B, m.name_b, NB_NAME_SIZE);
    if (m.size) std::memcpy(p + MSG_HEADER, m.data, m.size);
    d->size = uint16_t(MSG_HEADER + m.size);
    return d;
}

// The two ways a message leaves: to one station, or to every station of the network.
// Both only fill the outbox; it is sent once the lock is let go.
void send_to_station(outbox* out, const message_t& m, uint32_t ip, uint16_t port) {
    if (outgoing_t* d = encode(out, m)) {
        d->to_all = false;
        d->ip = ip;
        d->port = port;
    }
}

void send_to_all(outbox* out, const message_t& m) {
    if (outgoing_t* d = encode(out, m)) d->to_all = true;
}

// A message without data about one name.
message_t name_message(uint8_t type, uint32_t nonce, const uint8_t* name) {
    return message_t{type, nonce, name, nullptr, nullptr, 0};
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

// Datagrams that arrive while no receive for them is posted (the adapter's buffers).
struct waiting_t {
    uint8_t command;  // the receive it is for: datagram or broadcast
    uint8_t number;   // datagram: number of the name it was sent to
    uint8_t source[NB_NAME_SIZE];
    uint16_t size;
    uint8_t data[NB_MAX_DATAGRAM];
};
constexpr unsigned RECEIVE_BUFFER = 256;
receive_ring<waiting_t, RECEIVE_BUFFER> waiting;

// Drops waiting datagrams sent to a name number (0: all of them).
void forget_waiting(uint8_t number) {
    waiting.remove_all([number](const waiting_t& w) {
        return number == 0 || (w.command == NB_RECEIVE_DATAGRAM && w.number == number);
    });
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
    waiting_t* w = waiting.add();
    if (!w) return;
    w->command = command;
    w->number = number;
    std::memcpy(w->source, source, NB_NAME_SIZE);
    w->size = uint16_t(n);
    std::memcpy(w->data, data, n);
}

holder_t* find_holder(const uint8_t* name) {
    for (holder_t& h : holders)
        if (h.used && std::memcmp(h.name, name, NB_NAME_SIZE) == 0) return &h;
    return nullptr;
}

void learn_holder(const uint8_t* name, uint32_t ip, uint16_t port) {
    uint64_t now = driver_clock_ms();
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
    if (h && !h->shared && h->ip == ip && h->port == port) h->learned_ms = driver_clock_ms();
}

void forget_holder_unless(const uint8_t* name, uint32_t ip, uint16_t port) {
    holder_t* h = find_holder(name);
    if (h && (h->shared || h->ip != ip || h->port != port)) h->used = false;
}

// Sends a datagram message: to the called name's holder when it is known, else to
// every station with the fan-out mark. Broadcast datagrams always go to all.
void transmit_datagram(message_t m, outbox* out) {
    if (m.type == MSG_DATAGRAM) {
        const holder_t* h = find_holder(m.name_a);
        if (h && !h->shared && h->learned_ms + HOLDER_FRESH_MS > driver_clock_ms()) {
            m.nonce = 0;
            return send_to_station(out, m, h->ip, h->port);
        }
        m.nonce = NONCE_FAN_OUT;
    }
    send_to_all(out, m);
}

// ---- one handler per message type; the lock is held, replies go into `out` ----

void on_claim(const message_t& m, const sender_t& from, outbox* out) {
    if (m.size != 0) return;
    forget_holder_unless(m.name_a, from.ip, from.port);
    if (!from.self && number_of(m.name_a))
        send_to_station(out, name_message(MSG_OBJECTION, m.nonce, m.name_a), from.ip, from.port);
}

void on_objection(const message_t& m, const sender_t&, outbox*) {
    if (m.size != 0) return;
    for (name_t& nm : names)
        if (nm.used && nm.state == name_state::claiming && nm.nonce == m.nonce &&
            std::memcmp(nm.name, m.name_a, NB_NAME_SIZE) == 0)
            nm.objected = true;
}

void on_datagram(const message_t& m, const sender_t& from, outbox* out) {
    refresh_holder(m.name_b, from.ip, from.port);
    if (uint8_t number = number_of(m.name_a)) {
        if (m.nonce == NONCE_FAN_OUT) send_to_station(out, name_message(MSG_HOLDER, 0, m.name_a), from.ip, from.port);
        deliver(NB_RECEIVE_DATAGRAM, number, m.name_b, m.data, m.size);
    }
}

void on_broadcast(const message_t& m, const sender_t& from, outbox*) {
    refresh_holder(m.name_b, from.ip, from.port);
    deliver(NB_RECEIVE_BROADCAST, 0, m.name_b, m.data, m.size);
}

void on_status_query(const message_t& m, const sender_t& from, outbox* out) {
    if (m.size != 0 || !number_of(m.name_a)) return;
    uint8_t status[NB_STATUS_SIZE];
    size_t len = build_status(status, sizeof status);
    send_to_station(out, message_t{MSG_STATUS_REPLY, m.nonce, m.name_a, nullptr, status, len}, from.ip, from.port);
}

void on_status_reply(const message_t& m, const sender_t&, outbox*) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->command != NB_ADAPTER_STATUS || it->nonce != m.nonce) continue;
        pending_t p = *it;
        pending.erase(it);
        fill(p, m.data, m.size, nullptr);
        return;
    }
}

void on_holder(const message_t& m, const sender_t& from, outbox*) {
    if (m.size == 0) learn_holder(m.name_a, from.ip, from.port);
}

using handler_t = void (*)(const message_t&, const sender_t&, outbox*);
// By message type, MSG_CLAIM (1) to MSG_HOLDER (7).
constexpr handler_t HANDLERS[] = {nullptr,         on_claim,        on_objection, on_datagram,
                                  on_broadcast,    on_status_query, on_status_reply, on_holder};

// Reads a datagram as a message: false when it is not one of ours.
bool decode(const uint8_t* p, size_t n, message_t* m) {
    if (n < MSG_HEADER || n > MSG_MAX || p[0] != 'N' || p[1] != 'B' || p[3] != 0) return false;
    *m = message_t{p[2], rd32be(p + MSG_NONCE), p + MSG_NAME_A, p + MSG_NAME_B, p + MSG_HEADER, n - MSG_HEADER};
    return true;
}

// Handles one datagram from the network; the lock is held.
void receive_message_locked(const uint8_t* p, size_t n, uint32_t ip, uint16_t port, outbox* out) {
    message_t m;
    if (!decode(p, n, &m) || m.type >= std::size(HANDLERS) || !HANDLERS[m.type]) return;
    const sender_t from{ip, port, ip == driver.station.ip && port == driver.station.port};
    HANDLERS[m.type](m, from, out);
}

// Claim rounds and status time-outs; called on the driver thread with the lock held.
// Answers when to run again: soon while a claim or status query is in progress.
int run_timers(outbox* out) {
    uint64_t now = driver_clock_ms();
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
        send_to_all(out, name_message(MSG_CLAIM, nm.nonce, nm.name));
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
    return busy ? int(CLAIM_ROUND_MS / 4) : 200;
}

void receive_datagram_locked(const udp_datagram& d, outbox* replies) {
    receive_message_locked(d.data, d.size, d.ip, d.port, replies);
}

bool read_settings() {
    claim_ms = net_setting_number("DOS_NETBIOS_CLAIM_MS", DEFAULT_CLAIM_MS, CLAIM_ROUND_MS * CLAIM_QUIET_ROUNDS, 60000);
    next_nonce = uint32_t(driver_clock_ms()) ^ (uint32_t(driver.station.port) << 16);
    return true;
}

const driver_hooks hooks = {"DOS_NETBIOS_PORT", DEFAULT_PORT, nullptr, read_settings, 10, nullptr,
                            receive_datagram_locked, run_timers};

// After exit began, exit routines can still delete names, cancel and send, but nothing
// is claimed, asked or waited for any more.
void stop_at_exit() { driver_exit(&driver); }

// Starts the station on first use: binds its port and starts the driver thread.
bool ensure_station_locked() { return driver_start(&driver, &hooks, stop_at_exit); }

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

uint8_t add_name(uint32_t ncb, outbox* out) {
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
        nm.started_ms = nm.last_query_ms = driver_clock_ms();
        send_to_all(out, name_message(MSG_CLAIM, nm.nonce, nm.name));
        driver_kick(&driver);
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

uint8_t adapter_status(uint32_t ncb, outbox* out) {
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
    pending_t p{ncb, NB_ADAPTER_STATUS, 0, buffer, length, ++next_nonce, driver_clock_ms() + STATUS_WAIT_MS};
    pending.push_back(p);
    send_to_all(out, name_message(MSG_STATUS_QUERY, p.nonce, called));
    driver_kick(&driver);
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

uint8_t send_datagram(uint32_t ncb, bool broadcast, outbox* out) {
    const uint8_t* n = conv(ncb);
    uint8_t scratch[NB_NAME_SIZE];
    const uint8_t* source = name_of_number(n[NCB_NUM], scratch);
    if (!source) return NB_ILLEGAL_NAME_NUMBER;
    uint32_t buffer = buffer_linear(n);
    uint16_t length = rd16le(n + NCB_LENGTH);
    if (length > NB_MAX_DATAGRAM || !in_conv(buffer, length)) return NB_ILLEGAL_BUFFER_LENGTH;
    const message_t m{broadcast ? MSG_BROADCAST : MSG_DATAGRAM, 0, broadcast ? nullptr : n + NCB_CALLNAME,
                      source, conv(buffer), length};
    if (holding) {
        held_send_t h{ncb, m.type, {}, {}, std::vector<uint8_t>(m.data, m.data + m.size)};
        if (m.name_a) std::memcpy(h.called, m.name_a, NB_NAME_SIZE);
        std::memcpy(h.source, source, NB_NAME_SIZE);
        held.push_back(std::move(h));
        return NB_PENDING;
    }
    transmit_datagram(m, out);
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
    int oldest = waiting.oldest([command, number](const waiting_t& w) {
        return receive_matches(command, number, w.command, w.number);
    });
    if (oldest >= 0) {
        const waiting_t& w = waiting.at(oldest);
        uint8_t code = fill_buffer(p, w.data, w.size, w.source);
        waiting.remove(oldest);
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

// Runs one command; NB_PENDING when it finishes later on the driver thread. What it
// sends goes into `out`.
uint8_t run_command(uint32_t ncb, uint8_t command, outbox* out) {
    if (conv(ncb)[NCB_LANA] != 0) return NB_INVALID_ADAPTER;
    if (command == NB_INVALID_COMMAND) return NB_INVALID_COMMAND_CODE;
    switch (command) {
    case NB_ADD_NAME:
        return add_name(ncb, out);
    case NB_DELETE_NAME:
        return delete_name(ncb);
    case NB_ADAPTER_STATUS:
        return adapter_status(ncb, out);
    case NB_CANCEL:
        return cancel(ncb);
    case NB_RESET:
        reset_locked();
        return NB_SUCCESS;
    case NB_SEND_DATAGRAM:
        return send_datagram(ncb, false, out);
    case NB_SEND_BROADCAST:
        return send_datagram(ncb, true, out);
    case NB_RECEIVE_DATAGRAM:
    case NB_RECEIVE_BROADCAST:
        return post_receive(ncb, command);
    default:
        return NB_INVALID_COMMAND_CODE;
    }
}

}  // namespace

bool netbios_loaded() { return driver_selected(&loaded, "netbios"); }

// A command runs with the lock held; what it sends goes out once the lock is let go,
// before the command's NCB is finished.
void netbios_interrupt(dpmi_rm_regs* r) {
    uint32_t ncb = real_linear(r->es, uint16_t(r->ebx));
    if (!in_conv(ncb, NB_NCB_SIZE)) return set_al(r, NB_INVALID_COMMAND_CODE);
    outgoing_t send_space;
    outbox sends{&send_space, 1};
    std::unique_lock<std::mutex> g(driver.lock);
    if (!ensure_station_locked()) return;  // a driver without a network does not answer
    drop_pending(ncb);
    uint8_t command = conv(ncb)[NCB_COMMAND];
    bool wait = !(command & NB_NO_WAIT);
    conv(ncb)[NCB_RETCODE] = NB_PENDING;
    dpmi_poke(conv(ncb) + NCB_CMD_CPLT, NB_PENDING);
    kbd_wake();  // a program issuing commands is not idle, even with no key in between
    uint8_t code = run_command(ncb, uint8_t(command & ~NB_NO_WAIT), &sends);
    if (sends.count) {
        g.unlock();
        driver_send_all(&driver, &sends);
        g.lock();
    }
    if (code == NB_PENDING && wait && driver.exiting) {  // no thread is left to end it
        drop_pending(ncb);
        code = NB_INTERFACE_BUSY;
    }
    if (code != NB_PENDING) {
        finish(ncb, code);
        return set_al(r, code);
    }
    if (!wait) return set_al(r, NB_SUCCESS);
    completed.wait(g, [&] { return dpmi_peek(conv(ncb) + NCB_CMD_CPLT) != NB_PENDING; });
    set_al(r, conv(ncb)[NCB_CMD_CPLT]);
}

void netbios_shutdown() {
    std::unique_lock<std::mutex> g(driver.lock);
    if (driver.station.fd >= 0) {
        driver_stop(&driver, g);
        reset_locked();
        holding = false;
    }
    driver_close(&driver);
    loaded = -1;
}

uint16_t netbios_station_port() {
    std::lock_guard<std::mutex> g(driver.lock);
    return driver.station.port;
}

void netbios_unit_id(uint8_t id[6]) {
    std::lock_guard<std::mutex> g(driver.lock);
    unit_id(id);
}

void netbios_test_hold_sends(bool hold) {
    std::unique_lock<std::mutex> g(driver.lock);
    holding = hold;
    if (hold) return;
    std::vector<held_send_t> release;
    release.swap(held);
    std::vector<outgoing_t> space(release.size());
    outbox sends{space.data(), unsigned(space.size())};
    for (const held_send_t& h : release) {
        transmit_datagram(message_t{h.type, 0, h.type == MSG_DATAGRAM ? h.called : nullptr, h.source,
                                    h.data.data(), h.data.size()},
                          &sends);
        ++good_sent;
    }
    g.unlock();
    driver_send_all(&driver, &sends);
    g.lock();
    for (const held_send_t& h : release) finish(h.ncb, NB_SUCCESS);
}

void netbios_test_receive(const uint8_t* data, size_t n, uint32_t ip, uint16_t port) {
    outgoing_t reply_space;
    outbox replies{&reply_space, 1};
    {
        std::lock_guard<std::mutex> g(driver.lock);
        if (!ensure_station_locked()) return;
        receive_message_locked(data, n, ip, port, &replies);
    }
    driver_send_all(&driver, &replies);
}

bool netbios_test_drain() { return driver_drain(&driver, 2000); }
