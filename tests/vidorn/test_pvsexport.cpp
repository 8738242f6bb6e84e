// test_pvsexport.cpp -- the pvsexport tool: raw RGB and PNG frames, colours, messages on bad files
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "png_read.h"
#include "pvs_writer.h"
#include "tool_run.h"
#include "vidorn/vinf.h"

namespace {

namespace fs = std::filesystem;
using pvs::Bytes;

using Result = ToolResult;

// Runs pvsexport with args in dir and returns its status, output and error text.
Result run(const std::string& args, const fs::path& dir) { return run_tool(PVSEXPORT_BIN, args, dir); }

// The frames as vidorn would show them, computed here from the decoder and the colour
// table: entry 0 black, 8-bit colour c shown as 6-bit c >> 2, widened as (v << 2) | (v >> 4).
std::vector<Bytes> expected_rgb(const Bytes& file) {
    // Builds each expected frame from the in-process decoder and WinCTAB. The table is read only
    // after InitMemDecompressor has opened this file.
    std::vector<Bytes> frames;
    EXPECT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    uint8_t colours[256][3];
    for (int i = 0; i < 256; i++) {
        const uint8_t c[3] = {WinCTAB[i].rgbRed, WinCTAB[i].rgbGreen, WinCTAB[i].rgbBlue};
        for (int k = 0; k < 3; k++) {
            // Entry 0 is forced to black. Example: c = 200 gives v = 50, shown as (200 | 3) = 203.
            const uint8_t v = i == 0 ? 0 : c[k] >> 2;
            colours[i][k] = static_cast<uint8_t>((v << 2) | (v >> 4));
        }
    }
    std::vector<uint8_t> image(SCREEN_IMAGE_BYTES);
    do {
        GetFrameToBuffer(image.data());
        Bytes rgb;
        // Every byte of the 320 x 200 screen is mapped, including the area outside the picture.
        for (uint8_t p : image) rgb.insert(rgb.end(), colours[p], colours[p] + 3);
        frames.push_back(rgb);
    } while (DecompressFrame() == 1);
    CleanUpDecompressor();
    return frames;
}

TEST(PvsExport, RawFramesToFileAndStandardOutput) {
    Scratch s("pvsexport_test");
    const Bytes file = pvs::synthetic_animation(3, 6, 11);
    ASSERT_TRUE(pvs::write_file((s.dir / "a.pvs").string(), file));
    const auto want = expected_rgb(file);
    ASSERT_EQ(want.size(), 6u);
    Bytes all;
    for (const Bytes& f : want) all.insert(all.end(), f.begin(), f.end());

    const Result to_file = run((s.dir / "a.pvs").string() + " --rgb " + (s.dir / "out.rgb").string(), s.dir);
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    const Bytes got = slurp(s.dir / "out.rgb");
    // Six whole screens of 320 * 200 * 3 bytes each, written back to back.
    EXPECT_EQ(got.size(), 6u * 320 * 200 * 3);
    EXPECT_TRUE(got == all);

    // "-" sends the frames to standard output, which must hold the same bytes as the file.
    const Result to_stdout = run((s.dir / "a.pvs").string() + " --rgb -", s.dir);
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_TRUE(Bytes(to_stdout.out.begin(), to_stdout.out.end()) == all);
}

TEST(PvsExport, PngFramesNumberedFromOne) {
    Scratch s("pvsexport_test");
    const Bytes file = pvs::synthetic_animation(2, 4, 12);
    ASSERT_TRUE(pvs::write_file((s.dir / "b.pvs").string(), file));
    const auto want = expected_rgb(file);
    const Result r = run((s.dir / "b.pvs").string() + " --png " + (s.dir / "frames").string(), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 1; i <= 4; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%04d.png", i);
        RgbImage image;
        ASSERT_TRUE(read_png((s.dir / "frames" / name).string(), &image)) << name;
        EXPECT_EQ(image.width, 320);
        EXPECT_EQ(image.height, 200);
        EXPECT_TRUE(image.rgb == want[i - 1]) << name;
    }
    // The files are numbered from 1, so four frames must stop at frame_0004.png.
    EXPECT_FALSE(fs::exists(s.dir / "frames" / "frame_0005.png"));
}

TEST(PvsExport, ClearMessagesOnFilesItCannotRead) {
    Scratch s("pvsexport_test");
    pvs::KeyFrame wide;
    wide.width = 321;
    wide.height = 2;
    // 324 bytes per row, 321 rounded up to a multiple of four.
    wide.bits = Bytes(324 * 2, 1);
    pvs::File wide_file;
    wide_file.first_key = pvs::key_record(wide);

    pvs::KeyFrame key;
    key.width = 8;
    key.height = 8;
    key.bits = Bytes(64, 1);
    pvs::FrameDesc nine;
    // Nine code lengths; symbol(8) selects the ninth. The key record is frame 1, so decoding fails
    // at frame 2.
    nine.code_len = {4, 4, 4, 4, 4, 4, 4, 4, 1};
    pvs::File bad_cell;
    bad_cell.first_key = pvs::key_record(key);
    bad_cell.frames = {{pvs::FrameWriter(nine).symbol(8).finish()}};

    struct Case {
        const char* name;
        Bytes bytes;
        const char* args;
        int status;
        const char* message;
    };
    // The missing-file case has args of nullptr, so no input is written, while the command still
    // uses --rgb.
    const Case cases[] = {
        {"missing file", {}, nullptr, 1, "cannot read"},
        {"header length 10", {10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "--rgb", 1, "not a PVS animation: header block length"},
        {"picture wider than 320", pvs::build(wide_file), "--rgb", 1, "check \"InfoHeader.biWidth <= 320\" failed"},
        {"cell type 8", pvs::build(bad_cell), "--rgb", 1, "frame 2 cannot be decoded: check \"0\" failed"},
        {"unknown option", pvs::build(bad_cell), "--gif", 2, "usage: pvsexport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = s.dir / "in.pvs";
        // The input from the previous case is removed, so the missing-file case finds nothing.
        fs::remove(input);
        if (c.args) {
            ASSERT_TRUE(pvs::write_file(input.string(), c.bytes));
        }
        const Result r = run(input.string() + " " + (c.args ? c.args : "--rgb") + " " + (s.dir / "o.rgb").string(), s.dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
