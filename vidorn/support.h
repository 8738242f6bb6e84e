// support.h -- picture and palette routines of the decoder, BIOS video mode and font
#pragma once
#include <cstdint>

constexpr int FRAME_PITCH = 320;           // bytes per row of frame buffers and screen images
constexpr int SCREEN_IMAGE_ROWS = 200;

// size x size blocks in buffers with rows of 320 bytes.
void CopyCell(const uint8_t* src, uint8_t* dst, int size);
void FillCell(uint8_t* dst, int size, int colour);
// Frame buffer (row 0 at the bottom) into a top-down screen image of 200 rows.
void CopyCompressedBuffer(uint8_t* dst, const uint8_t* src);
// Writes to the top-down screen only the 4-byte groups of src that differ from prev.
void CopyScreen(const uint8_t* src, const uint8_t* prev, uint8_t* screen);
// Loads DAC entries start .. start+count-1 from a table of 6-bit (red, green, blue)
// entries, entry i at byte 3i.
void SetHardwarePalette(const uint8_t* table, int count, int start);
void SetVideoMode(int mode);  // 3 = 80x25 text, 19 = 320x200x256
int GetVideoMode();
int GetVRows();   // scan lines of the current character font
void SetFont8();  // ROM 8x8 font
