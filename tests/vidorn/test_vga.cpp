// test_vga.cpp -- the emulated VGA: DAC ports, retrace bit, BIOS mode and font services, PNG pictures
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/vga.h"
#include "png_read.h"

namespace {

// One case: port writes applied in order, then the entry to check and its expected 6-bit red,
// green and blue.
struct DacWrite {
    const char* what;
    std::vector<std::pair<unsigned, unsigned>> writes;  // (port, value)
    int entry;                                          // entry to check afterwards
    uint8_t rgb[3];
};

TEST(VgaDac, WritesThroughPortsLandInTheRightEntries) {
    const DacWrite cases[] = {
        {"one entry", {{0x3C8, 5}, {0x3C9, 10}, {0x3C9, 20}, {0x3C9, 30}}, 5, {10, 20, 30}},
        {"index steps after blue", {{0x3C8, 5}, {0x3C9, 1}, {0x3C9, 2}, {0x3C9, 3}, {0x3C9, 40}, {0x3C9, 50}, {0x3C9, 60}}, 6, {40, 50, 60}},
        {"values keep 6 bits", {{0x3C8, 9}, {0x3C9, 0xFF}, {0x3C9, 0x40}, {0x3C9, 0x7F}}, 9, {63, 0, 63}},
        {"index wraps from 255 to 0", {{0x3C8, 255}, {0x3C9, 1}, {0x3C9, 1}, {0x3C9, 1}, {0x3C9, 7}, {0x3C9, 8}, {0x3C9, 9}}, 0, {7, 8, 9}},
        {"a new index restarts at red", {{0x3C8, 12}, {0x3C9, 33}, {0x3C8, 12}, {0x3C9, 4}, {0x3C9, 5}, {0x3C9, 6}}, 12, {4, 5, 6}},
        {"other ports change nothing", {{0x3C8, 20}, {0x3C9, 1}, {0x3C9, 2}, {0x3C9, 3}, {0x3C6, 0}, {0x3C4, 20}, {0x3DA, 7}}, 20, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The DAC is not reset between cases; each case sets its own write index first.
        for (auto [port, value] : c.writes) outp(port, value);
        uint8_t dac[768];
        vga_read_dac(dac);
        EXPECT_EQ(dac[3 * c.entry], c.rgb[0]);
        EXPECT_EQ(dac[3 * c.entry + 1], c.rgb[1]);
        EXPECT_EQ(dac[3 * c.entry + 2], c.rgb[2]);
        // The read index port gives the same values back, stepping like the write side.
        outp(0x3C7, c.entry);
        EXPECT_EQ(inp(0x3C7), 0x00u);  // DAC in read mode
        EXPECT_EQ(inp(0x3C9), c.rgb[0]);
        EXPECT_EQ(inp(0x3C9), c.rgb[1]);
        EXPECT_EQ(inp(0x3C9), c.rgb[2]);
        // A fourth read goes on to the next entry, wrapping from 255 to 0, and must match what
        // vga_read_dac reported.
        EXPECT_EQ(inp(0x3C9), dac[3 * ((c.entry + 1) % 256)]);
    }
    outp(0x3C8, 77);
    EXPECT_EQ(inp(0x3C8), 77u);
    // The same status port reads 0x00 after a read index is set and 0x03 after a write index.
    EXPECT_EQ(inp(0x3C7), 0x03u);  // DAC in write mode
    EXPECT_EQ(inp(0x3C0), 0xFFu);  // nothing behind this port
}

TEST(VgaRetrace, BitRisesAndFallsAndWaitEndsAtItsStart) {
    using clock = std::chrono::steady_clock;
    bool seen_set = false, seen_clear = false;
    const auto deadline = clock::now() + std::chrono::milliseconds(500);
    // Polls for up to 500 ms until the retrace bit has been seen both set and clear.
    while ((!seen_set || !seen_clear) && clock::now() < deadline) {
        const unsigned status = inp(VGA_INPUT_STATUS);
        (status & VGA_RETRACE_BIT ? seen_set : seen_clear) = true;
    }
    EXPECT_TRUE(seen_set);
    EXPECT_TRUE(seen_clear);

    // Wait for the end of a retrace, then for the start of the next, as WAITVBLANK does.
    int starts = 0;
    const auto begin = clock::now();
    // Each pass first waits out any retrace in progress, then waits for the next to begin, so
    // starts counts retrace beginnings rather than samples.
    while (starts < 3 && clock::now() - begin < std::chrono::milliseconds(500)) {
        while (inp(VGA_INPUT_STATUS) & VGA_RETRACE_BIT) {
        }
        while (!(inp(VGA_INPUT_STATUS) & VGA_RETRACE_BIT)) {
        }
        starts++;
    }
    EXPECT_EQ(starts, 3);
    // Three retraces at about 70 Hz take some 30 to 45 ms; far from 0 and far from 500.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - begin).count();
    EXPECT_GE(ms, 20);
    EXPECT_LT(ms, 500);
}

TEST(VgaBios, ModesFontHeightsAndScreenClear) {
    // A nonzero fill makes the mode set's clearing visible.
    std::memset(vga_screen(), 7, VGA_SCREEN_BYTES);
    bios_set_mode(0x13);
    EXPECT_EQ(bios_get_mode(), 0x13);
    EXPECT_EQ(bios_font_height(), 8);
    const uint8_t* screen = vga_screen();
    EXPECT_EQ(std::count(screen, screen + VGA_SCREEN_BYTES, 0), VGA_SCREEN_BYTES) << "mode 13h clears the screen";
    uint8_t dac[768];
    vga_read_dac(dac);
    // The BIOS palette: blue at 1, white at 15, a grey ramp from 16 to 31.
    EXPECT_EQ(std::vector<uint8_t>(dac + 3, dac + 6), (std::vector<uint8_t>{0, 0, 42}));
    EXPECT_EQ(std::vector<uint8_t>(dac + 45, dac + 48), (std::vector<uint8_t>{63, 63, 63}));
    for (int i = 17; i < 32; i++) EXPECT_GT(dac[3 * i], dac[3 * (i - 1)]) << i;

    bios_set_mode(0x03);
    EXPECT_EQ(bios_get_mode(), 0x03);
    EXPECT_EQ(bios_font_height(), 16);
    bios_load_font8();
    EXPECT_EQ(bios_font_height(), 8);
    bios_set_mode(0x03);
    EXPECT_EQ(bios_font_height(), 16) << "a mode set brings the mode's own font back";
}

TEST(VgaPicture, PngShowsScreenThroughDacWithFullRangeColours) {
    bios_set_mode(0x13);
    // Entry: 6-bit values and the 8-bit values a picture must show for them.
    const struct { int entry; uint8_t dac[3]; uint8_t rgb[3]; } colours[] = {
        {0, {0, 0, 0}, {0, 0, 0}},
        {1, {63, 63, 63}, {255, 255, 255}},
        {2, {32, 1, 16}, {130, 4, 65}},
        {255, {21, 42, 62}, {85, 170, 251}},
    };
    for (const auto& c : colours) {
        // The entries are written after bios_set_mode, because the mode set loads its own palette.
        outp(0x3C8, c.entry);
        for (uint8_t v : c.dac) outp(0x3C9, v);
    }
    uint8_t* screen = vga_screen();
    std::memset(screen, 0, VGA_SCREEN_BYTES);
    screen[0] = 1;                           // top left
    screen[319] = 2;                         // top right
    screen[199 * 320] = 255;                 // bottom left
    screen[100 * 320 + 160] = 2;             // middle

    // The process id in the folder name keeps runs that go at the same time from sharing a file.
    const auto dir = std::filesystem::temp_directory_path() / ("vga_png_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "screen.png").string();
    ASSERT_TRUE(vga_write_png(path.c_str()));
    RgbImage image;
    ASSERT_TRUE(read_png(path, &image));
    ASSERT_EQ(image.width, 320);
    ASSERT_EQ(image.height, 200);
    // Pixels are packed three bytes each, row after row, 320 per row.
    auto pixel = [&](int x, int y) {
        const uint8_t* p = &image.rgb[(static_cast<size_t>(y) * 320 + x) * 3];
        return std::vector<uint8_t>(p, p + 3);
    };
    auto rgb_of = [&](int entry) {
        for (const auto& c : colours)
            if (c.entry == entry) return std::vector<uint8_t>(c.rgb, c.rgb + 3);
        return std::vector<uint8_t>{};
    };
    EXPECT_EQ(pixel(0, 0), rgb_of(1));
    EXPECT_EQ(pixel(319, 0), rgb_of(2));
    EXPECT_EQ(pixel(0, 199), rgb_of(255));
    EXPECT_EQ(pixel(160, 100), rgb_of(2));
    // Pixel (1, 0) was never set, so it shows entry 0: black.
    EXPECT_EQ(pixel(1, 0), rgb_of(0));
    // Writing into a folder that does not exist must return false.
    EXPECT_FALSE(vga_write_png((dir / "no_such_folder" / "x.png").string().c_str()));
    std::filesystem::remove_all(dir);
    // Text mode is set again so later tests start from mode 3.
    bios_set_mode(0x03);
}

}  // namespace
