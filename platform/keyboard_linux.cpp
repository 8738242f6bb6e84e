// keyboard_linux.cpp -- keys from a raw-mode terminal, a pipe or file, or the VGA window
#include "platform/keyboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/system.h"

namespace {

enum class Source { unknown, terminal, stream };

Source source = Source::unknown;
bool input_ended = false;
termios saved_termios;
void (*window_pump)() = nullptr;
constexpr int kMaxServices = 4;
void (*services[kMaxServices])();
int service_count = 0;
bool window_open = false;  // keys may still come from it after standard input ends

// Typed-ahead keys, like the BIOS keyboard buffer but roomier.
constexpr int kQueueSize = 256;
int queue[kQueueSize];
int queue_head = 0;
int queue_count = 0;

// Idle polling: a program that asks for a key again and again with next to nothing in
// between (a DOS main loop "without pause") is given a wait instead, as multitaskers of
// the time did. The wait ends at a key, at a block a network driver completes
// (kbd_wake), or after IDLE_WAIT_MS for whatever else the program polls (the clock).
constexpr int IDLE_POLLS = 8;                 // empty polls in a row before the wait
constexpr int64_t IDLE_GAP_NS = 500 * 1000;   // the most time between two of them
constexpr int IDLE_WAIT_MS = 20;
constexpr int IDLE_WAIT_WINDOW_MS = 10;       // a window is serviced at least this often

std::atomic<uint32_t> completions{0};  // blocks completed by the drivers, counted
std::atomic<bool> idle_waiting{false};
std::atomic<int> wake_fd{-1};          // eventfd that kbd_wake writes while a wait is on
uint32_t completions_seen = 0;         // the count when kbd_hit last returned
int idle_polls = 0;
int64_t last_empty_poll_ns = 0;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void restore_terminal() {
    if (source == Source::terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

void init() {
    if (source != Source::unknown) return;
    wake_fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), std::memory_order_release);
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
        termios raw = saved_termios;
        // Keys arrive one by one without echo; Ctrl-C still interrupts.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        source = Source::terminal;
        platform_add_cleanup(restore_terminal);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    } else {
        source = Source::stream;
    }
}

bool queue_empty() { return queue_count == 0; }

void queue_put(int key) {
    if (queue_count == kQueueSize) return;  // full: the key is lost, as on a full BIOS buffer
    queue[(queue_head + queue_count) % kQueueSize] = key;
    ++queue_count;
}

int queue_get() {
    int key = queue[queue_head];
    queue_head = (queue_head + 1) % kQueueSize;
    --queue_count;
    return key;
}

// Terminal escape sequences (arrows, function keys) become one key 0, the way an
// extended key starts with 0; their letters must not pass as ordinary keys.
void put_terminal_bytes(const unsigned char* b, ssize_t n) {
    for (ssize_t i = 0; i < n; ++i) {
        if (b[i] == 0x1B && i + 1 < n && (b[i + 1] == '[' || b[i + 1] == 'O')) {
            i += 2;
            while (i < n && !(b[i] >= 0x40 && b[i] <= 0x7E)) ++i;
            queue_put(0);
            continue;
        }
        queue_put(b[i]);
    }
}

// Moves waiting input bytes into the queue, waiting up to timeout_ms (-1: forever).
void fill(int timeout_ms) {
    if (input_ended) {
        // Only the window can still bring a key: wait a slice instead of spinning.
        if (timeout_ms > 0) poll(nullptr, 0, timeout_ms);
        return;
    }
    if (queue_count == kQueueSize) return;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) {
        if (errno != EINTR) input_ended = true;
        return;
    }
    if (r == 0) return;
    if (p.revents & POLLNVAL) {
        input_ended = true;
        return;
    }
    unsigned char buf[kQueueSize];
    size_t room = static_cast<size_t>(kQueueSize - queue_count);
    ssize_t n = read(STDIN_FILENO, buf, room);
    if (n > 0) {
        if (source == Source::terminal) put_terminal_bytes(buf, n);
        else
            for (ssize_t i = 0; i < n; ++i) queue_put(buf[i]);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_ended = true;
    }
}

// Whether this empty poll follows others closely enough that the program only spins.
bool program_is_idle() {
    const int64_t now = now_ns();
    idle_polls = last_empty_poll_ns && now - last_empty_poll_ns < IDLE_GAP_NS ? idle_polls + 1 : 1;
    return idle_polls >= IDLE_POLLS;
}

// Sleeps until input comes, a driver completes a block or IDLE_WAIT_MS pass. A block
// completed since kbd_hit last returned may not have been seen: then no wait at all.
void idle_wait() {
    const int fd = wake_fd.load(std::memory_order_relaxed);
    idle_waiting.store(true);
    if (completions.load() == completions_seen) {
        pollfd p[2];
        nfds_t n = 0;
        if (!input_ended && queue_count < kQueueSize) p[n++] = {STDIN_FILENO, POLLIN, 0};
        if (fd >= 0) p[n++] = {fd, POLLIN, 0};
        poll(p, n, window_pump ? IDLE_WAIT_WINDOW_MS : IDLE_WAIT_MS);
    }
    idle_waiting.store(false);
    uint64_t count;
    if (fd >= 0 && read(fd, &count, sizeof count) < 0) {
        // nothing was signalled
    }
}

[[noreturn]] void end_of_input() {
    con_flush();
    std::fputs("\nKeyboard input ended.\n", stderr);
    std::exit(1);
}

// Next key, waiting for it; ends the program when no key can ever come.
int wait_key() {
    init();
    con_flush();
    for (;;) {
        kbd_service();
        if (!queue_empty()) return queue_get();
        if (kbd_input_ended()) end_of_input();
        fill(window_pump ? 10 : -1);
    }
}

}  // namespace

int kbd_hit() {
    init();
    kbd_service();
    if (queue_empty()) fill(0);
    if (queue_empty() && program_is_idle()) {
        idle_wait();
        kbd_service();
        fill(0);
    }
    completions_seen = completions.load();
    if (!queue_empty()) {
        idle_polls = 0;
        last_empty_poll_ns = 0;
        return 1;
    }
    last_empty_poll_ns = now_ns();
    return 0;
}

int kbd_getch() { return wait_key(); }

int kbd_getline(char* buf, size_t size) {
    size_t len = 0;
    for (;;) {
        init();
        kbd_service();
        if (queue_empty() && kbd_input_ended()) {
            if (size) buf[len] = 0;
            return len ? static_cast<int>(len) : -1;
        }
        if (queue_empty()) {
            fill(window_pump ? 10 : -1);
            continue;
        }
        int key = queue_get();
        if (key == '\r' || key == '\n') {
            con_puts("\n");
            break;
        }
        if (key == 0x08 || key == 0x7F) {
            if (len) {
                --len;
                con_puts("\b \b");
            }
            continue;
        }
        if (key == 0 || len + 1 >= size) continue;
        buf[len++] = static_cast<char>(key);
        char echo = static_cast<char>(key);
        con_write(&echo, 1);
        con_flush();
    }
    if (size) buf[len] = 0;
    return static_cast<int>(len);
}

bool kbd_input_ended() { return input_ended && queue_empty() && !window_open; }

void kbd_push(int key) { queue_put(key); }

void kbd_set_pump(void (*pump)()) { window_pump = pump; }

void kbd_set_window(bool open) { window_open = open; }

void kbd_wake() {
    completions.fetch_add(1);
    if (idle_waiting.load()) {
        const int fd = wake_fd.load(std::memory_order_acquire);
        const uint64_t one = 1;
        if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
            // the counter is full: a wake-up is already pending
        }
    }
}

void kbd_add_service(void (*fn)()) {
    for (int i = 0; i < service_count; ++i)
        if (services[i] == fn) return;
    if (service_count < kMaxServices) services[service_count++] = fn;
}

void kbd_service() {
    if (window_pump) window_pump();
    for (int i = 0; i < service_count; ++i) services[i]();
}
