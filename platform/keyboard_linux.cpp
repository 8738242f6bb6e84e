// keyboard_linux.cpp -- keys from a raw-mode terminal, a pipe or file, or the VGA window
#include "platform/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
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

void restore_terminal() {
    if (source == Source::terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

void init() {
    if (source != Source::unknown) return;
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
    return queue_empty() ? 0 : 1;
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

void kbd_add_service(void (*fn)()) {
    for (int i = 0; i < service_count; ++i)
        if (services[i] == fn) return;
    if (service_count < kMaxServices) services[service_count++] = fn;
}

void kbd_service() {
    if (window_pump) window_pump();
    for (int i = 0; i < service_count; ++i) services[i]();
}
