// screen.cpp -- block transfers between buffers and the mode 13h screen, palette upload
#include "vidorn/screen.h"

#include <algorithm>
#include <cstring>

#include "platform/vga.h"

// Columns are clipped to the screen while source rows stay width bytes apart: with x = -8 and
// width 16, first_column is 0 and end_column 8, so each row copies source bytes 8 .. 15 to columns
// 0 .. 7. Rows off screen are skipped, and a block wholly off screen still returns 1.
int TRANSFERBUFFERTOSCREEN(const uint8_t* src, int width, int rows, int x, int y) {
    if (width % 4 != 0) return 0;
    // Only the part that lies on the screen is drawn: nothing wraps or leaves screen memory.
    const int first_column = std::max(x, 0);
    const int end_column = std::min(x + width, VGA_WIDTH);
    uint8_t* screen = vga_screen();
    for (int r = 0; r < rows; r++) {
        const int row = y + r;
        if (row < 0 || row >= VGA_HEIGHT || end_column <= first_column) continue;
        std::memcpy(screen + row * VGA_WIDTH + first_column,
                    src + static_cast<long>(r) * width + (first_column - x),
                    end_column - first_column);
    }
    return 1;
}

// Copies the w x h block at (x, y) of a source with srcWidth-byte rows into a packed destination
// with w-byte rows; nothing is clipped, and only srcWidth is checked for the 4-byte multiple.
int COPYBUFFERLARGETOSMALL(const uint8_t* src, uint8_t* dst, int srcWidth, int x, int y, int w,
                           int h) {
    if (srcWidth % 4 != 0) return 0;
    for (int r = 0; r < h; r++) {
        std::memcpy(dst + static_cast<long>(r) * w, src + static_cast<long>(y + r) * srcWidth + x, w);
    }
    return 1;
}

int CLEARBUFFER(uint8_t* buffer, int w, int h) {
    const long n = static_cast<long>(w) * h;
    if (n < 0 || n % 4 != 0) return 0;
    std::memset(buffer, 0, n);
    return 1;
}

int COPYBUFFER(const uint8_t* src, uint8_t* dst, int n) {
    if (n < 0 || n % 4 != 0) return 0;
    std::memmove(dst, src, n);
    return 1;
}

int CLEARSCREEN() {
    std::memset(vga_screen(), 0, VGA_SCREEN_BYTES);
    return 1;
}

int TRANSFERPALETTE(const uint8_t* table) {
    WAITVBLANK();
    // Each 8-bit component is shifted right by 2 into the DAC's 6-bit range, so 255 becomes 63.
    for (int i = 255; i >= 1; i--) {
        outp(VGA_DAC_WRITE_INDEX, i);
        outp(VGA_DAC_DATA, table[4 * i] >> 2);
        outp(VGA_DAC_DATA, table[4 * i + 1] >> 2);
        outp(VGA_DAC_DATA, table[4 * i + 2] >> 2);
    }
    return 1;
}

void WAITVBLANK() {
    // Waits for a retrace in progress to end before waiting for the next one to begin.
    while (inp(VGA_INPUT_STATUS) & VGA_RETRACE_BIT) {
    }
    while (!(inp(VGA_INPUT_STATUS) & VGA_RETRACE_BIT)) {
    }
}
