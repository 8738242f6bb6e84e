// support.cpp -- picture and palette routines of the decoder, BIOS video mode and font
#include "vidorn/support.h"

#include <algorithm>
#include <cstring>

#include "platform/vga.h"

void CopyCell(const uint8_t* src, uint8_t* dst, int size) {
    // Both buffers have rows FRAME_PITCH bytes apart, and memmove keeps overlapping cells correct.
    for (int r = 0; r < size; r++) std::memmove(dst + r * FRAME_PITCH, src + r * FRAME_PITCH, size);
}

void FillCell(uint8_t* dst, int size, int colour) {
    for (int r = 0; r < size; r++) std::memset(dst + r * FRAME_PITCH, colour, size);
}

void CopyCompressedBuffer(uint8_t* dst, const uint8_t* src) {
    for (int r = 0; r < SCREEN_IMAGE_ROWS; r++) {
        // Output row r takes frame row 199 - r, so frame row 0 lands on image row 199.
        std::memcpy(dst + r * FRAME_PITCH, src + (SCREEN_IMAGE_ROWS - 1 - r) * FRAME_PITCH,
                    FRAME_PITCH);
    }
}

void CopyScreen(const uint8_t* src, const uint8_t* prev, uint8_t* screen) {
    for (int r = 0; r < SCREEN_IMAGE_ROWS; r++) {
        const uint8_t* s = src + r * FRAME_PITCH;
        const uint8_t* p = prev + r * FRAME_PITCH;
        uint8_t* out = screen + (SCREEN_IMAGE_ROWS - 1 - r) * FRAME_PITCH;
        // A single changed pixel rewrites its whole 4-byte group, and the output row is flipped as
        // in CopyCompressedBuffer.
        for (int g = 0; g < FRAME_PITCH; g += 4) {
            if (std::memcmp(s + g, p + g, 4) != 0) std::memcpy(out + g, s + g, 4);
        }
    }
}

void SetHardwarePalette(const uint8_t* table, int count, int start) {
    // Entries outside 0 .. 255 do not exist in the DAC (nor in a 768-byte table).
    const int first = std::max(start, 0);
    const int end = std::min(start + count, 256);
    for (int i = first; i < end; i++) {
        outp(VGA_DAC_WRITE_INDEX, i);
        outp(VGA_DAC_DATA, table[3 * i]);
        outp(VGA_DAC_DATA, table[3 * i + 1]);
        outp(VGA_DAC_DATA, table[3 * i + 2]);
    }
}

void SetVideoMode(int mode) { bios_set_mode(mode); }

int GetVideoMode() { return bios_get_mode(); }

int GetVRows() { return bios_font_height(); }

void SetFont8() { bios_load_font8(); }
