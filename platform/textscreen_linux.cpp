// textscreen_linux.cpp -- the text screen's cells, painted on a terminal through terminfo or logged as lines
#include "platform/textscreen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/system.h"
#include "platform/vga.h"

// The terminfo layer of ncurses (libtinfo). Its header defines a macro for every
// capability name (lines, columns, ...), so the four calls used are declared here.
extern "C" {
int setupterm(const char* term, int fd, int* errret);
char* tigetstr(const char* capname);
int tigetnum(const char* capname);
char* tiparm(const char* str, ...);
}

namespace {

constexpr int TEXT_MODE = 3;
constexpr uint8_t DEFAULT_ATTR = 0x07;

struct Area {
    // Kept inside the screen by text_set_window.
    int top, left, bottom, right;  // 0-based, inclusive
};

// The screen model; painted holds what the terminal shows, and paint sends only where they differ.
text_cell screen_cells[TEXT_ROWS][TEXT_COLS];
// The cells need filling once: zero-initialised ones would hold byte 0 with attribute 0.
bool cells_ready;
Area window_area{0, 0, TEXT_ROWS - 1, TEXT_COLS - 1};
int cursor_r, cursor_c;  // 0-based screen position
uint8_t text_fg = 7, text_bg = 0;

enum class Output { undecided, terminal, lines };
// Chosen once, in init; it does not change later.
Output output = Output::undecided;

// ---- glyphs ----

// Code page 437 shows the control bytes as symbols; written out raw they would steer the
// terminal instead, so they are never passed through.
constexpr const char* kLowGlyphs[32] = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼"};

void append_glyph(std::string& out, uint8_t c) {
    if (c < 32) {
        out += kLowGlyphs[c];
    } else if (c == 127) {
        out += "⌂";
    } else {
        char utf8[4];
        // cp437_to_utf8 returns how many of the four bytes it wrote.
        out.append(utf8, cp437_to_utf8(c, utf8));
    }
}

// ---- terminal painting ----

struct Pen {
    // colour_code emits nothing for -1, leaving the terminal's default colour.
    int fg = -1, bg = -1;  // terminal colour numbers; -1: none
    bool bold = false;
    bool operator==(const Pen&) const = default;
};

struct PaintedCell {
    // False forces the cell to be sent on the next paint.
    bool valid = false;
    uint8_t ch = 0;
    Pen pen;
};

PaintedCell painted[TEXT_ROWS][TEXT_COLS];
int term_width, term_height;
int term_colours;  // colours the terminal offers (0: none usable)
bool term_too_small;
bool size_note_shown;
// Set only by the SIGWINCH handler; paint reads and clears it.
volatile sig_atomic_t term_resized;
// The DAC at the last paint; service compares it to notice palette changes.
uint8_t painted_dac[16 * 3];
std::string cap_cup, cap_sgr0, cap_setaf, cap_setab, cap_bold, cap_clear;

// What the exit routines write to leave the terminal sane under the picture; built
// beforehand, since a signal handler may only write() it.
char restore_bytes[256];
// 0 means nothing is written at exit.
volatile sig_atomic_t restore_length;

// The log line being written (lines output), and where on the screen it would go on.
volatile sig_atomic_t log_line_open;
int log_next_r, log_next_c;
bool next_write_placed;  // the position was just set: the next write is drawing

std::string capability(const char* name) {
    char* s = tigetstr(name);
    // tigetstr gives null for an absent capability and -1 for a name that is not a string
    // capability.
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
    return s;
}

std::string cursor_to(int r, int c) {
    // tiparm's result is copied into the string before the next call.
    char* s = tiparm(cap_cup.c_str(), r, c);
    return s ? s : "";
}

std::string colour_code(const std::string& cap, int colour) {
    if (cap.empty() || colour < 0) return {};
    char* s = tiparm(cap.c_str(), colour);
    return s ? s : "";
}

void write_all(const char* bytes, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, bytes, n);
        // Stops on an error or a zero write; partial writes go on from where they stopped.
        if (w <= 0) return;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
}

void restore_terminal_at_exit() {
    // Read once, so a change during the write cannot split it.
    const sig_atomic_t n = restore_length;
    if (n > 0) write_all(restore_bytes, static_cast<size_t>(n));
}

void end_log_line_at_exit() {
    if (log_line_open) write_all("\n", 1);
}

void on_resize(int) { term_resized = 1; }

void read_terminal_size() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        term_width = ws.ws_col;
        term_height = ws.ws_row;
    } else {
        // Without a size from the terminal, terminfo's size, else 80 x 25.
        term_width = tigetnum("cols") > 0 ? tigetnum("cols") : TEXT_COLS;
        term_height = tigetnum("lines") > 0 ? tigetnum("lines") : TEXT_ROWS;
    }
    term_too_small = term_width < TEXT_COLS || term_height < TEXT_ROWS;
}

// Leaves the cursor on the line below what was painted, in the default colours.
void build_restore_bytes() {
    // When too small, only the note on the top row was painted.
    const int last_row = term_too_small ? 0 : TEXT_ROWS - 1;
    std::string s = cap_sgr0 + cursor_to(last_row, 0) + "\r\n";
    // Zeroed before the copy, so a signal arriving mid-copy writes nothing; a sequence too long
    // for the buffer leaves it at 0.
    restore_length = 0;
    if (s.size() > sizeof restore_bytes) return;
    std::memcpy(restore_bytes, s.data(), s.size());
    restore_length = static_cast<sig_atomic_t>(s.size());
}

void forget_painted() {
    for (auto& row : painted)
        for (auto& cell : row) cell.valid = false;
}

bool start_terminal() {
    if (!isatty(STDOUT_FILENO)) return false;
    int err = 0;
    // A null name makes setupterm use the TERM environment variable.
    if (setupterm(nullptr, STDOUT_FILENO, &err) != 0) return false;
    cap_cup = capability("cup");
    cap_sgr0 = capability("sgr0");
    cap_clear = capability("clear");
    // Without cursor addressing and clear nothing can be painted, so the log is used instead.
    if (cap_cup.empty() || cap_clear.empty()) return false;
    cap_setaf = capability("setaf");
    cap_setab = capability("setab");
    cap_bold = capability("bold");
    term_colours = (cap_setaf.empty() || cap_setab.empty()) ? 0 : tigetnum("colors");
    // Below 8 colours, pens carry no colour at all.
    if (term_colours < 8) term_colours = 0;
    struct sigaction sa {};
    sa.sa_handler = on_resize;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets reads interrupted by a resize go on.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
    term_resized = 1;  // the first paint measures the terminal and clears it
    return true;
}

// The terminal colour for a DAC colour: the terminal's own colour where the DAC still
// holds a default text colour, else the nearest colour the terminal has.
constexpr int kTextToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Text colours order blue before red, the terminal red before blue: colour 1 (blue) is terminal 4
// and colour 9 is 4 + 8 = 12.
int ansi_of_text_colour(int c) { return kTextToAnsi[c & 7] + (c & 8); }

int terminal_colour(const uint8_t* rgb) {
    int best = 0;
    long best_distance = -1;
    for (int c = 0; c < 16; ++c) {
        long d = 0;
        for (int k = 0; k < 3; ++k) {
            long diff = static_cast<long>(rgb[k]) - VGA_DEFAULT_COLOURS[c][k];
            d += diff * diff;
        }
        if (best_distance < 0 || d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    // A DAC entry that matches no default colour, on a 256-colour terminal, takes the 6 x 6 x 6
    // cube.
    if (best_distance > 0 && term_colours >= 256) {
        // Maps a component 0 to 63 onto 0 to 5: 63 gives 5, 32 gives 3.
        auto level = [](uint8_t v) { return (v * 5 + 31) / 63; };
        return 16 + 36 * level(rgb[0]) + 6 * level(rgb[1]) + level(rgb[2]);
    }
    return ansi_of_text_colour(best);
}

Pen pen_for(uint8_t attr, const int colour_of[16]) {
    Pen pen;
    // With no usable colours every pen stays at -1 and only sgr0 is sent.
    if (term_colours == 0) return pen;
    pen.fg = colour_of[attr & 0x0F];
    pen.bg = colour_of[attr >> 4];
    if (term_colours < 16) {
        // Eight colours: bright text is bold, a bright background the plain colour.
        if (pen.fg >= 8 && pen.fg < 16) {
            pen.fg -= 8;
            pen.bold = true;
        }
        if (pen.bg >= 8 && pen.bg < 16) pen.bg -= 8;
    }
    return pen;
}

void append_pen(std::string& out, const Pen& pen) {
    // Reset first, since bold cannot otherwise be turned off again.
    out += cap_sgr0;
    if (pen.bold) out += cap_bold;
    out += colour_code(cap_setaf, pen.fg);
    out += colour_code(cap_setab, pen.bg);
}

void paint_size_note(std::string& out) {
    // Written once per resize; paint clears the flag after re-measuring.
    if (size_note_shown) return;
    size_note_shown = true;
    char note[96];
    std::snprintf(note, sizeof note, "Needs an 80 x 25 terminal; this one is %d x %d.",
                  term_width, term_height);
    std::string text(note);
    if (static_cast<int>(text.size()) > term_width) text.resize(static_cast<size_t>(term_width));
    out += cap_sgr0 + cap_clear + text;
}

void paint() {
    if (output != Output::terminal) return;
    std::string out;
    // A resize makes every cell unknown, clears the terminal and rebuilds the exit bytes for the
    // new size.
    if (term_resized) {
        term_resized = 0;
        read_terminal_size();
        forget_painted();
        size_note_shown = false;
        out += cap_sgr0 + cap_clear;
        build_restore_bytes();
    }
    if (term_too_small) {
        paint_size_note(out);
        write_all(out.data(), out.size());
        return;
    }
    const uint8_t* dac = vga_dac();
    // Remembered so service can tell when the palette has changed since.
    std::memcpy(painted_dac, dac, sizeof painted_dac);
    int colour_of[16];
    // Terminal colours are found once per paint, not per cell.
    for (int c = 0; c < 16; ++c) colour_of[c] = terminal_colour(dac + 3 * c);

    Pen pen_now;
    bool pen_known = false;
    int at_r = -1, at_c = -1;
    for (int r = 0; r < TEXT_ROWS; ++r) {
        for (int c = 0; c < TEXT_COLS; ++c) {
            const text_cell& cell = screen_cells[r][c];
            const Pen pen = pen_for(cell.attr, colour_of);
            PaintedCell& shown = painted[r][c];
            if (shown.valid && shown.ch == cell.ch && shown.pen == pen) continue;
            // Writing a glyph moves the terminal cursor one column, so runs of changed cells need
            // no moves; a new row always gets one.
            if (at_r != r || at_c != c) out += cursor_to(r, c);
            if (!pen_known || !(pen_now == pen)) {
                append_pen(out, pen);
                pen_now = pen;
                pen_known = true;
            }
            append_glyph(out, cell.ch);
            at_r = r;
            at_c = c + 1;
            shown = {true, cell.ch, pen};
        }
    }
    // Nothing changed: no bytes, and the cursor is not moved.
    if (out.empty()) return;
    out += cap_sgr0;
    // Leaves the terminal cursor at the text cursor.
    out += cursor_to(cursor_r, cursor_c);
    write_all(out.data(), out.size());
}

// Resizes and palette changes show while a program polls the keyboard or waits.
void service() {
    if (output != Output::terminal) return;
    if (term_resized || std::memcmp(painted_dac, vga_dac(), sizeof painted_dac) != 0) paint();
}

// ---- the cells ----

uint8_t current_attr() { return static_cast<uint8_t>((text_bg & 0x0F) << 4 | (text_fg & 0x0F)); }

void fill_area(const Area& a, uint8_t attr) {
    for (int r = a.top; r <= a.bottom; ++r)
        for (int c = a.left; c <= a.right; ++c) screen_cells[r][c] = {' ', attr};
}

void init() {
    if (!cells_ready) {
        cells_ready = true;
        fill_area({0, 0, TEXT_ROWS - 1, TEXT_COLS - 1}, DEFAULT_ATTR);
    }
    if (output != Output::undecided) return;
    output = start_terminal() ? Output::terminal : Output::lines;
    // The terminal is restored at exit; a log only gets its open line ended.
    platform_add_cleanup(output == Output::terminal ? restore_terminal_at_exit : end_log_line_at_exit);
    // Lets the keyboard code call service while it polls or waits.
    kbd_add_service(service);
}

void scroll_window_up() {
    const Area& w = window_area;
    const size_t width = static_cast<size_t>(w.right - w.left + 1);
    // Top to bottom, each row from the one below, so no row is overwritten before it is copied.
    for (int r = w.top; r < w.bottom; ++r)
        std::memcpy(&screen_cells[r][w.left], &screen_cells[r + 1][w.left], width * sizeof(text_cell));
    fill_area({w.bottom, w.left, w.bottom, w.right}, current_attr());
}

void next_line() {
    cursor_c = window_area.left;
    // At the bottom the window scrolls and the cursor stays on the last row.
    if (cursor_r < window_area.bottom) ++cursor_r;
    else scroll_window_up();
}

void cursor_home() {
    cursor_r = window_area.top;
    cursor_c = window_area.left;
}

// ---- the log (lines output) ----

std::string log_text;

void log_flush() {
    if (log_text.empty()) return;
    std::fwrite(log_text.data(), 1, log_text.size(), stdout);
    std::fflush(stdout);
    log_text.clear();
}

void log_end_line() {
    // Only the lines output keeps a log, and only an unfinished line needs a newline.
    if (output != Output::lines || !log_line_open) return;
    log_text += '\n';
    log_line_open = 0;
    log_flush();
}

// Frames and boxes placed cell by cell are pictures, not text for a log.
bool only_frame_characters(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p != ' ' && (*p < 0xB3 || *p > 0xDA)) return false;
    return true;
}

}  // namespace

void text_set_mode(int mode) {
    init();
    // Other modes still set up the output but change nothing.
    if (mode != TEXT_MODE) return;
    log_end_line();
    vga_dac_reset();
    text_fg = 7;
    text_bg = 0;
    window_area = {0, 0, TEXT_ROWS - 1, TEXT_COLS - 1};
    fill_area(window_area, DEFAULT_ATTR);
    cursor_home();
    // A write after a mode change is not treated as placed.
    next_write_placed = false;
    paint();
}

void text_set_colour(int colour) { text_fg = static_cast<uint8_t>(colour & 0x0F); }

void text_set_background(int colour) { text_bg = static_cast<uint8_t>(colour & 0x0F); }

void text_clear_screen() {
    init();
    log_end_line();
    fill_area({0, 0, TEXT_ROWS - 1, TEXT_COLS - 1}, current_attr());
    cursor_home();
    paint();
}

void text_clear_window() {
    init();
    log_end_line();
    fill_area(window_area, current_attr());
    cursor_home();
    paint();
}

void text_set_window(int row, int col, int row2, int col2) {
    init();
    // Screen rows and columns become 0-based: row 30 gives 24, row 0 gives 0.
    auto clip = [](int v, int last) { return v < 1 ? 0 : (v > last ? last - 1 : v - 1); };
    int top = clip(row, TEXT_ROWS), bottom = clip(row2, TEXT_ROWS);
    int left = clip(col, TEXT_COLS), right = clip(col2, TEXT_COLS);
    // Reversed bounds collapse to a single row or column.
    if (bottom < top) bottom = top;
    if (right < left) right = left;
    window_area = {top, left, bottom, right};
    // No paint: the cells have not changed.
    cursor_home();
}

void text_set_position(int row, int col) {
    init();
    const Area& w = window_area;
    auto clip = [](int v, int low, int high) { return v < low ? low : (v > high ? high : v); };
    // Relative to the window: with the window's top on screen row 5, row 3 is screen row 7.
    cursor_r = clip(w.top + row - 1, w.top, w.bottom);
    cursor_c = clip(w.left + col - 1, w.left, w.right);
    next_write_placed = true;
}

void text_get_position(int* row, int* col) {
    *row = cursor_r - window_area.top + 1;
    *col = cursor_c - window_area.left + 1;
}

void text_write(const char* text) {
    init();
    bool logged = output == Output::lines;
    // A placed write of frame characters only draws a box and is kept out of the log.
    if (logged && next_write_placed && only_frame_characters(text)) logged = false;
    // Text that does not go on where the log line left off starts a line of its own.
    if (logged && (cursor_r != log_next_r || cursor_c != log_next_c)) log_end_line();
    next_write_placed = false;
    const uint8_t attr = current_attr();
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '\n') {
            next_line();
            if (logged) {
                // Each newline ends the log line too.
                log_text += '\n';
                log_line_open = 0;
            }
            continue;
        }
        if (*p == '\r') {
            // Only moves the cursor; the log line is not touched.
            cursor_c = window_area.left;
            continue;
        }
        screen_cells[cursor_r][cursor_c] = {*p, attr};
        if (logged) {
            append_glyph(log_text, *p);
            log_line_open = 1;
        }
        // Text wraps at the window's right edge, ending the log line as a newline does.
        if (cursor_c < window_area.right) {
            ++cursor_c;
        } else {
            next_line();
            if (logged) {
                log_text += '\n';
                log_line_open = 0;
            }
        }
    }
    if (logged) {
        // The next write continues this log line only if the cursor has not moved since.
        log_next_r = cursor_r;
        log_next_c = cursor_c;
    }
    // Sends what was logged; log_flush does nothing when it is empty.
    log_flush();
    paint();
}

text_cell text_cell_at(int row, int col) {
    init();
    // Outside the screen, a blank in grey on black.
    if (row < 1 || row > TEXT_ROWS || col < 1 || col > TEXT_COLS) return {' ', DEFAULT_ATTR};
    return screen_cells[row - 1][col - 1];
}
