// net_driver_linux.cpp -- the network drivers' receive thread, its start and stop, and sending
#include "platform/net_driver.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <vector>

namespace {

// Each system call takes up to 64 datagrams.
constexpr unsigned BATCH = 64;           // datagrams taken per system call
// Room for one reply per batch datagram plus 32 timer sends; anything past that is dropped when
// outbox_add returns nullptr.
constexpr unsigned REPLIES = BATCH + 32;  // a reply per datagram and the timers' sends

// Whether nothing waits at the station.
bool station_empty(const udp_station& s) {
    pollfd p{s.fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// Marks everything asked before `asked` handled, once the station is empty: whatever
// reached it before the request has been taken and handled by now.
void answer_drain(net_driver* d, unsigned asked) {
    // Only an empty station proves that every datagram sent before the request has been taken. The
    // release store pairs with the acquire load in driver_drain.
    if (asked != d->drain_done.load(std::memory_order_relaxed) && station_empty(d->station))
        d->drain_done.store(asked, std::memory_order_release);
}

// Drops what `acceptable` refuses (size 0); answers whether anything is left.
bool sort_batch(const driver_hooks* h, udp_datagram* batch, int n) {
    bool any = false;
    for (int i = 0; i < n; ++i) {
        // A size of 0 marks a datagram as refused, so receive_locked skips it. A datagram that
        // already has size 0 is never passed to `acceptable`.
        if (h->acceptable && batch[i].size && !h->acceptable(batch[i])) batch[i].size = 0;
        any = any || batch[i].size;
    }
    return any;
}

void receive_loop(net_driver* d, const driver_hooks* h) {
    std::vector<udp_datagram> batch(BATCH);
    std::vector<outgoing_t> reply_space(REPLIES);
    outbox replies{reply_space.data(), REPLIES};
    int timeout = h->first_wait_ms;
    uint64_t next_timers = 0;
    while (!d->stopping.load(std::memory_order_acquire)) {
        unsigned asked = d->drain_asked.load(std::memory_order_acquire);
        // While a drain is waiting, the receive does not block (timeout 0), so the loop keeps
        // taking batches until the station is empty.
        bool draining = asked != d->drain_done.load(std::memory_order_relaxed);
        int n = udp_station_receive(&d->station, batch.data(), BATCH, draining ? 0 : timeout);
        bool any = n > 0 && sort_batch(h, batch.data(), n);
        uint64_t now = h->timers_locked ? driver_clock_ms() : 0;
        // next_timers starts at 0, so the timers run on the first pass. When the time is already
        // due, the exchange is skipped and a pending kick stays set for the next pass.
        bool timers_due = h->timers_locked && (now >= next_timers || d->timers_changed.exchange(false));
        if (any || timers_due) {
            std::lock_guard<std::mutex> g(d->lock);
            for (int i = 0; i < n; ++i)
                if (batch[i].size) h->receive_locked(batch[i], &replies);
            if (timers_due) {
                timeout = h->timers_locked(&replies);
                // The timers' answer is both the gap and the next receive timeout. For example, an
                // answer of 20 at now=1000 means the next run is at 1020.
                next_timers = now + unsigned(timeout);
            }
        }
        // This runs after the guard's scope has ended, so sends never happen with the lock held.
        driver_send_all(d, &replies);
        answer_drain(d, asked);
    }
}

}  // namespace

uint64_t driver_clock_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

outgoing_t* outbox_add(outbox* box) {
    if (box->count == box->capacity) return nullptr;
    return &box->items[box->count++];
}

bool driver_start(net_driver* d, const driver_hooks* hooks, void (*stop_at_exit)()) {
    // An open descriptor means an earlier request already started the driver.
    if (d->station.fd >= 0) return true;
    if (d->failed || d->exiting) return false;
    d->failed = !udp_station_open(&d->station, hooks->port_variable, hooks->default_port, hooks->relay_variable);
    if (!d->failed && hooks->opened_locked && !hooks->opened_locked()) {
        udp_station_close(&d->station);
        d->failed = true;
    }
    if (d->failed) return false;
    // A previous driver_stop left this set; the new loop would exit at once without the reset.
    d->stopping.store(false);
    d->thread = std::thread(receive_loop, d, hooks);
    // If atexit fails, registration is tried again on a later start.
    if (!d->exit_hook) d->exit_hook = std::atexit(stop_at_exit) == 0;
    return true;
}

void driver_stop(net_driver* d, std::unique_lock<std::mutex>& held) {
    // A second caller waits here until the first join has ended, then finds the thread no longer
    // joinable.
    d->joined.wait(held, [d] { return !d->joining; });
    if (!d->thread.joinable()) return;
    std::thread running = std::move(d->thread);
    d->joining = true;
    d->stopping.store(true, std::memory_order_release);
    // Wakes a receive that is blocked on the station so the loop sees `stopping`.
    udp_station_wake(&d->station);
    held.unlock();
    running.join();
    held.lock();
    d->joining = false;
    d->joined.notify_all();
}

void driver_exit(net_driver* d) {
    std::unique_lock<std::mutex> held(d->lock);
    d->exiting = true;
    driver_stop(d, held);
}

void driver_close(net_driver* d) {
    udp_station_close(&d->station);
    d->failed = false;
}

bool driver_send(const net_driver* d, const outgoing_t& m) {
    const udp_station& s = d->station;
    // A non-zero relay port means relay mode; the `to_all` flag and the destination are ignored.
    if (s.relay_port) return udp_station_send(&s, s.relay_ip, s.relay_port, m.data, m.size);
    if (!m.to_all) return udp_station_send(&d->station, m.ip, m.port, m.data, m.size);
    udp_station_broadcast(&d->station, m.data, m.size);
    return true;
}

void driver_send_all(const net_driver* d, outbox* box) {
    for (unsigned i = 0; i < box->count; ++i) driver_send(d, box->items[i]);
    box->count = 0;
}

void driver_kick(net_driver* d) {
    d->timers_changed.store(true);
    udp_station_wake(&d->station);
}

bool driver_selected(std::atomic<int>* state, const char* name) {
    int selected = state->load(std::memory_order_acquire);
    if (selected < 0) {
        selected = net_driver_selected(name) ? 1 : 0;
        state->store(selected, std::memory_order_release);
    }
    return selected == 1;
}

bool driver_drain(net_driver* d, int timeout_ms) {
    {
        std::lock_guard<std::mutex> g(d->lock);
        // With no thread running, nothing can be waiting to be handled.
        if (!d->thread.joinable()) return true;
    }
    unsigned asked = d->drain_asked.fetch_add(1, std::memory_order_acq_rel) + 1;
    udp_station_wake(&d->station);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Comparing the signed difference keeps the test right across wraparound. For example,
    // done=4294967295 and asked=0 gives int(-1), so the loop keeps waiting.
    while (int(d->drain_done.load(std::memory_order_acquire) - asked) < 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
