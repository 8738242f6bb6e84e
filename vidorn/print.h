// print.h -- small text printer with a built-in 6 x 5 font, for the screen and screen images
#pragma once
#include <array>
#include <cstdint>

constexpr int FONT_FIRST = 32;         // space
constexpr int FONT_LAST = 90;          // Z
constexpr int FONT_GLYPHS = FONT_LAST - FONT_FIRST + 1;
constexpr int GLYPH_W = 6;
constexpr int GLYPH_H = 5;
constexpr int GLYPH_BYTES = GLYPH_W * GLYPH_H;
// 59 glyphs, 5 rows of 6 bytes each, top row first; 1 = glyph pixel, 0 = background.
extern const std::array<uint8_t, FONT_GLYPHS * GLYPH_BYTES> charset;

// Text at character cell (x, y) of 6 x 6 pixels; pitch is the destination's row length,
// base its top-left pixel. Glyph pixels get colour, background pixels 0. Lower-case
// letters are drawn with the capital glyphs, other characters without a glyph as a blank
// cell; pixels at or past column `pitch` are not drawn.
void textpr(int x, int y, int pitch, const char* text, uint8_t* base, int colour);
// As textpr, with x and y in pixels.
void textpos(int x, int y, int pitch, const char* text, uint8_t* base, int colour);
// As textpr, but only glyph pixels are written.
void maskpr(int x, int y, int pitch, const char* text, uint8_t* base, int colour);
// Signed decimal value followed by suffix (cut to 79 characters together), as textpr.
void intpr(int x, int y, int pitch, int value, const char* suffix, uint8_t* base, int colour);
