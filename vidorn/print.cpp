// print.cpp -- small text printer with a built-in 6 x 5 font
#include "vidorn/print.h"

#include <cstdio>

namespace {

// The glyphs as drawn: 5 rows of 6 pixels each, top row first, '#' = glyph pixel.
constexpr const char* glyph_pictures[FONT_GLYPHS] = {
    "..............................",  // 32 space
    ".##....##....##..........##...",  // 33 !
    ".#..#.##.##.#..#..............",  // 34 double quote
    "..###..#....###....#..#.####..",  // 35 number sign
    ".####.#.#....###....#.#.####..",  // 36 $
    "#...#....#....#....#....#...#.",  // 37 %
    ".###..##.##..###..##.#...####.",  // 38 &
    "..#....##....#................",  // 39 apostrophe
    "..##...#.....#.....#......##..",  // 40 (
    ".##......#.....#.....#...##...",  // 41 )
    "#.#.#.#####..###..#####.#.#.#.",  // 42 asterisk
    "..#.....#...#####...#.....#...",  // 43 +
    "..............##.....#....#...",  // 44 ,
    "............#####.............",  // 45 -
    "...................##....##...",  // 46 .
    "....#....#....#....#....#.....",  // 47 /
    ".###..##..#.#.#.#.#..##..###..",  // 48 0
    "..#....##.....#.....#....###..",  // 49 1
    "####......#..###..#.....#####.",  // 50 2
    "####......#..###......#.####..",  // 51 3
    "#.....#..#..#####....#.....#..",  // 52 4
    "#####.#.....####......#.####..",  // 53 5
    ".###..#.....####..#...#..###..",  // 54 6
    "#####.....#....#....#.....#...",  // 55 7
    ".###..#...#..###..#...#..###..",  // 56 8
    ".###..#...#..####.....#.####..",  // 57 9
    ".##....##..........##....##...",  // 58 :
    "..##....##..........##...##...",  // 59 ;
    "..#....#....#......#......#...",  // 60 less-than
    "......#####.......#####.......",  // 61 =
    "#......#......#....#....#.....",  // 62 >
    ".###..#...#...##..........#...",  // 63 ?
    "#####.#####.#####.#####.#####.",  // 64 at sign
    ".###..#...#.#...#.#####.#...#.",  // 65 A
    "####..#...#.####..#...#.####..",  // 66 B
    ".####.#.....#.....#......####.",  // 67 C
    "####..#...#.#...#.#...#.####..",  // 68 D
    "#####.#.....####..#.....#####.",  // 69 E
    "#####.#.....####..#.....#.....",  // 70 F
    ".####.#.....#..##.#...#..###..",  // 71 G
    "#...#.#...#.#####.#...#.#...#.",  // 72 H
    ".###....#.....#.....#....###..",  // 73 I
    ".####....#.....#..#..#...##...",  // 74 J
    "#...#.#..#..###...#..#..#...#.",  // 75 K
    "#.....#.....#.....#.....#####.",  // 76 L
    "#...#.##.##.#.#.#.#...#.#...#.",  // 77 M
    "#...#.##..#.#.#.#.#..##.#...#.",  // 78 N
    ".###..#...#.#...#.#...#..###..",  // 79 O
    "####..#...#.#...#.####..#.....",  // 80 P
    ".###..#...#.#...#.#..##..####.",  // 81 Q
    "####..#...#.####..#...#.#...#.",  // 82 R
    ".####.#......###......#.####..",  // 83 S
    "#####...#.....#.....#.....#...",  // 84 T
    "#...#.#...#.#...#.#...#..###..",  // 85 U
    "#...#.#...#.#...#..#.#....#...",  // 86 V
    "#...#.#...#.#.#.#.##.##.#...#.",  // 87 W
    "#...#..#.#....#....#.#..#...#.",  // 88 X
    "#...#..#.#....#.....#.....#...",  // 89 Y
    "#####....#....#....#....#####.",  // 90 Z
};

constexpr std::array<uint8_t, FONT_GLYPHS * GLYPH_BYTES> build_charset() {
    std::array<uint8_t, FONT_GLYPHS * GLYPH_BYTES> table{};
    for (int g = 0; g < FONT_GLYPHS; g++) {
        for (int i = 0; i < GLYPH_BYTES; i++) table[g * GLYPH_BYTES + i] = glyph_pictures[g][i] == '#';
    }
    return table;
}

// Lower case shares the capitals; anything else without a glyph is a blank cell.
int glyph_of(char ch) {
    int c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c < FONT_FIRST || c > FONT_LAST) c = ' ';
    return c - FONT_FIRST;
}

// Draws text with its first cell's top-left pixel at (px, py). Pixels at or past column
// pitch would land in the next row, so they are left out.
void draw_text(int px, int py, int pitch, const char* text, uint8_t* base, int colour, bool masked) {
    for (; *text && px < pitch; text++, px += GLYPH_W) {
        const uint8_t* glyph = &charset[glyph_of(*text) * GLYPH_BYTES];
        for (int r = 0; r < GLYPH_H; r++) {
            uint8_t* row = base + (py + r) * pitch;
            for (int c = 0; c < GLYPH_W; c++) {
                const int column = px + c;
                const uint8_t g = glyph[r * GLYPH_W + c];
                if (column < 0 || column >= pitch || (masked && g == 0)) continue;
                row[column] = static_cast<uint8_t>(g * colour);
            }
        }
    }
}

}  // namespace

const std::array<uint8_t, FONT_GLYPHS * GLYPH_BYTES> charset = build_charset();

void textpr(int x, int y, int pitch, const char* text, uint8_t* base, int colour) {
    draw_text(x * GLYPH_W, y * GLYPH_W, pitch, text, base, colour, false);
}

void textpos(int x, int y, int pitch, const char* text, uint8_t* base, int colour) {
    draw_text(x, y, pitch, text, base, colour, false);
}

void maskpr(int x, int y, int pitch, const char* text, uint8_t* base, int colour) {
    draw_text(x * GLYPH_W, y * GLYPH_W, pitch, text, base, colour, true);
}

void intpr(int x, int y, int pitch, int value, const char* suffix, uint8_t* base, int colour) {
    char text[80];  // 79 characters and the terminator
    std::snprintf(text, sizeof text, "%d%s", value, suffix);
    textpr(x, y, pitch, text, base, colour);
}
