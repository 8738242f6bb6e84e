// console.cpp -- the session console: the framed text window, formatted output and the assertion reporter
#include "session/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/keyboard.h"
#include "platform/textscreen.h"
#include "platform/timer.h"
#include "platform/vga.h"

// Both SetUpScreen and qvassert pass this mode number to text_set_mode, so the assertion report
// always lands on a freshly set text screen.
static constexpr int TEXT_MODE = 3;
static constexpr int FRAME_COLOUR = 15;
static constexpr int WINDOW_COLOUR = 14;
static constexpr int BLACK = 0;
static constexpr int BLUE = 1;
static constexpr unsigned FLASH_MS = 10;

// Every qprintf call shares this buffer; vsnprintf cuts longer output to 255 characters and always
// ends it with a terminator inside the 256 bytes.
static char qprintbuf[256];
// Holds the line number as decimal text for the report; a 32-bit value needs at most 10 digits.
static char jabuf[64];

// Writes one character at an absolute row and column through a two-byte string, since text_write
// takes terminated text.
static void put_frame_char(int row, int col, char c) {
    const char text[2] = {c, 0};
    text_set_position(row, col);
    text_write(text);
}

// The frame lies one cell outside the given rectangle, so the caller must leave room for it: 3, 3,
// 23, 78 puts the border on rows 2 and 24 and columns 2 and 79. The window set at the end confines
// later text to the blue inside.
void SetUpScreen(int row, int col, int row2, int col2) {
    text_set_mode(TEXT_MODE);
    text_set_background(BLACK);
    text_set_colour(FRAME_COLOUR);
    text_clear_screen();
    for (int c = col; c <= col2; c++) {
        put_frame_char(row - 1, c, '\xCD');
        put_frame_char(row2 + 1, c, '\xCD');
    }
    for (int r = row; r <= row2; r++) {
        put_frame_char(r, col - 1, '\xBA');
        put_frame_char(r, col2 + 1, '\xBA');
    }
    put_frame_char(row - 1, col - 1, '\xC9');
    put_frame_char(row - 1, col2 + 1, '\xBB');
    put_frame_char(row2 + 1, col - 1, '\xC8');
    put_frame_char(row2 + 1, col2 + 1, '\xBC');
    text_set_background(BLUE);
    text_set_colour(WINDOW_COLOUR);
    text_set_window(row, col, row2, col2);
    text_clear_window();
}

void qprintf(const char* format, ...) {
    // Cleared first, so the buffer holds an empty string rather than the previous output if
    // vsnprintf writes nothing.
    qprintbuf[0] = 0;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(qprintbuf, sizeof qprintbuf, format, ap);
    va_end(ap);
    text_write(qprintbuf);
}

// After index 0 is written to the index port, three writes to the data port give red, green and
// blue in that order.
static void set_colour0(unsigned red, unsigned green, unsigned blue) {
    outp(VGA_DAC_WRITE_INDEX, 0);
    outp(VGA_DAC_DATA, red);
    outp(VGA_DAC_DATA, green);
    outp(VGA_DAC_DATA, blue);
}

// A key ends the flashing; so does an input that has ended, since no key can come.
static bool key_or_no_keys() { return kbd_hit() || kbd_input_ended(); }

void qvassert(const char* expression, const char* file, uint32_t line) {
    // Alternates colour 0 between red and black every 10 ms until a key arrives or input has
    // ended; the key is left waiting, not read.
    while (!key_or_no_keys()) {
        set_colour0(63, 0, 0);
        dos_delay(FLASH_MS);
        set_colour0(0, 0, 0);
        dos_delay(FLASH_MS);
    }
    // Text mode is set before anything is written, so the report goes to the text screen whatever
    // mode was active when the check failed.
    text_set_mode(TEXT_MODE);
    std::snprintf(jabuf, sizeof jabuf, "%lu", static_cast<unsigned long>(line));
    text_write("ASSERTION FAILED -- Prog. Aborted\n");
    text_write("FILE :");
    text_write(file);
    text_write(" LINE: ");
    text_write(jabuf);
    text_write("\n EXPRESSION: ");
    text_write(expression);
    text_write("\n Goodbye.");
    // Status 0 even after a failure; exit still runs the routines registered with atexit, such as
    // NetCleanUp once IsNetGame has registered it.
    std::exit(0);
}
