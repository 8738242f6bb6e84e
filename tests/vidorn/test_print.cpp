// test_print.cpp -- the built-in 6 x 5 font and the text printer
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vidorn/print.h"

namespace {

// Each test fills its canvas with this value and no printed colour equals it, so any byte still
// holding it was never written by the printer.
constexpr uint8_t SENTINEL = 0xEE;

// A destination of `rows` rows of `pitch` bytes, filled with a sentinel.
struct Canvas {
    int pitch;
    std::vector<uint8_t> bytes;
    // Rows are stored one after another, each `p` bytes long, so the buffer holds `p * rows`
    // bytes, all set to `fill`.
    Canvas(int p, int rows, uint8_t fill = SENTINEL) : pitch(p), bytes(static_cast<size_t>(p) * rows, fill) {}
    uint8_t* base() { return bytes.data(); }
    // Looks up byte (x, y) at offset y * pitch + x. For example, (282, 180) on a 320-byte pitch is
    // offset 57882.
    uint8_t at(int x, int y) const { return bytes[static_cast<size_t>(y) * pitch + x]; }
    // The 6 x 5 block at (px, py) as '#' (colour), '.' (0) or '?' (anything else).
    std::string block(int px, int py, int colour) const {
        std::string s;
        // Reads five rows of six bytes and puts a single space between rows, so the result matches
        // the picture strings used in the tests.
        for (int r = 0; r < 5; r++) {
            if (r) s += ' ';
            for (int c = 0; c < 6; c++) {
                uint8_t v = at(px + c, py + r);
                // The colour test comes before the zero test, so if `colour` were 0, blank bytes
                // would show as '#' rather than '.'.
                s += v == colour ? '#' : v == 0 ? '.' : '?';
            }
        }
        return s;
    }
};

// The font table must hold only mask values (0 or 1) and keep column 5 of every row at zero, which
// gives the gap between neighbouring characters. Glyph g is the character g + 32.
TEST(Font, EveryGlyphLeavesItsSixthColumnBlank) {
    for (int g = 0; g < FONT_GLYPHS; g++) {
        for (int r = 0; r < GLYPH_H; r++) {
            EXPECT_EQ(charset[g * GLYPH_BYTES + r * GLYPH_W + 5], 0) << "glyph " << char(g + 32) << " row " << r;
        }
        for (int i = 0; i < GLYPH_BYTES; i++) EXPECT_LE(charset[g * GLYPH_BYTES + i], 1);
    }
}

TEST(Font, TextprDrawsTheGlyphsOfTheViewersTexts) {
    const struct { char ch; const char* picture; } glyphs[] = {
        {'F', "#####. #..... ####.. #..... #....."},
        {'=', "...... #####. ...... #####. ......"},
        {' ', "...... ...... ...... ...... ......"},
        {'0', ".###.. ##..#. #.#.#. #..##. .###.."},
        {'7', "#####. ....#. ...#.. ..#... ..#..."},
        {'-', "...... ...... #####. ...... ......"},
        {'.', "...... ...... ...... .##... .##..."},
        {'@', "#####. #####. #####. #####. #####."},
        {'Z', "#####. ...#.. ..#... .#.... #####."},
        {'!', ".##... .##... .##... ...... .##..."},
    };
    for (const auto& g : glyphs) {
        // Each character gets its own fresh canvas, so no earlier glyph can leak into the block
        // being compared.
        Canvas canvas(320, 12);
        const char text[2] = {g.ch, 0};
        // Cell (0, 1) starts at pixel row 6, which is why the block is read at (0, 6).
        textpr(0, 1, 320, text, canvas.base(), 2);
        EXPECT_EQ(canvas.block(0, 6, 2), g.picture) << "glyph " << g.ch;
    }
}

TEST(Print, TextprWritesWholeCellsFromCharacterCoordinates) {
    Canvas canvas(320, 20);
    // The sixth character '=' falls in cell 5, so it starts at pixel column 5 * 6 = 30.
    textpr(0, 1, 320, "FILE =", canvas.base(), 2);
    EXPECT_EQ(canvas.block(0, 6, 2), "#####. #..... ####.. #..... #.....");  // F at rows 6..10
    EXPECT_EQ(canvas.block(30, 6, 2), "...... #####. ...... #####. ......");  // = at columns 30..35
    for (int x = 0; x < 36; x++) {
        EXPECT_EQ(canvas.at(x, 5), SENTINEL) << "row above the cell";
        EXPECT_EQ(canvas.at(x, 11), SENTINEL) << "sixth row of the cell is never written";
    }
    EXPECT_EQ(canvas.at(36, 6), SENTINEL) << "nothing after the last character";
    // Cell (47, 30) of the screen is pixel column 282, row 180.
    Canvas screen(320, 200);
    // Cells are 6 x 6 pixels: 47 * 6 = 282 and 30 * 6 = 180.
    textpr(47, 30, 320, "1", screen.base(), 5);
    EXPECT_EQ(screen.block(282, 180, 5), "..#... .##... ..#... ..#... .###..");
}

TEST(Print, TextposTakesPixelCoordinates) {
    Canvas canvas(40, 20);
    // Pixel coordinates are used as given: 'A' covers columns 3..8 and 'B' covers 9..14, so
    // columns 2 and 15 must stay untouched.
    textpos(3, 7, 40, "AB", canvas.base(), 9);
    EXPECT_EQ(canvas.block(3, 7, 9), ".###.. #...#. #...#. #####. #...#.");
    EXPECT_EQ(canvas.block(9, 7, 9), "####.. #...#. ####.. #...#. ####..");
    EXPECT_EQ(canvas.at(2, 7), SENTINEL);
    EXPECT_EQ(canvas.at(15, 7), SENTINEL);
}

TEST(Print, MaskprKeepsThePictureWhereTheGlyphIsBlank) {
    Canvas canvas(320, 12, 0x55);
    // Cell (1, 1) is pixel (6, 6). The glyph colour is written only where the mask is 1, so the
    // 0x55 picture shows through elsewhere.
    maskpr(1, 1, 320, "T", canvas.base(), 4);
    // T: #####. ..#... ..#... ..#... ..#...
    EXPECT_EQ(canvas.at(6, 6), 4);
    EXPECT_EQ(canvas.at(10, 6), 4);
    EXPECT_EQ(canvas.at(11, 6), 0x55) << "sixth column shows the picture";
    EXPECT_EQ(canvas.at(6, 7), 0x55);
    EXPECT_EQ(canvas.at(8, 7), 4);
    EXPECT_EQ(canvas.at(8, 10), 4);
    EXPECT_EQ(canvas.at(9, 10), 0x55);
    // textpr over the same picture clears the background instead.
    textpr(1, 1, 320, "T", canvas.base(), 4);
    EXPECT_EQ(canvas.at(6, 7), 0);
    EXPECT_EQ(canvas.at(11, 6), 0);
}

TEST(Print, IntprWritesSignedDecimalWithSuffix) {
    const struct { int value; const char* suffix; const char* same_as; } cases[] = {
        {-12, "  ", "-12  "},
        {0, "", "0"},
        {907, "  ", "907  "},
        {-2147483647 - 1, "", "-2147483648"},
        {3, "=", "3="},
    };
    for (const auto& c : cases) {
        Canvas got(320, 12), want(320, 12);
        intpr(2, 1, 320, c.value, c.suffix, got.base(), 2);
        textpr(2, 1, 320, c.same_as, want.base(), 2);
        // Comparing the whole buffers also checks that intpr writes nothing outside the cells that
        // textpr writes.
        EXPECT_EQ(got.bytes, want.bytes) << c.same_as;
    }
    // -12 and two spaces: minus, 1, 2 and two blank (written, not skipped) cells.
    Canvas canvas(320, 6);
    intpr(0, 0, 320, -12, "  ", canvas.base(), 2);
    EXPECT_EQ(canvas.block(0, 0, 2), "...... ...... #####. ...... ......");
    EXPECT_EQ(canvas.block(6, 0, 2), "..#... .##... ..#... ..#... .###..");
    EXPECT_EQ(canvas.block(12, 0, 2), "####.. ....#. .###.. #..... #####.");
    EXPECT_EQ(canvas.block(18, 0, 2), "...... ...... ...... ...... ......");
    EXPECT_EQ(canvas.block(24, 0, 2), "...... ...... ...... ...... ......");
    // Five characters fill columns 0..29, so column 30 must stay at the sentinel.
    EXPECT_EQ(canvas.at(30, 0), SENTINEL);
}

TEST(Print, IntprCutsNumberAndSuffixTo79Characters) {
    const std::string suffix(100, 'A');
    Canvas canvas(600, 6);
    // The number plus suffix make 101 characters: '5' followed by 100 'A's. Only the first 79 are
    // drawn, so the last 'A' sits in cell 78 at column 468.
    intpr(0, 0, 600, 5, suffix.c_str(), canvas.base(), 2);
    EXPECT_EQ(canvas.block(78 * 6, 0, 2), ".###.. #...#. #...#. #####. #...#.") << "79th character drawn";
    EXPECT_EQ(canvas.at(79 * 6, 0), SENTINEL) << "80th character not drawn";
}

TEST(Print, CharactersWithoutGlyphs) {
    Canvas lower(320, 6), upper(320, 6), odd(320, 6), blank(320, 6);
    textpr(0, 0, 320, "frame=", lower.base(), 2);
    textpr(0, 0, 320, "FRAME=", upper.base(), 2);
    EXPECT_EQ(lower.bytes, upper.bytes) << "lower case uses the capitals";
    // '~', 0x80 and tab each take up one full-width blank cell, so 'B' lands in cell 4, just as it
    // does after three spaces.
    textpr(0, 0, 320, "A~\x80\tB", odd.base(), 2);
    textpr(0, 0, 320, "A   B", blank.base(), 2);
    EXPECT_EQ(odd.bytes, blank.bytes) << "other characters are blank cells of full width";
}

TEST(Print, NothingIsDrawnPastTheRowEnd) {
    Canvas canvas(320, 12);
    // 'A' fits in columns 312..317. Only columns 318 and 319 of 'B' fit on the row, and 'C' does
    // not fit at all.
    textpr(52, 0, 320, "ABC", canvas.base(), 2);  // columns 312 .. 329
    EXPECT_EQ(canvas.block(312, 0, 2), ".###.. #...#. #...#. #####. #...#.");
    EXPECT_EQ(canvas.at(318, 0), 2);  // B's first column
    EXPECT_EQ(canvas.at(319, 0), 2);
    // Anything drawn past column 319 would show up at the start of the next row, in columns 0..11
    // of rows 1..6.
    for (int y = 1; y < 7; y++)
        for (int x = 0; x < 12; x++) EXPECT_EQ(canvas.at(x, y), SENTINEL) << "wrapped into the next row at " << x << "," << y;
}

}  // namespace
