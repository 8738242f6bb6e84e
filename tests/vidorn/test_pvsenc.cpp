// test_pvsenc.cpp -- the pvsenc tool: PNG frames to PVS and back through pvsexport, exactly; its refusals
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tool_run.h"
#include "vidorn/depack.h"
#include "vidorn/vinf.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Rgb = std::array<uint8_t, 3>;

// Components the VGA's 6-bit DAC shows exactly: pvsexport gives them back unchanged.
uint8_t shown(int v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

// Entry 0 black, then `colours` - 1 distinct colours of exact 6-bit levels.
std::vector<Rgb> test_palette(int colours) {
    // Every entry starts black; entries 1 and up are then overwritten, so entry 0 stays black.
    // Each component goes through shown, so each is an exact 6-bit level that pvsexport gives back
    // unchanged. Example: for i = 1 the entry is {shown(1), shown(25), shown(1)} = {4, 101, 4}.
    std::vector<Rgb> p(static_cast<size_t>(colours), Rgb{0, 0, 0});
    for (int i = 1; i < colours; i++) p[static_cast<size_t>(i)] = {shown(i % 64), shown((i * 5 + 20) % 64), shown(i / 4 + 1)};
    return p;
}

// Hashes a coordinate pair with a seed. The uint32_t products wrap modulo 2^32, so the same inputs
// always give the same value, and every generated frame is reproducible from run to run.
uint32_t mix(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// Holds an animation as palette indices: one Bytes of width * height per frame, indexed y * width
// + x. Every frame shares the single palette.
struct Frames {
    int width, height;
    std::vector<Rgb> palette;
    std::vector<Bytes> indices;  // top row first
};

// A world of blobs of colour with grain, seen through a window that moves.
uint8_t world(int x, int y, int colours) {
    // Constant over each block of 6 x 5 pixels, so the picture is made of blobs of one colour.
    const uint32_t coarse = mix(static_cast<uint32_t>(x / 6), static_cast<uint32_t>(y / 5), 1);
    // The comparison gives 0 or 1, true for about one pixel in seven, and this adds the grain on
    // top of the blobs.
    const uint32_t fine = mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 2) % 7 == 0;
    // Reducing modulo colours keeps the index inside the palette that test_palette(colours)
    // builds. With colours = 2, for example, every pixel is 0 or 1.
    return static_cast<uint8_t>((coarse + fine) % static_cast<uint32_t>(colours));
}

// Calls pixel for every frame, row and column, top row first. The palette has `colours` entries,
// so pixel must return indices below `colours`; otherwise as_rgb would read past the palette.
Frames animation(int width, int height, int colours, int count, const std::function<uint8_t(int f, int x, int y)>& pixel) {
    Frames a{width, height, test_palette(colours), {}};
    for (int f = 0; f < count; f++) {
        Bytes frame(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) frame[static_cast<size_t>(y) * width + x] = pixel(f, x, y);
        }
        a.indices.push_back(std::move(frame));
    }
    return a;
}

// --- PNG files

bool write_png(const fs::path& path, int width, int height, int type, const std::vector<Rgb>* palette,
               const Bytes& pixels) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng jumps back here on any error after this point, so the structures are destroyed and
    // the file is closed before reporting failure.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    // Always 8 bits per sample. The type decides how many bytes each pixel takes in `pixels`.
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> colours;
    // Only palette images are given a PLTE chunk. For grey, RGB and RGBA the palette argument is
    // nullptr.
    if (palette) {
        for (const Rgb& c : *palette) colours.push_back({c[0], c[1], c[2]});
        png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    }
    png_write_info(png, info);
    // The row length is derived rather than passed. A 64-pixel row is 64 bytes for palette or
    // grey, 192 for RGB and 256 for RGBA, so `pixels` must hold exactly `height` whole rows.
    const size_t row = pixels.size() / static_cast<size_t>(height);
    for (int y = 0; y < height; y++) png_write_row(png, &pixels[row * static_cast<size_t>(y)]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The result of fclose decides success, so an error that only shows when the file is flushed
    // still counts as a failed write.
    return std::fclose(f) == 0;
}

// Expands frame f through the palette to 3 bytes per pixel, top row first. This is the exact
// picture that the exported frames are compared against.
Bytes as_rgb(const Frames& a, size_t f) {
    Bytes rgb;
    for (const uint8_t v : a.indices[f]) rgb.insert(rgb.end(), a.palette[v].begin(), a.palette[v].end());
    return rgb;
}

// The frames as frame_0001.png, ... in dir: indexed with their palette, or RGB.
std::string write_frames(const Frames& a, const fs::path& dir, bool rgb = false) {
    // Names are numbered from 1 with four digits, so name order is frame order. A failed write is
    // only an EXPECT, so the remaining frames are still written. The folder is returned as a
    // string, ready for pvsenc's arguments.
    fs::create_directories(dir);
    for (size_t f = 0; f < a.indices.size(); f++) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%04zu.png", f + 1);
        const bool ok = rgb ? write_png(dir / name, a.width, a.height, PNG_COLOR_TYPE_RGB, nullptr, as_rgb(a, f))
                            : write_png(dir / name, a.width, a.height, PNG_COLOR_TYPE_PALETTE, &a.palette, a.indices[f]);
        EXPECT_TRUE(ok);
    }
    return dir.string();
}

// --- Running the tools

ToolResult pvsenc(const std::string& args, const fs::path& dir) { return run_tool(PVSENC_BIN, args, dir); }

// Every frame as pvsexport --rgb gives it: 320 x 200 RGB, the picture at the bottom left
// (the frame buffer is shown upright from its row 0 at the bottom of the screen).
std::vector<Bytes> exported(const fs::path& pvs, int width, int height, const fs::path& dir) {
    // pvsexport writes every frame to out.rgb in dir. The file is overwritten on each call, so
    // only the latest export can be read back.
    const ToolResult r = run_tool(PVSEXPORT_BIN, pvs.string() + " --rgb " + (dir / "out.rgb").string(), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes all = slurp(dir / "out.rgb");
    std::vector<Bytes> frames;
    // Each exported frame is the full screen, 320 * 200 * 3 = 192000 bytes, whatever the picture
    // size.
    const size_t frame_bytes = 320 * 200 * 3;
    // Only whole frames are taken, so a short tail in out.rgb is dropped rather than read past.
    for (size_t at = 0; at + frame_bytes <= all.size(); at += frame_bytes) {
        Bytes picture;
        for (int y = 0; y < height; y++) {
            // Picture row y sits at screen row 200 - height + y, starting from its left column.
            // For height 40, picture row 0 is screen row 160.
            const size_t row = at + (static_cast<size_t>(200 - height + y) * 320) * 3;
            picture.insert(picture.end(), all.begin() + static_cast<long>(row), all.begin() + static_cast<long>(row + 3 * width));
        }
        frames.push_back(std::move(picture));
    }
    return frames;
}

// The frames as the reader serves them in batches from the open file, against the
// frames played from memory.
void expect_streamed_same(const fs::path& pvs) {
    // Decodes the file twice: first from memory, keeping every frame, then from the file path. The
    // decoder calls take no handle, so the memory decode is cleaned up before the file decode
    // begins.
    Bytes image = slurp(pvs);
    std::vector<Bytes> from_memory;
    ASSERT_EQ(1, InitMemDecompressor(image.data(), static_cast<uint32_t>(image.size())));
    Bytes screen(SCREEN_IMAGE_BYTES);
    do {
        GetFrameToBuffer(screen.data());
        // screen is reused as the decode buffer, so each frame is stored as a copy of it.
        from_memory.push_back(screen);
    } while (DecompressFrame() == 1);
    CleanUpDecompressor();
    ASSERT_EQ(1, InitDecompressor(pvs.c_str()));
    size_t f = 0;
    do {
        GetFrameToBuffer(screen.data());
        // Stops before indexing past the stored frames if the file yields more frames than memory
        // did.
        ASSERT_LT(f, from_memory.size());
        EXPECT_TRUE(screen == from_memory[f]) << "streamed frame " << f + 1;
        f++;
    } while (DecompressFrame() == 1);
    CleanUpDecompressor();
    // Together with the check inside the loop, this proves both decodes yield the same number of
    // frames.
    EXPECT_EQ(f, from_memory.size());
}

// A figure of pvsenc's summary, such as "shifted frames" or "move X".
long figure(const std::string& summary, const std::string& name) {
    // Finds the first " name" and parses the word just before it as a number. For "... 12 shifted
    // frames ...", start is the space before "12", so the result is 12. It returns -1 when the
    // name is absent, and std::stol throws if that word is not a number.
    const size_t at = summary.find(" " + name);
    if (at == std::string::npos) return -1;
    const size_t start = summary.rfind(' ', at - 1);
    return std::stol(summary.substr(start + 1, at - start - 1));
}

// One animation of the round-trip test. Its figure is looked up in pvsenc's summary and must be
// positive for both cell sizes.
struct RoundTrip {
    const char* name;
    Frames frames;
    const char* figure;  // a figure of the summary that the animation must exercise
};

// Each case is built so that pvsenc must use the coding named by its figure. Most cases share the
// w256 background, so only the moving part changes between frames.
std::vector<RoundTrip> round_trips() {
    auto w256 = [](int x, int y) { return world(x, y, 256); };
    std::vector<RoundTrip> t;
    // Identical frames, expected to be coded as "same".
    t.push_back({"still frames", animation(320, 200, 256, 4, [&](int, int x, int y) { return w256(x, y); }), "same"});
    // Frame f shows the world shifted by f pixels, so the content moves one pixel left per frame.
    t.push_back({"pan of 1 pixel", animation(320, 200, 256, 5, [&](int f, int x, int y) { return w256(x + f, y); }),
                 "shifted frames"});
    // The content moves 8 pixels right and one row up per frame.
    t.push_back({"pan of 8 pixels", animation(320, 200, 256, 5, [&](int f, int x, int y) { return w256(x - 8 * f, y + f); }),
                 "shifted frames"});
    // A 40 x 30 object, cut from a far part of the world (x + 1000), starts at (40, 60) and moves
    // 5 right and 3 down per frame over the still background.
    t.push_back({"moving object", animation(320, 200, 256, 5, [&](int f, int x, int y) {
                     const int ox = x - (40 + 5 * f), oy = y - (60 + 3 * f);
                     return (ox >= 0 && ox < 40 && oy >= 0 && oy < 30) ? world(ox + 1000, oy, 256) : w256(x, y);
                 }),
                 "move B"});
    // The same idea with a 48 x 32 object and larger steps of 23 right and 11 down per frame.
    t.push_back({"moving object, far", animation(320, 200, 256, 4, [&](int f, int x, int y) {
                     const int ox = x - (20 + 23 * f), oy = y - (40 + 11 * f);
                     return (ox >= 0 && ox < 48 && oy >= 0 && oy < 32) ? world(ox + 1000, oy, 256) : w256(x, y);
                 }),
                 "move C"});
    // Only rows 100 and below change: their content moves down 3 rows per frame. Columns are taken
    // in steps of 5 pixels (x / 5 * 5). The top half stays still.
    t.push_back({"scroll down by 3", animation(320, 200, 256, 5, [&](int f, int x, int y) {
                     return y >= 100 ? world(x / 5 * 5, y - 3 * f, 256) : w256(x, y);
                 }),
                 "move Y"});
    // Fresh noise every frame, seeded by f. The indices are 0 or 1, matching the palette of 2
    // colours.
    t.push_back({"noise of 2 colours", animation(320, 200, 2, 4, [](int f, int x, int y) {
                     return static_cast<uint8_t>(mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(f)) & 1);
                 }),
                 "two-colour"});
    // A 40 x 30 patch at (100, 50) gets new noise over all 256 indices every frame; the rest of
    // the picture is still.
    t.push_back({"noise of 256 colours in a patch", animation(320, 200, 256, 4, [&](int f, int x, int y) {
                     const bool patch = x >= 100 && x < 140 && y >= 50 && y < 80;
                     return patch ? static_cast<uint8_t>(mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(f)))
                                  : w256(x, y);
                 }),
                 "error pixels"});
    // The noise in the 64 x 64 patch is constant over blocks of 2 x 2 pixels, since mix takes x /
    // 2 and y / 2.
    t.push_back({"blocks of 2 x 2 pixels", animation(320, 200, 256, 3, [&](int f, int x, int y) {
                     const bool patch = x >= 64 && x < 128 && y >= 64 && y < 128;
                     return patch ? static_cast<uint8_t>(mix(static_cast<uint32_t>(x / 2), static_cast<uint32_t>(y / 2), static_cast<uint32_t>(f)))
                                  : w256(x, y);
                 }),
                 "blob pixels"});
    // Uses the 2-colour world, panning 2 pixels per frame.
    t.push_back({"palette of 2 colours, pan", animation(320, 200, 2, 4, [](int f, int x, int y) { return world(x + 2 * f, y, 2); }),
                 "shifted frames"});
    // Columns 8 pixels wide where (x / 8 + f) % 5 == 0 hold a checker of indices 3 and 9. All
    // other pixels get one index per band of 8 rows, from 1 to 15. Both patterns move with f.
    t.push_back({"fills and two colours", animation(320, 200, 16, 4, [](int f, int x, int y) {
                     return static_cast<uint8_t>(((x / 8 + f) % 5 == 0) ? ((x + y) % 2 ? 3 : 9) : 1 + (y / 8 + f) % 15);
                 }),
                 "fill"});
    // A frame smaller than the screen, 96 x 40, panning 3 pixels left and one row down per frame.
    t.push_back({"smaller frames, 96 x 40", animation(96, 40, 256, 5, [&](int f, int x, int y) { return w256(x + 3 * f, y - f); }),
                 "same"});
    // 200 x 123 pixels with 64 colours. A 20 x 23 block of the single index 2 + f sits in rows 100
    // to 122 and moves 4 pixels right per frame.
    t.push_back({"smaller frames, 200 x 123", animation(200, 123, 64, 4, [&](int f, int x, int y) {
                     const int ox = x - 10 - 4 * f, oy = y - 100;
                     return (ox >= 0 && ox < 20 && oy >= 0 && oy < 23) ? static_cast<uint8_t>(2 + f) : world(x, y, 64);
                 }),
                 "same"});
    return t;
}

// For each case the frames are written once, then encoded with 8 x 8 and with 4 x 4 cells. The
// export must equal the input exactly, and the streamed decode must equal the decode from memory.
TEST(PvsEnc, RoundTripsThroughPvsexportExactly) {
    Scratch s("pvsenc_round_trip");
    for (const RoundTrip& t : round_trips()) {
        const std::string frames = write_frames(t.frames, s.dir / "frames");
        for (const char* cells : {"8", "4"}) {
            SCOPED_TRACE(std::string(t.name) + ", " + cells + " x " + cells + " cells");
            const fs::path pvs = s.dir / "out.pvs";
            // Arguments are the options, then the output path, then the folder of frames. out.pvs
            // is overwritten on each run.
            const ToolResult r = pvsenc(std::string("--cells ") + cells + " " + pvs.string() + " " + frames, s.dir);
            ASSERT_EQ(r.status, 0) << r.err;
            // figure returns -1 when the name is missing, so this fails both when the figure is
            // missing and when it is zero.
            EXPECT_GT(figure(r.out, t.figure), 0) << r.out;
            const std::vector<Bytes> got = exported(pvs, t.frames.width, t.frames.height, s.dir);
            ASSERT_EQ(got.size(), t.frames.indices.size());
            // Exact equality can hold because test_palette uses only levels that the 6-bit DAC
            // shows unchanged.
            for (size_t f = 0; f < got.size(); f++) EXPECT_TRUE(got[f] == as_rgb(t.frames, f)) << "frame " << f + 1;
            expect_streamed_same(pvs);
        }
        // The folder is cleared between cases. Otherwise a 4-frame case written after a 5-frame
        // one would still find the old frame_0005.png.
        fs::remove_all(s.dir / "frames");
    }
}

// RGB frames of few colours keep them; of many, they go through the quantizer to one
// palette, and pvsexport gives back exactly those quantized frames: encoding its output
// again changes nothing.
TEST(PvsEnc, RgbFramesThroughTheQuantizer) {
    Scratch s("pvsenc_rgb");
    // Only 200 colours, within one palette of 256, so the RGB frames should come back exactly.
    const Frames few = animation(160, 100, 200, 4, [](int f, int x, int y) { return world(x + f, y, 200); });
    const std::string few_dir = write_frames(few, s.dir / "few", true);
    ToolResult r = pvsenc((s.dir / "few.pvs").string() + " " + few_dir, s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Bytes> got = exported(s.dir / "few.pvs", 160, 100, s.dir);
    ASSERT_EQ(got.size(), 4u);
    for (size_t f = 0; f < 4; f++) EXPECT_TRUE(got[f] == as_rgb(few, f)) << "frame " << f + 1;

    // A smooth gradient of thousands of colours that moves.
    Frames many{160, 100, {}, {}};
    // R = x + 2f, G = 2y, B = (x + y) / 2. At most x + 2f = 165, so every component fits in a
    // byte. many.indices holds these RGB bytes directly and its palette is empty, so as_rgb must
    // never be used on it.
    for (int f = 0; f < 4; f++) {
        Bytes rgb;
        for (int y = 0; y < 100; y++) {
            for (int x = 0; x < 160; x++) rgb.insert(rgb.end(), {uint8_t(x + 2 * f), uint8_t(y * 2), uint8_t((x + y) / 2)});
        }
        char name[32];
        std::snprintf(name, sizeof name, "frame_%04d.png", f + 1);
        fs::create_directories(s.dir / "many");
        ASSERT_TRUE(write_png(s.dir / "many" / name, 160, 100, PNG_COLOR_TYPE_RGB, nullptr, rgb));
        many.indices.push_back(rgb);
    }
    // The second pass adds --dither. Its trailing space separates the option from the output path.
    for (const char* dither : {"", "--dither "}) {
        SCOPED_TRACE(dither);
        r = pvsenc(std::string(dither) + (s.dir / "many.pvs").string() + " " + (s.dir / "many").string(), s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Bytes> first = exported(s.dir / "many.pvs", 160, 100, s.dir);
        ASSERT_EQ(first.size(), 4u);
        // The sum of absolute differences over every component of all four frames.
        long error = 0;
        for (size_t f = 0; f < 4; f++) {
            for (size_t i = 0; i < first[f].size(); i++) error += std::abs(first[f][i] - many.indices[f][i]);
        }
        // The mean difference per component, over 4 * 160 * 100 * 3 = 192000 components, must stay
        // below 4 out of 255.
        EXPECT_LT(static_cast<double>(error) / (4.0 * 160 * 100 * 3), 4.0);  // close to the input
        // The quantized frames, as RGB PNGs, again: now exact.
        fs::create_directories(s.dir / "again");
        for (size_t f = 0; f < 4; f++) {
            ASSERT_TRUE(write_png(s.dir / "again" / ("f" + std::to_string(f) + ".png"), 160, 100, PNG_COLOR_TYPE_RGB, nullptr, first[f]));
        }
        r = pvsenc((s.dir / "again.pvs").string() + " " + (s.dir / "again").string(), s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        // The exported frames use at most one palette of exact 6-bit levels, so encoding them
        // again must give back identical frames.
        EXPECT_TRUE(exported(s.dir / "again.pvs", 160, 100, s.dir) == first);
    }
}

// Grey frames become their grey colours; transparent pixels of RGBA frames show black.
TEST(PvsEnc, GreyAndAlphaFrames) {
    Scratch s("pvsenc_grey");
    // grey holds one byte per pixel; rgba holds four. want_grey and want_rgba are the 3-byte
    // pictures that pvsexport should give back.
    Bytes grey(64 * 32), rgba, want_grey, want_rgba;
    for (int i = 0; i < 64 * 32; i++) {
        // A diagonal ramp of exact 6-bit levels: pixel i has level (column + row) % 64.
        const uint8_t v = shown((i % 64 + i / 64) % 64);
        grey[static_cast<size_t>(i)] = v;
        want_grey.insert(want_grey.end(), {v, v, v});
        // Pixels come in runs of 8, and every third run is fully transparent.
        const bool clear = (i / 8) % 3 == 0;
        // Red takes 8 levels, green one and blue 8, so this frame holds at most 64 colours besides
        // black. With the 64 greys, the two frames fit one palette of 256.
        const Bytes colour{shown(i % 8 * 8), shown(20), shown(i / 64 % 8 * 8)};  // 64 colours with the greys
        rgba.insert(rgba.end(), colour.begin(), colour.end());
        // Alpha is only 0 or 255, so a pixel is either shown in its colour or expected as black.
        rgba.push_back(clear ? 0 : 255);
        const Bytes shown_colour = clear ? Bytes{0, 0, 0} : colour;
        want_rgba.insert(want_rgba.end(), shown_colour.begin(), shown_colour.end());
    }
    ASSERT_TRUE(write_png(s.dir / "a.png", 64, 32, PNG_COLOR_TYPE_GRAY, nullptr, grey));
    ASSERT_TRUE(write_png(s.dir / "b.png", 64, 32, PNG_COLOR_TYPE_RGB_ALPHA, nullptr, rgba));
    // Two files are passed instead of a folder, and the frames are expected in argument order.
    const ToolResult r = pvsenc((s.dir / "a.pvs").string() + " " + (s.dir / "a.png").string() + " " + (s.dir / "b.png").string(), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Bytes> got = exported(s.dir / "a.pvs", 64, 32, s.dir);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == want_grey);
    EXPECT_TRUE(got[1] == want_rgba);
}

// Indexed frames whose entry 0 is not black: its colour moves to a free entry, since
// vidorn shows entry 0 black.
TEST(PvsEnc, PaletteEntryZeroKeptForBlack) {
    Scratch s("pvsenc_entry0");
    Frames a = animation(64, 32, 8, 2, [](int f, int x, int y) { return static_cast<uint8_t>((x / 8 + y / 8 + f) % 8); });
    // Entry 0 becomes {255, 130, 0}. The frames use index 0, so the export still showing this
    // colour proves that the encoder remapped it.
    a.palette[0] = {shown(63), shown(32), 0};
    const std::string dir = write_frames(a, s.dir / "frames");
    const ToolResult r = pvsenc((s.dir / "a.pvs").string() + " " + dir, s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Bytes> got = exported(s.dir / "a.pvs", 64, 32, s.dir);
    ASSERT_EQ(got.size(), 2u);
    for (size_t f = 0; f < 2; f++) EXPECT_TRUE(got[f] == as_rgb(a, f)) << "frame " << f + 1;
}

// Frames that no delta record within the limit can give become key frames; the last
// frame cannot be one, and is refused naming it.
TEST(PvsEnc, FramesBeyondTheRecordLimitBecomeKeyFrames) {
    Scratch s("pvsenc_keys");
    // Frame index 3 reuses seed 2, so frame 4 repeats frame 3 while frames 1 to 3 are each new
    // noise.
    auto noise = [](int f, int x, int y) {
        return static_cast<uint8_t>(mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(f == 3 ? 2 : f)));
    };
    const Frames a = animation(320, 200, 256, 4, noise);  // 1, 2 and 3 noise; 4 is 3 again
    const std::string dir = write_frames(a, s.dir / "frames");
    ToolResult r = pvsenc((s.dir / "a.pvs").string() + " " + dir, s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 key frames"), std::string::npos) << r.out;
    const std::vector<Bytes> got = exported(s.dir / "a.pvs", 320, 200, s.dir);
    ASSERT_EQ(got.size(), 4u);
    for (size_t f = 0; f < 4; f++) EXPECT_TRUE(got[f] == as_rgb(a, f)) << "frame " << f + 1;
    expect_streamed_same(s.dir / "a.pvs");

    // Without frame 4, the noise frame 3 is last. Its delta is over the limit and the last frame
    // cannot be a key frame, so encoding is refused.
    fs::remove(dir + "/frame_0004.png");
    r = pvsenc((s.dir / "b.pvs").string() + " " + dir, s.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame 3: its delta record needs"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the last frame cannot be a key frame"), std::string::npos) << r.err;
    // A refusal must leave no output file.
    EXPECT_FALSE(fs::exists(s.dir / "b.pvs"));

    // A smaller limit makes more key frames.
    const Frames pan = animation(320, 200, 256, 3, [](int f, int x, int y) { return world(x + f, y, 256); });
    const std::string pan_dir = write_frames(pan, s.dir / "pan");
    // With a 200-byte limit, the 3-frame pan cannot be encoded, so status 1 is expected along with
    // a message naming the limit.
    r = pvsenc("--max-record 200 " + (s.dir / "c.pvs").string() + " " + pan_dir, s.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("more than the limit of 200"), std::string::npos) << r.err;
}

// Each frame is written alone as frame_0001.png in its own folder, then renamed into `frames` in
// the order c, a, b. The export must come back in name order a, b, c. shot_c.PNG checks that an
// upper-case extension is still taken, and notes.txt must be skipped.
TEST(PvsEnc, FolderFramesInNameOrder) {
    Scratch s("pvsenc_folder");
    const Frames a = animation(64, 40, 16, 3, [](int f, int x, int y) { return static_cast<uint8_t>(1 + (x / 4 + y / 4 + 5 * f) % 15); });
    // One single-frame animation per frame, all sharing a's palette.
    const Frames one{64, 40, a.palette, {a.indices[0]}}, two{64, 40, a.palette, {a.indices[1]}}, three{64, 40, a.palette, {a.indices[2]}};
    // Written in another order, and beside a file that is not a frame.
    write_frames(three, s.dir / "c");
    write_frames(one, s.dir / "a");
    write_frames(two, s.dir / "b");
    fs::create_directories(s.dir / "frames");
    fs::rename(s.dir / "c" / "frame_0001.png", s.dir / "frames" / "shot_c.PNG");
    fs::rename(s.dir / "a" / "frame_0001.png", s.dir / "frames" / "shot_a.png");
    fs::rename(s.dir / "b" / "frame_0001.png", s.dir / "frames" / "shot_b.png");
    FILE* f = std::fopen((s.dir / "frames" / "notes.txt").c_str(), "w");
    std::fputs("not a frame\n", f);
    std::fclose(f);
    const ToolResult r = pvsenc((s.dir / "a.pvs").string() + " " + (s.dir / "frames").string(), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Bytes> got = exported(s.dir / "a.pvs", 64, 40, s.dir);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_TRUE(got[i] == as_rgb(a, i)) << "frame " << i + 1;
}

// Refusals: status 1, a message naming what is wrong, and no file at the output or
// beside it (an existing output stays as it was).
TEST(PvsEnc, ClearErrorsAndNoPartialFile) {
    Scratch s("pvsenc_errors");
    // Writes a single frame of 4 colours and moves it to dir/name. tmp is reused, since each call
    // leaves it empty again.
    auto frame_of = [&](const char* name, int width, int height) {
        const Frames a = animation(width, height, 4, 1, [](int, int x, int y) { return static_cast<uint8_t>((x + y) % 4); });
        write_frames(a, s.dir / "tmp");
        fs::rename(s.dir / "tmp" / "frame_0001.png", s.dir / name);
        return (s.dir / name).string();
    };
    const std::string ok = frame_of("ok.png", 64, 40), ok2 = frame_of("ok2.png", 64, 40);
    // 328 is a multiple of 8, so only the 320 limit can refuse it. 60 is a multiple of 4 but not
    // of 8, so 4 x 4 cells are offered.
    const std::string other = frame_of("other.png", 64, 48), wide = frame_of("wide.png", 328, 40),
                      tall = frame_of("tall.png", 64, 201), odd = frame_of("odd.png", 60, 40);
    const fs::path text = s.dir / "text.png";
    FILE* f = std::fopen(text.c_str(), "w");
    std::fputs("this is not a picture\n", f);
    std::fclose(f);
    fs::create_directories(s.dir / "empty");
    struct Case {
        const char* name;
        std::string args;
        const char* message;
    };
    const std::string missing = (s.dir / "missing.png").string();
    // Each args holds everything after the output path. The missing-file message ends with the
    // system's text for that error.
    const Case cases[] = {
        {"missing file", ok + " " + missing, "missing.png: cannot read: No such file or directory"},
        {"not a PNG", ok + " " + text.string(), "text.png: not a PNG file"},
        {"mixed sizes", ok + " " + other, "other.png: frame of 64 x 48 pixels; the first frame"},
        {"wider than 320", wide, "wide.png: frame of 328 x 40 pixels: PVS frames are at most 320 x 200"},
        {"taller than 200", ok + " " + tall, "tall.png: frame of 64 x 201 pixels: PVS frames are at most 320 x 200"},
        {"width not a multiple of 8", odd + " " + odd, "a multiple of the cell size (8); 4 x 4 cells would do"},
        {"empty folder", (s.dir / "empty").string(), "no PNG frames in the folder"},
        {"bad cell size", "--cells 16 " + ok, "--cells takes 8 or 4"},
        {"bad record limit", "--max-record 20000 " + ok, "--max-record takes 64 to 16384 bytes"},
        {"unknown option", "--fast " + ok, "unknown option --fast"},
    };
    // Each case starts from an empty out folder and must leave it empty. It is then run again over
    // an existing "old" file, which must keep its contents and be the only entry in the folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = s.dir / "out" / "anim.pvs";
        fs::remove_all(s.dir / "out");
        fs::create_directories(s.dir / "out");
        ToolResult r = pvsenc(out.string() + " " + c.args, s.dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(s.dir / "out"));
        // An animation already there is left as it was.
        FILE* old = std::fopen(out.c_str(), "w");
        std::fputs("old", old);
        std::fclose(old);
        r = pvsenc(out.string() + " " + c.args, s.dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(out), (Bytes{'o', 'l', 'd'}));
        // Counts the entries in the folder, so a temporary file left beside the output would also
        // fail.
        EXPECT_EQ(std::distance(fs::directory_iterator(s.dir / "out"), fs::directory_iterator{}), 1);
    }
    // The one that works, for contrast; --help and no arguments.
    ToolResult r = pvsenc((s.dir / "fine.pvs").string() + " " + ok + " " + ok2, s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 frames of 64 x 40"), std::string::npos) << r.out;
    r = pvsenc("--help", s.dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: pvsenc"), std::string::npos);
    // With no arguments, usage goes to standard error with status 1; --help prints it to standard
    // output with status 0.
    r = pvsenc("", s.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage: pvsenc"), std::string::npos);
}

}  // namespace
