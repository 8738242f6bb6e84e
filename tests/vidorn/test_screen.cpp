// test_screen.cpp -- block transfers, picture copies, palette routines and the viewer's scaled views
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/vga.h"
#include "vidorn/screen.h"
#include "vidorn/support.h"
#include "vidorn/vidorn.h"

namespace {

// pattern() always sets bit 0, so its bytes are odd and can never equal this even value; a byte
// that still holds it after a call was not written by that call.
constexpr uint8_t SENTINEL = 0xEE;

uint8_t* screen() { return vga_screen(); }
// Mode 13h layout: 320 bytes per row, one byte per pixel, row after row, so (10, 5) is byte 5 *
// 320 + 10 = 1610. There is no bounds check.
uint8_t& pixel(int x, int y) { return vga_screen()[y * 320 + x]; }
void fill_screen(uint8_t v) { std::memset(vga_screen(), v, VGA_SCREEN_BYTES); }
int screen_count(uint8_t v) { return static_cast<int>(std::count(screen(), screen() + VGA_SCREEN_BYTES, v)); }

// 256 entries of three 6-bit components, red, green, blue, read back as one 768-byte array.
std::vector<uint8_t> dac() {
    std::vector<uint8_t> d(768);
    vga_read_dac(d.data());
    return d;
}

std::vector<uint8_t> pattern(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    // The i * 7 term repeats every 256 bytes, so i >> 8 shifts each 256-byte run. Example: seed 1
    // gives (0 + 13 + 0) | 1 = 13 at i = 0, and (1792 + 13 + 1) & 255 | 1 = 15 at i = 256.
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 7 + seed * 13 + (i >> 8)) | 1);
    return v;
}

TEST(BlockTransfer, TransferBufferToScreen) {
    const auto src = pattern(64000, 1);
    // A result of 0 means refused and the screen untouched. The first two rows refuse widths 318
    // and 6. The last two cut the window at the right and bottom screen edges, keeping only
    // columns 316..319 and rows 198..199.
    const struct { const char* what; int width, rows, x, y, result; } cases[] = {
        {"width not a multiple of 4", 318, 200, 0, 0, 0},
        {"width 6", 6, 2, 10, 10, 0},
        {"whole screen", 320, 200, 0, 0, 1},
        {"small window", 8, 3, 10, 5, 1},
        {"window reaching past the right edge is cut there", 8, 2, 316, 7, 1},
        {"rows past the bottom are cut", 4, 5, 0, 198, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fill_screen(SENTINEL);
        EXPECT_EQ(TRANSFERBUFFERTOSCREEN(src.data(), c.width, c.rows, c.x, c.y), c.result);
        for (int y = 0; y < 200; y++) {
            for (int x = 0; x < 320; x++) {
                // The source keeps its full width as stride even where the window is cut. Case
                // (316, 7) expects pixel (319, 8) from src[1 * 8 + 3] = src[11], and columns
                // 320..323 of each source row are skipped.
                const bool inside = c.result && x >= c.x && x < c.x + c.width && y >= c.y && y < c.y + c.rows;
                const uint8_t want = inside ? src[(y - c.y) * c.width + (x - c.x)] : SENTINEL;
                ASSERT_EQ(pixel(x, y), want) << x << "," << y;
            }
        }
    }
}

TEST(BlockTransfer, CopyLargeToSmallClearAndCopy) {
    const auto big = pattern(16 * 4, 2);
    std::vector<uint8_t> small(32, SENTINEL);
    EXPECT_EQ(COPYBUFFERLARGETOSMALL(big.data(), small.data(), 18, 4, 1, 8, 2), 0);
    EXPECT_EQ(std::count(small.begin(), small.end(), SENTINEL), 32) << "refused copy writes nothing";
    EXPECT_EQ(COPYBUFFERLARGETOSMALL(big.data(), small.data(), 16, 4, 1, 8, 2), 1);
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 8; c++) EXPECT_EQ(small[r * 8 + c], big[(1 + r) * 16 + 4 + c]);
    // Byte 16 lies just past the 2 x 8 bytes copied, so it catches any overrun.
    EXPECT_EQ(small[16], SENTINEL);

    // (w, h) -> result and how many bytes were cleared.
    const struct { int w, h, result, cleared; } clears[] = {
        {3, 5, 0, 0}, {4, 5, 1, 20}, {2, 2, 1, 4}, {0, 9, 1, 0}, {6, 3, 0, 0}, {-4, 1, 0, 0},
    };
    for (const auto& c : clears) {
        std::vector<uint8_t> buffer(64, SENTINEL);
        EXPECT_EQ(CLEARBUFFER(buffer.data(), c.w, c.h), c.result) << c.w << "x" << c.h;
        // The cleared bytes come first, and the rest must still hold the sentinel, which proves
        // nothing past w * h was touched.
        EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + c.cleared, 0), c.cleared);
        EXPECT_EQ(std::count(buffer.begin() + c.cleared, buffer.end(), SENTINEL), 64 - c.cleared);
    }

    // The byte count follows the same pattern: 6, 63 and -8 are refused, 8 and 0 succeed.
    const struct { int n, result; } copies[] = {{6, 0}, {8, 1}, {0, 1}, {-8, 0}, {63, 0}};
    for (const auto& c : copies) {
        std::vector<uint8_t> dst(64, SENTINEL);
        const auto src = pattern(64, 3);
        EXPECT_EQ(COPYBUFFER(src.data(), dst.data(), c.n), c.result) << c.n;
        // A refused call must have copied nothing, so the compared prefix is empty and the whole
        // buffer must still be sentinel.
        const int copied = c.result ? std::max(c.n, 0) : 0;
        EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + copied, src.begin()));
        EXPECT_EQ(std::count(dst.begin() + copied, dst.end(), SENTINEL), 64 - copied);
    }

    fill_screen(SENTINEL);
    EXPECT_EQ(CLEARSCREEN(), 1);
    EXPECT_EQ(screen_count(0), VGA_SCREEN_BYTES);
}

TEST(Palette, TransferPaletteLoadsEntries255DownTo1FromEightBitTable) {
    outp(0x3C8, 0);
    outp(0x3C9, 1);
    outp(0x3C9, 2);
    outp(0x3C9, 3);
    // Four bytes per entry: 8-bit red, green and blue, then a byte the loader skips.
    std::vector<uint8_t> table(1024);
    for (int i = 0; i < 256; i++) {
        table[4 * i] = static_cast<uint8_t>(i);
        table[4 * i + 1] = static_cast<uint8_t>(255 - i);
        table[4 * i + 2] = static_cast<uint8_t>(i ^ 0x5A);
        table[4 * i + 3] = 0x99;  // ignored
    }
    EXPECT_EQ(TRANSFERPALETTE(table.data()), 1);
    const auto d = dac();
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 2);
    EXPECT_EQ(d[2], 3);
    for (int i = 1; i < 256; i++) {
        // Each 8-bit value loses its two low bits. For i = 200: red 200 >> 2 = 50, green 55 >> 2 =
        // 13, blue 0xC8 ^ 0x5A = 0x92 = 146, and 146 >> 2 = 36.
        ASSERT_EQ(d[3 * i], i >> 2) << i;
        ASSERT_EQ(d[3 * i + 1], (255 - i) >> 2) << i;
        ASSERT_EQ(d[3 * i + 2], (i ^ 0x5A) >> 2) << i;
    }
}

TEST(Palette, SetHardwarePaletteLoadsTheAskedEntriesAtTheirOwnIndex) {
    std::vector<uint8_t> table(768);
    // Masking to 6 bits makes the values valid DAC values, so they are compared directly with no
    // shift.
    for (int i = 0; i < 768; i++) table[i] = static_cast<uint8_t>((i * 5 + 1) & 63);
    // Each case gives count and start, then the entries [first, end) expected to change. Entry i
    // is read from table[3 * i], so the table is indexed by entry and not from its beginning.
    const struct { int count, start, first, end; } cases[] = {
        {256, 0, 0, 256},
        {16, 240, 240, 256},
        {1, 0, 0, 1},
        {3, 100, 100, 103},
        {10, 250, 250, 256},  // entries past 255 do not exist
    };
    for (const auto& c : cases) {
        // Clear the DAC through the ports first, so each case shows exactly what it loaded.
        outp(0x3C8, 0);
        // After the index is set to 0, 768 data writes step through all 256 entries x 3
        // components.
        for (int i = 0; i < 768; i++) outp(0x3C9, 0);
        SetHardwarePalette(table.data(), c.count, c.start);
        const auto d = dac();
        for (int i = 0; i < 256; i++) {
            const bool loaded = i >= c.first && i < c.end;
            for (int k = 0; k < 3; k++) ASSERT_EQ(d[3 * i + k], loaded ? table[3 * i + k] : 0) << c.start << "+" << c.count << " entry " << i;
        }
    }
}

// Frame buffer whose row r holds value r + 1 with a column pattern.
std::vector<uint8_t> frame_buffer(int seed) {
    // Rows 0..203 are filled (204 * 320 = 65280 bytes), so rows 200..203 exist past the 200-row
    // picture and can show whether a routine reads them.
    std::vector<uint8_t> f(65536);
    for (int r = 0; r < 204; r++)
        for (int c = 0; c < 320; c++) f[r * 320 + c] = static_cast<uint8_t>(r + 1 + seed * (c % 7));
    return f;
}

TEST(Pictures, CopyCompressedBufferTurnsTheFrameUpsideDown) {
    const auto frame = frame_buffer(1);
    std::vector<uint8_t> image(64000 + 320, SENTINEL);
    // The image buffer is the destination. Image row y must equal frame row 199 - y.
    CopyCompressedBuffer(image.data(), frame.data());
    for (int y = 0; y < 200; y++)
        for (int c = 0; c < 320; c++) ASSERT_EQ(image[y * 320 + c], frame[(199 - y) * 320 + c]) << y << "," << c;
    // Frame row 0, column 0 holds 0 + 1 + seed * 0 = 1.
    EXPECT_EQ(image[199 * 320], 1) << "frame row 0 is the bottom screen row";
    // The 320 bytes past 64000 keep the sentinel, so exactly one screen is written.
    EXPECT_EQ(std::count(image.begin() + 64000, image.end(), SENTINEL), 320);
}

TEST(Pictures, CopyScreenWritesOnlyChangedGroupsUpsideDown) {
    const auto prev = frame_buffer(2);
    fill_screen(SENTINEL);
    // The same buffer as new and previous frame means no 4-byte group differs.
    CopyScreen(prev.data(), prev.data(), screen());
    EXPECT_EQ(screen_count(SENTINEL), VGA_SCREEN_BYTES) << "identical frames write nothing";

    auto src = prev;
    // XOR always changes the byte. Column 5 falls in the group of columns 4..7.
    src[0 * 320 + 5] ^= 0xFF;    // group 4..7 of frame row 0
    src[10 * 320 + 319] ^= 0x0F;  // last group of row 10
    src[199 * 320 + 0] ^= 0x01;  // first group of row 199
    src[200 * 320 + 0] ^= 0x01;  // beyond the picture: never looked at
    CopyScreen(src.data(), prev.data(), screen());
    // Three changed groups of 4 bytes make 12 written bytes; the row-200 change adds none.
    EXPECT_EQ(screen_count(SENTINEL), VGA_SCREEN_BYTES - 12);
    for (int c = 4; c < 8; c++) EXPECT_EQ(pixel(c, 199), src[c]);
    // Frame row 10 lands on screen row 199 - 10 = 189.
    for (int c = 316; c < 320; c++) EXPECT_EQ(pixel(c, 189), src[10 * 320 + c]);
    for (int c = 0; c < 4; c++) EXPECT_EQ(pixel(c, 0), src[199 * 320 + c]);
}

TEST(Pictures, CopyCellAndFillCellStayInsideTheCell) {
    for (int size : {1, 2, 4, 8, 16, 32}) {
        std::vector<uint8_t> dst(40 * 320, SENTINEL);
        const auto src = pattern(40 * 320, size);
        // Row 3, column 17 is an odd start. With a 320-byte stride the cell spans rows 3..3+size-1
        // and columns 17..17+size-1.
        const int at = 3 * 320 + 17;
        CopyCell(src.data() + at, dst.data() + at, size);
        int written = 0;
        for (int i = 0; i < 40 * 320; i++) {
            const int r = i / 320 - 3, c = i % 320 - 17;
            const bool inside = r >= 0 && r < size && c >= 0 && c < size;
            ASSERT_EQ(dst[i], inside ? src[i] : SENTINEL) << "size " << size << " at " << i;
            written += inside;
        }
        EXPECT_EQ(written, size * size);

        std::vector<uint8_t> fill(40 * 320, SENTINEL);
        FillCell(fill.data() + at, size, 0x42);
        EXPECT_EQ(std::count(fill.begin(), fill.end(), 0x42), size * size);
        // The cell's bottom-right byte; for size 32 it sits at at + 31 * 320 + 31 = at + 9951.
        EXPECT_EQ(fill[at + (size - 1) * 320 + size - 1], 0x42);
    }
}

TEST(VideoMode, ModeAndFontServices) {
    // 19 is mode 0x13. GetVRows gives 8 there and 16 in mode 3, and SetFont8 brings mode 3 down to
    // 8.
    SetVideoMode(19);
    EXPECT_EQ(GetVideoMode(), 19);
    EXPECT_EQ(GetVRows(), 8);
    SetVideoMode(3);
    EXPECT_EQ(GetVideoMode(), 3);
    EXPECT_EQ(GetVRows(), 16);
    SetFont8();
    EXPECT_EQ(GetVRows(), 8);
}

// Source region of 140 rows of 320 with a value that tells row and column apart.
std::vector<uint8_t> view_source() {
    // 140 rows are what both cases below read: 70 rows at step 2 and 35 rows at step 4.
    std::vector<uint8_t> s(140 * 320);
    for (int r = 0; r < 140; r++)
        for (int c = 0; c < 320; c++) s[r * 320 + c] = static_cast<uint8_t>((r * 7 + c * 3) | 0x80);
    return s;
}

TEST(Viewer, CopyscreenSamplesEveryStepthPixel) {
    const auto source = view_source();
    // w = 320 / step and h = 140 / step. (0, 60) and (200, 160) are the places the viewer layout
    // in the end-to-end test gives its half-size view and its newest strip slot.
    const struct { int x, y, step, w, h; } cases[] = {{0, 60, 2, 160, 70}, {200, 160, 4, 80, 35}};
    for (const auto& c : cases) {
        fill_screen(SENTINEL);
        copyscreen(source.data(), c.x, c.y, c.step);
        for (int y = 0; y < 200; y++) {
            for (int x = 0; x < 320; x++) {
                const int i = y - c.y, j = x - c.x;
                const bool inside = i >= 0 && i < c.h && j >= 0 && j < c.w;
                // Example: step 4 at screen (203, 161) gives i = 1 and j = 3, so source[4 * 320 +
                // 12].
                ASSERT_EQ(pixel(x, y), inside ? source[i * c.step * 320 + j * c.step] : SENTINEL)
                    << "step " << c.step << " at " << x << "," << y;
            }
        }
    }
}

TEST(Viewer, MovescreenScrollsTheStripUpFortyRows) {
    auto value = [](int x, int y) { return static_cast<uint8_t>(x * 3 + y * 11 + 1); };
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++) pixel(x, y) = value(x, y);
    // The strip is columns 200..299. Its rows 0..159 take the content of rows 40..199, so (250, 0)
    // gets value(250, 40). Rows 160..199 and all other columns stay as they were.
    movescreen(200);
    for (int y = 0; y < 200; y++) {
        for (int x = 0; x < 320; x++) {
            const bool strip = x >= 200 && x < 300 && y < 160;
            ASSERT_EQ(pixel(x, y), strip ? value(x, y + 40) : value(x, y)) << x << "," << y;
        }
    }
}

}  // namespace
