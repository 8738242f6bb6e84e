// screen.h -- block transfers between buffers and the mode 13h screen, palette upload
#pragma once
#include <cstdint>

// Each returns 1, or 0 without touching memory when the 4-byte multiple it needs
// does not hold.
int TRANSFERBUFFERTOSCREEN(const uint8_t* src, int width, int rows, int x, int y);
int COPYBUFFERLARGETOSMALL(const uint8_t* src, uint8_t* dst, int srcWidth, int x, int y,
                           int w, int h);
int CLEARBUFFER(uint8_t* buffer, int w, int h);
int COPYBUFFER(const uint8_t* src, uint8_t* dst, int n);
int CLEARSCREEN();
// Loads DAC entries 255 down to 1 from a table of (red, green, blue, unused) 8-bit
// entries, at the start of a vertical retrace; entry 0 keeps its colour.
int TRANSFERPALETTE(const uint8_t* table);
void WAITVBLANK();
