// test_vinf.cpp -- the PVS reader: header block, key frame, both frame store modes, frame delivery
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/vga.h"
#include "pvs_writer.h"
#include "vidorn/depack.h"
#include "vidorn/support.h"
#include "vidorn/vinf.h"

namespace {

using pvs::Bytes;
using Buffer = std::vector<uint8_t>;

// A picture in buffer order whose pixels differ with position and with `seed`.
Bytes picture(int width, int height, int seed) {
    // Fills width x height bytes row by row, each pixel (x * 3 + y * 5 + seed) cut to a byte; for
    // example x = 5, y = 3, seed 0 gives 30, and seed 100 gives 130, the values the tests below
    // check.
    Bytes p(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) p[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(x * 3 + y * 5 + seed);
    }
    return p;
}

// Builds an uncompressed key frame of the given size over the test palette, whose bits come from
// picture() with the same seed, so a test can predict any pixel from its position and the seed.
pvs::KeyFrame raw_key(int width, int height, int seed) {
    pvs::KeyFrame k;
    k.width = width;
    k.height = height;
    k.colours = pvs::test_palette();
    k.bits = pvs::raw_bits(width, height, picture(width, height, seed));
    return k;
}

// A coded frame for a width x height picture with every cell CELL_SAME, padded to `length`.
Bytes same_frame(int width, int height, int cell_log2, size_t length = 0) {
    // The other fields of the frame description keep their defaults; only the cell size (1 <<
    // cell_log2 pixels square) is set.
    pvs::FrameDesc desc;
    desc.cell_log2 = cell_log2;
    pvs::FrameWriter w(desc);
    const int size = 1 << cell_log2;
    // Cell count is whole columns times rounded-up rows: 16 x 8 with cell_log2 2 gives 4 x 2 = 8
    // cells; a width that is not a multiple of the cell size loses its last partial column, so
    // callers pass widths already rounded up.
    for (int i = 0; i < (width / size) * ((height + size - 1) / size); i++) w.same();
    Bytes b = w.finish();
    // Padding only grows the record; with the default length 0, or any length not above the coded
    // size, the record stays as coded, so tests can give a delta record an exact byte count.
    if (length > b.size()) b.resize(length, 0);
    return b;
}

// Each cell filled with `colour`.
Bytes fill_frame(int width, int height, int cell_log2, uint8_t colour) {
    pvs::FrameDesc desc;
    desc.cell_log2 = cell_log2;
    pvs::FrameWriter w(desc);
    const int size = 1 << cell_log2;
    for (int i = 0; i < (width / size) * ((height + size - 1) / size); i++) w.fill(colour);
    return w.finish();
}

// Rows are always 320 bytes apart, whatever the picture width, because the reader's frame buffers
// keep the 320-byte screen stride.
uint8_t pixel(const uint8_t* buffer, int x, int y) { return buffer[y * 320 + x]; }

std::string temp_file(const Bytes& bytes) {
    // The process id plus a counter that only grows keeps every temporary name distinct within one
    // run and between test processes running at once.
    static int counter = 0;
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("pvs_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".pvs"))
                                 .string();
    // EXPECT rather than ASSERT because the function returns a value; a failed write is recorded
    // and the later open then fails visibly.
    EXPECT_TRUE(pvs::write_file(path, bytes));
    return path;
}

// Every frame the animation delivers: the key frame, then one per DecompressFrame of 1.
std::vector<Buffer> frames_of_open_animation(int limit = 1000) {
    // Copies the whole frame buffer each time, so later decoding into the same buffers cannot
    // change frames already collected.
    std::vector<Buffer> frames;
    frames.emplace_back(ActiveBuffer, ActiveBuffer + FRAME_BUFFER_BYTES);
    // Stops on the first result other than 1, or at the limit, which guards against a reader that
    // never reports the end.
    while (static_cast<int>(frames.size()) < limit && DecompressFrame() == 1) {
        frames.emplace_back(ActiveBuffer, ActiveBuffer + FRAME_BUFFER_BYTES);
    }
    return frames;
}

std::vector<Buffer> memory_frames(const Bytes& file) {
    // The file bytes are read in place, so `file` must outlive the decoding done by
    // frames_of_open_animation.
    EXPECT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    auto frames = frames_of_open_animation();
    CleanUpDecompressor();
    return frames;
}

std::vector<Buffer> streamed_frames(const Bytes& file) {
    // The same bytes written to disk and read through the streamed path, so the result can be
    // compared frame for frame with memory_frames.
    const std::string path = temp_file(file);
    EXPECT_EQ(1, InitDecompressor(path.c_str()));
    auto frames = frames_of_open_animation();
    CleanUpDecompressor();
    std::filesystem::remove(path);
    return frames;
}

class Reader : public testing::Test {
protected:
    // The decompressor keeps its state in globals; closing it after every test means an ASSERT
    // that leaves a test early cannot leave an open animation behind for the next one.
    void TearDown() override { CleanUpDecompressor(); }
};

// ---------------------------------------------------------------------------------------
// Header words 2 .. 5 = 500, 0, 300, 200: a key frame at frame 3.
TEST_F(Reader, HeaderBlockWithTwoKeys) {
    // Five frames: the first key, a 500-byte same-cells delta, a second key, a fill delta padded
    // to 300 bytes and a 200-byte same-cells delta.
    pvs::File f;
    f.first_key = pvs::key_record(raw_key(16, 8, 0));
    const Bytes key2 = pvs::key_record(raw_key(16, 8, 100));
    f.frames = {{same_frame(16, 8, 2, 500)}, {key2, true}, {fill_frame(16, 8, 2, 77), false}, {same_frame(16, 8, 2, 200)}};
    f.frames[2].bytes.resize(300, 0);
    const Bytes file = pvs::build(f);
    // The first two bytes, low byte first, give the header length; with these five frames it is
    // 24.
    ASSERT_EQ(file[0] | (file[1] << 8), 24);

    ASSERT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    // Three of the five frames are delta records, the 500, 300 and 200 byte ones.
    EXPECT_EQ(NumFrames, 5);
    EXPECT_EQ(NumKeys, 2);
    EXPECT_EQ(NumVecs, 3);
    const uint32_t key1 = static_cast<uint32_t>(f.first_key.size());
    // Key record lengths are stored as two 16-bit halves, low then high, in consecutive Sizes
    // slots.
    EXPECT_EQ(Sizes[6] | (Sizes[7] << 16), key1);
    EXPECT_EQ(Sizes[8] | (Sizes[9] << 16), key2.size());
    // The first key sits right after the 24-byte header and is frame 1.
    EXPECT_EQ(FposKey[1], 24u);
    EXPECT_EQ(PosKey[1], 1);
    // The second key starts after the header, the first key record and the 500-byte delta, and is
    // frame 3.
    EXPECT_EQ(FposKey[2], 24 + key1 + 500);
    EXPECT_EQ(PosKey[2], 3);
    EXPECT_EQ(Sizes[1], 0);

    // Playback shows the later key frame's picture and decodes on from it.
    const auto frames = frames_of_open_animation();
    ASSERT_EQ(frames.size(), 5u);
    // Frame 0 is the first key: at (5, 3) it holds 5 * 3 + 3 * 5 = 30; frame 1 is a same-cells
    // delta, so it repeats it.
    EXPECT_EQ(pixel(frames[0].data(), 5, 3), static_cast<uint8_t>(5 * 3 + 3 * 5));
    EXPECT_EQ(frames[1], frames[0]);
    // Frame 2 is the second key with seed 100, so (5, 3) holds 130; frame 3 fills every cell with
    // 77 and frame 4 repeats it.
    EXPECT_EQ(pixel(frames[2].data(), 5, 3), static_cast<uint8_t>(5 * 3 + 3 * 5 + 100));
    EXPECT_EQ(pixel(frames[3].data(), 5, 3), 77);
    EXPECT_EQ(frames[4], frames[3]);
    // Closed before the streamed pass so that one reads a freshly opened file, and its frames must
    // match the memory-resident ones exactly.
    CleanUpDecompressor();
    EXPECT_EQ(streamed_frames(file), frames);
}

// Each case opens a file whose key frame has one unusual header, checks the stored height and one
// pixel, and then that the single delta after the key is still found.
TEST_F(Reader, KeyFrameHeaderRules) {
    struct Case {
        const char* name;
        pvs::KeyFrame key;
        int32_t stored_height;
        int check_x, check_y;
        uint8_t want;
    };
    pvs::KeyFrame tall = raw_key(16, 240, 0);
    // A width of 318 is stored with rows padded to 320 bytes, so the delta below is built 320
    // wide.
    pvs::KeyFrame narrow = raw_key(318, 200, 0);  // biSizeImage 0: 320 x 200 = 64000 bytes
    pvs::KeyFrame many = raw_key(8, 8, 0);
    // Three hundred colours are declared and present; the check of entry 255 below shows it holds
    // the test palette's colour 255 (red 255, green 0), not one of the extra {1, 2, 3} entries.
    many.clr_used = 300;                          // colours past 256 are skipped
    many.colours.resize(300, {1, 2, 3});
    pvs::KeyFrame filler = raw_key(8, 8, 0);
    filler.filler = 7;
    pvs::KeyFrame sized = raw_key(8, 8, 0);
    // 64 is exactly the 8 x 8 bytes of the picture.
    sized.size_image = 64;
    pvs::KeyFrame rgb = raw_key(8, 8, 0);
    rgb.bit_count = 24;                            // no colour table
    const Case cases[] = {
        {"height 240 is taken as 200", tall, 200, 15, 199, static_cast<uint8_t>(15 * 3 + 199 * 5)},
        {"318 wide, rows 320 apart in the bits", narrow, 200, 317, 199, static_cast<uint8_t>(317 * 3 + 199 * 5)},
        {"300 colours", many, 8, 7, 7, static_cast<uint8_t>(7 * 3 + 7 * 5)},
        {"filler after the bits", filler, 8, 7, 7, static_cast<uint8_t>(7 * 3 + 7 * 5)},
        {"declared image size", sized, 8, 7, 7, static_cast<uint8_t>(7 * 3 + 7 * 5)},
        {"24-bit header: no colour table", rgb, 8, 7, 7, static_cast<uint8_t>(7 * 3 + 7 * 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvs::File f;
        f.first_key = pvs::key_record(c.key);
        // The delta is sized to the picture as the reader keeps it: width at most 320 and rounded
        // up to a multiple of 8 for the 8 x 8 cells ((318 + 7) & ~7 = 320), height at most 200.
        const int w = std::min(c.key.width, 320);
        f.frames = {{fill_frame((w + 7) & ~7, std::min(c.key.height, 200), 3, 99)}};
        const Bytes file = pvs::build(f);
        ASSERT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
        EXPECT_EQ(InfoHeader.biHeight, c.stored_height);
        EXPECT_EQ(pixel(ActiveBuffer, c.check_x, c.check_y), c.want);
        if (c.key.clr_used == 300) {
            EXPECT_EQ(WinCTAB[255].rgbRed, 255);
            EXPECT_EQ(WinCTAB[255].rgbGreen, 0);
        }
        // The delta record after the key record is found: its fill shows.
        ASSERT_EQ(1, DecompressFrame());
        EXPECT_EQ(pixel(ActiveBuffer, 0, 0), 99);
        // One delta only, so the second request reports the end.
        EXPECT_EQ(0, DecompressFrame());
    }
}

// Palette bytes at 4 per colour: 256 colours when none are declared, for 4-bit as for 8-bit; none
// for 24-bit; 0x10010 gives 64, the same as 16 colours; 300 gives 1200.
TEST(PaletteSize, FromBitCountAndColoursUsed) {
    struct Case {
        uint16_t bit_count;
        uint32_t clr_used;
        uint16_t size;
    };
    const Case cases[] = {{8, 0, 1024}, {8, 16, 64}, {4, 0, 1024}, {24, 0, 0}, {8, 0x10010, 64}, {8, 300, 1200}};
    for (const Case& c : cases) {
        BITMAPINFOHEADER h{};
        h.biBitCount = c.bit_count;
        h.biClrUsed = c.clr_used;
        EXPECT_EQ(PaletteSize(&h), c.size) << c.bit_count << " " << c.clr_used;
    }
}

// With no delta record the header is 12 bytes; the key's pixel (1, 1) is 9 + 3 + 5 = 17.
TEST_F(Reader, KeyFrameOnlyFileEndsAtTheFirstRequest) {
    pvs::File f;
    f.first_key = pvs::key_record(raw_key(8, 4, 9));
    const Bytes file = pvs::build(f);
    ASSERT_EQ(file[0], 12);
    ASSERT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    EXPECT_EQ(NumFrames, 1);
    EXPECT_EQ(pixel(ActiveBuffer, 1, 1), 9 + 3 + 5);
    // The end is reported at once and keeps being reported on later requests.
    EXPECT_EQ(0, DecompressFrame());
    EXPECT_EQ(0, DecompressFrame());
}

TEST(RLE8, EscapesAndRuns) {
    // Rows of 8: run, literal with pad, end of line, delta 5 right 1 up, run, end of bitmap.
    const Bytes bits = {3, 7,  0, 3, 1, 2, 3, 0,  0, 0,  0, 2, 5, 1,  2, 9,  0, 1,  4, 4};
    BITMAPINFOHEADER h{};
    h.biWidth = 8;
    h.biHeight = 4;
    h.biCompression = 1;
    // 0xEE marks every byte the expansion does not write.
    Buffer b(FRAME_BUFFER_BYTES, 0xEE);
    RLE8ExpandDIB(&h, bits.data(), b.data(), static_cast<uint32_t>(bits.size()));
    // Row 0 holds the run and the literal; the padding byte is skipped, so pixel 6 stays 0xEE.
    const uint8_t row0[] = {7, 7, 7, 1, 2, 3, 0xEE};
    EXPECT_EQ(0, std::memcmp(b.data(), row0, sizeof row0));
    // End of line moves to row 1, column 0; the delta then moves to (5, 2), so the run of two
    // nines covers pixels 5 and 6 of row 2 only.
    EXPECT_EQ(pixel(b.data(), 4, 2), 0xEE);
    EXPECT_EQ(pixel(b.data(), 5, 2), 9);
    EXPECT_EQ(pixel(b.data(), 6, 2), 9);
    EXPECT_EQ(pixel(b.data(), 7, 2), 0xEE) << "nothing after the end of bitmap";

    // The delta escape 00 02 05 03 moves 5 right and 3 rows on.
    const Bytes delta = {0, 2, 5, 3, 1, 4, 0, 1};
    Buffer d(FRAME_BUFFER_BYTES, 0);
    RLE8ExpandDIB(&h, delta.data(), d.data(), static_cast<uint32_t>(delta.size()));
    EXPECT_EQ(pixel(d.data(), 5, 3), 4);
    // Exactly one 4 in the whole buffer: the delta wrote nothing on its way.
    EXPECT_EQ(std::count(d.begin(), d.end(), 4), 1);

    // The rows bound the expansion: the fifth end of line stops it.
    const Bytes lines = {0, 0, 0, 0, 0, 0, 0, 0, 1, 6, 0, 0};
    Buffer e(FRAME_BUFFER_BYTES, 0);
    RLE8ExpandDIB(&h, lines.data(), e.data(), static_cast<uint32_t>(lines.size()));
    EXPECT_EQ(pixel(e.data(), 0, 4), 0) << "after 4 ends of line the picture is done";
    // With one more row, row 4 exists and the run of one 6 writes its first pixel.
    h.biHeight = 5;
    RLE8ExpandDIB(&h, lines.data(), e.data(), static_cast<uint32_t>(lines.size()));
    EXPECT_EQ(pixel(e.data(), 0, 4), 6);
    // Runs that would leave the frame buffer stop at its end.
    const Bytes far = {0, 2, 0, 255, 0, 2, 0, 255, 255, 3, 255, 3, 0, 1};
    h.biHeight = 200;
    Buffer g(FRAME_BUFFER_BYTES, 0);
    RLE8ExpandDIB(&h, far.data(), g.data(), static_cast<uint32_t>(far.size()));
    EXPECT_EQ(g.back(), 0);
}

TEST_F(Reader, RawKeyImageWithOddStartAddress) {
    pvs::File f;
    // A 6-wide row is stored padded to 8 bytes.
    f.first_key = pvs::key_record(raw_key(6, 3, 0));  // stride 8
    Bytes file = pvs::build(f);
    Bytes shifted(file.size() + 1);
    // Shifting the file one byte puts the key bits at an address that is not a multiple of 4,
    // which the next check confirms.
    std::memcpy(shifted.data() + 1, file.data(), file.size());
    ASSERT_EQ(1, InitMemDecompressor(shifted.data() + 1, static_cast<uint32_t>(file.size())));
    EXPECT_NE(reinterpret_cast<uintptr_t>(buffptr) % 4, 0u);
    for (int y = 0; y < 3; y++) {
        // Every pixel of the 6 x 3 picture must match, so the 8-byte stride and the odd address
        // are both handled.
        for (int x = 0; x < 6; x++) ASSERT_EQ(pixel(ActiveBuffer, x, y), static_cast<uint8_t>(x * 3 + y * 5));
    }
}

TEST_F(Reader, RleKeyImage) {
    pvs::KeyFrame k = raw_key(8, 2, 0);
    k.compression = 1;
    // Run of 8 ones, end of line, a literal of 4 bytes 5, 6, 7, 8 (even, so no padding), end of
    // bitmap.
    k.bits = {8, 1, 0, 0, 0, 4, 5, 6, 7, 8, 0, 1};
    k.size_image = static_cast<uint32_t>(k.bits.size());
    pvs::File f;
    f.first_key = pvs::key_record(k);
    const Bytes file = pvs::build(f);
    ASSERT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    // Row 0 is all ones and row 1 starts 5, 6, 7, 8, so (3, 1) is 8.
    EXPECT_EQ(pixel(ActiveBuffer, 7, 0), 1);
    EXPECT_EQ(pixel(ActiveBuffer, 3, 1), 8);
}

// ---------------------------------------------------------------------------------------
// Files the reader will not open as animations: 0, a reason, and an empty animation.
TEST_F(Reader, UnusableFilesOpenAsEmptyAnimations) {
    pvs::File good;
    good.first_key = pvs::key_record(raw_key(8, 8, 0));
    // A valid file that the cases below damage or cut short.
    good.frames = {{same_frame(8, 8, 3)}};
    const Bytes base = pvs::build(good);
    // With two frames the key record length lies in header words 3 and 4, byte offset 6 on.
    const size_t key_len_word = 2 * 3;  // N = 2: key length at words 3, 4

    struct Case {
        const char* name;
        Bytes file;
    };
    std::vector<Case> cases;
    // Copies the valid file and overwrites bytes from `offset` on, so each case differs from it in
    // one place.
    auto patched = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
        Bytes b = base;
        size_t i = offset;
        for (uint8_t v : bytes) b[i++] = v;
        return b;
    };
    cases.push_back({"empty file", {}});
    cases.push_back({"one byte", {12}});
    cases.push_back({"header length 10", patched(0, {10, 0})});
    cases.push_back({"header length 1030", patched(0, {0x06, 0x04})});
    cases.push_back({"key record shorter than its parts", patched(key_len_word, {40, 0})});
    // Setting the high word to 1 makes the declared key length at least 65536.
    cases.push_back({"key record of 65536 bytes", patched(key_len_word + 2, {1, 0})});
    cases.push_back({"file ends in the header", Bytes(base.begin(), base.begin() + 8)});
    cases.push_back({"file ends in the info header", Bytes(base.begin(), base.begin() + 30)});
    cases.push_back({"file ends in the colours", Bytes(base.begin(), base.begin() + 500)});
    // Cut ten bytes past offset 14 + 40 + 1024, inside the key image.
    cases.push_back({"file ends in the image", Bytes(base.begin(), base.begin() + 14 + 40 + 1024 + 10)});
    {
        // 20 key frames: frames 2 .. 20 are keys, frame 21 a delta.
        pvs::File many;
        // One key record plus 19 more key frames and a final delta: 20 keys in all.
        many.first_key = pvs::key_record(raw_key(8, 8, 0));
        for (int i = 0; i < 19; i++) many.frames.push_back({pvs::key_record(raw_key(8, 8, i)), true});
        many.frames.push_back({same_frame(8, 8, 3)});
        cases.push_back({"20 key frames", pvs::build(many)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case goes through both the memory-resident and the streamed open.
        for (int streamed = 0; streamed < 2; streamed++) {
            SCOPED_TRACE(streamed ? "streamed" : "memory-resident");
            // A previous animation leaves a picture in the frame store.
            ASSERT_EQ(1, InitMemDecompressor(base.data(), static_cast<uint32_t>(base.size())));
            std::memset(SBuff[2], 0x55, FRAME_BUFFER_BYTES);
            int result;
            std::string path;
            if (streamed) {
                // The streamed open starts from a closed reader, while the memory-resident one
                // opens over the still-open valid animation.
                CleanUpDecompressor();
                path = temp_file(c.file);
                result = InitDecompressor(path.c_str());
            } else {
                result = InitMemDecompressor(c.file.data(), static_cast<uint32_t>(c.file.size()));
            }
            EXPECT_EQ(result, 0);
            ASSERT_NE(VinfErrorText, nullptr);
            // Every one of the frame buffer's 65536 bytes must be 0.
            EXPECT_EQ(std::count(ActiveBuffer, ActiveBuffer + FRAME_BUFFER_BYTES, 0), 65536) << "a black picture";
            EXPECT_EQ(0, DecompressFrame());
            EXPECT_EQ(0, DecompressFrame());
            CleanUpDecompressor();
            if (streamed) std::filesystem::remove(path);
        }
    }
}

TEST_F(Reader, StreamedOpenOfAMissingFileLeavesTheAnimation) {
    pvs::File f;
    f.first_key = pvs::key_record(raw_key(8, 8, 3));
    f.frames = {{fill_frame(8, 8, 3, 44)}};
    const std::string path = temp_file(pvs::build(f));
    ASSERT_EQ(1, InitDecompressor(path.c_str()));
    // A failed open reports 0 but leaves the open animation as it was: still at its first delta,
    // which then decodes and shows its fill 44.
    EXPECT_EQ(0, InitDecompressor("/nonexistent/dir/none.pvs"));
    EXPECT_EQ(VecPos, 1);
    ASSERT_EQ(1, DecompressFrame());
    EXPECT_EQ(pixel(ActiveBuffer, 3, 3), 44);
    std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------------------
TEST_F(Reader, BatchPlanning) {
    pvs::File f;
    f.first_key = pvs::key_record(raw_key(16, 8, 0));
    // Deltas of 10000, 6000 and 400 bytes; the 16384-byte batch limit shown below takes the first
    // two (16000) but not the third (16400).
    f.frames = {{same_frame(16, 8, 2, 10000)}, {fill_frame(16, 8, 2, 61)}, {fill_frame(16, 8, 2, 62)}};
    f.frames[1].bytes.resize(6000, 0);
    f.frames[2].bytes.resize(400, 0);
    const Bytes file = pvs::build(f);
    const std::string path = temp_file(file);
    ASSERT_EQ(1, InitDecompressor(path.c_str()));
    // FirstLen holds the bytes of the first batch, and NumFramesBuf[0] the last frame in it, frame
    // 3; the second batch is not planned yet.
    EXPECT_EQ(FirstLen, 16000);
    EXPECT_EQ(NumFramesBuf[0], 3);
    EXPECT_EQ(NumFramesBuf[1], 0);
    ASSERT_EQ(1, DecompressFrame());
    // After the first delta the second batch is planned: the 400-byte record, ending at frame 4.
    EXPECT_EQ(SecondLen, 400);
    EXPECT_EQ(NumFramesBuf[1], 4);
    ASSERT_EQ(1, DecompressFrame());
    EXPECT_EQ(pixel(ActiveBuffer, 0, 0), 61);
    ASSERT_EQ(1, DecompressFrame());
    EXPECT_EQ(pixel(ActiveBuffer, 0, 0), 62);
    EXPECT_EQ(vbu, 1);
    // All three deltas were delivered across two batches, then the end.
    EXPECT_EQ(0, DecompressFrame());

    // Planning on its own: a record that does not fit leaves the count as it was.
    NumFramesBuf[0] = 9;
    // A record of 16385 bytes does not fit a batch: 0 bytes planned and the stored count 9 is left
    // alone.
    StoreSize(2, 16385);
    EXPECT_EQ(FindHowManyBuff(2, 0), 0);
    EXPECT_EQ(NumFramesBuf[0], 9);
    // Exactly 16384 bytes fit: the whole size is planned and the batch ends at frame 2.
    StoreSize(2, 16384);
    EXPECT_EQ(FindHowManyBuff(2, 0), 16384);
    EXPECT_EQ(NumFramesBuf[0], 2);
    // The size stored for frame 4 is still the 400 from opening the file.
    EXPECT_EQ(RecallSize(4), 400);
    std::filesystem::remove(path);
}

TEST_F(Reader, StreamedAndMemoryResidentGiveTheSameFrames) {
    struct Case {
        const char* name;
        Bytes file;
        size_t frames;
    };
    // Cell sizes 8, 4, 2 and 16 pixels square; the second argument matches the expected frame
    // count.
    const Case cases[] = {
        {"8x8 cells", pvs::synthetic_animation(3, 14, 1), 14},
        {"4x4 cells", pvs::synthetic_animation(2, 9, 2), 9},
        {"2x2 cells, small picture", pvs::synthetic_animation(1, 12, 3, 64, 40), 12},
        {"16x16 cells", pvs::synthetic_animation(4, 6, 4, 320, 192), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto memory = memory_frames(c.file);
        EXPECT_EQ(memory.size(), c.frames);
        // The first two frames differ, so the equality with the streamed frames checks real
        // decoding and not an unchanging picture.
        EXPECT_NE(memory[1], memory[0]);
        EXPECT_EQ(streamed_frames(c.file), memory);
    }
}

TEST_F(Reader, RecordTooLongForABatchEndsTheStreamedAnimation) {
    pvs::File f;
    f.first_key = pvs::key_record(raw_key(16, 8, 0));
    f.frames = {{fill_frame(16, 8, 2, 1)}, {fill_frame(16, 8, 2, 2)}, {fill_frame(16, 8, 2, 3)}};
    // The second delta is 20000 bytes, more than a 16384-byte batch holds.
    f.frames[1].bytes.resize(20000, 0);
    const Bytes file = pvs::build(f);
    // Memory-resident playback delivers all four frames; streamed playback stops after the key and
    // first delta, before the record that cannot be batched.
    EXPECT_EQ(memory_frames(file).size(), 4u);
    EXPECT_EQ(streamed_frames(file).size(), 2u);
}

// Memory-resident reads copy nothing: a read first steps over the bytes the read before
// it asked for, then leaves the data of its own request where the caller looks for
// them and answers how many of them the image holds.
TEST_F(Reader, MemoryModeReadStepsOverThePreviousRequest) {
    pvs::File f;
    f.first_key = pvs::key_record(raw_key(16, 8, 0));
    f.frames = {{fill_frame(16, 8, 2, 1)}, {fill_frame(16, 8, 2, 2)}};
    const Bytes file = pvs::build(f);
    const Bytes bits = pvs::raw_bits(16, 8, picture(16, 8, 0));
    // A request larger than any file, so the answer is just how many bytes remain.
    constexpr uint32_t ALL = 1u << 24;
    uint32_t got = 0;

    ASSERT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    // The key image was the last read of opening: its bits are in place in the image.
    ASSERT_GE(buffptr, file.data());
    ASSERT_LE(buffptr + bits.size(), file.data() + file.size());
    EXPECT_EQ(std::memcmp(buffptr, bits.data(), bits.size()), 0);
    // Bytes of the image after the key bits, the deltas; more than 5 so the second half can step 5
    // bytes in.
    const uint32_t after_key = static_cast<uint32_t>(file.data() + file.size() - (buffptr + bits.size()));
    ASSERT_GT(after_key, 5u);
    ASSERT_EQ(my_dos_read(-1, ALL, nullptr, &got), 0);
    EXPECT_EQ(got, after_key) << "starts right behind the key image";
    ASSERT_EQ(my_dos_read(-1, 1, nullptr, &got), 0);
    // The large request before it is stepped over in full, leaving nothing.
    EXPECT_EQ(got, 0u) << "stepped over the whole previous request: at the end";

    // Reopening resets the read position to just behind the key image.
    ASSERT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    ASSERT_EQ(my_dos_read(-1, 5, nullptr, &got), 0);
    EXPECT_EQ(got, 5u);
    ASSERT_EQ(my_dos_read(-1, ALL, nullptr, &got), 0);
    EXPECT_EQ(got, after_key - 5) << "five bytes further on";
}

TEST_F(Reader, MemoryResidentThenStreamedWithoutCleanUp) {
    const Bytes file = pvs::synthetic_animation(3, 5, 7, 64, 32);
    const auto memory = memory_frames(file);
    // The memory-resident animation is left open on purpose; the streamed open over it must still
    // set up its own batch buffer and deliver the same frames.
    ASSERT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    const std::string path = temp_file(file);
    ASSERT_EQ(1, InitDecompressor(path.c_str()));
    EXPECT_NE(VecBuff[0], nullptr);
    EXPECT_EQ(frames_of_open_animation(), memory);
    std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------------------
TEST_F(Reader, SpecialRecordsFollowTheExactEndOfTheCells) {
    // The last cell type takes 1 bit, yet the decoder fetches a whole byte for it: the
    // blob and error-pixel records start after that byte.
    pvs::FrameDesc desc;
    desc.cell_log2 = 2;
    desc.code_len = {3, 4, 5, 2, 6, 1, 7, 7};  // CELL_SAME 1 bit, CELL_FILL 2 bits
    pvs::FrameWriter w(desc);
    w.fill(5).same().same().same();
    Bytes cells = w.finish();
    // 13 bits in three fetched bytes; the third holds no bit of the cells, so it is
    // filled with ones: read as a record it would stop the special records.
    ASSERT_EQ(cells.back(), 0);
    // The padding byte is set to all ones so that a reader starting the special records one byte
    // early would stop there and not apply them.
    cells.back() = 0xFF;
    const Bytes record = pvs::concat({cells, pvs::blob_record(0, {1, 33}), pvs::errpix_record({3, 44})});
    pvs::File f;
    f.first_key = pvs::key_record(raw_key(16, 4, 0));
    f.frames = {{record}};
    const Bytes file = pvs::build(f);
    ASSERT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    ASSERT_EQ(1, DecompressFrame());
    // ErrorCodeX 0 means the cells decoded without error.
    EXPECT_EQ(ErrorCodeX, 0);
    // The filled cell shows 5; the blob record gives 33 at (2, 0) and (3, 1); the error-pixel
    // record gives 44 at (3, 0); a pixel in a same cell keeps the key value 15 * 3 + 3 * 5 = 60.
    EXPECT_EQ(pixel(ActiveBuffer, 0, 0), 5);
    EXPECT_EQ(pixel(ActiveBuffer, 2, 0), 33);
    EXPECT_EQ(pixel(ActiveBuffer, 3, 1), 33);
    EXPECT_EQ(pixel(ActiveBuffer, 3, 0), 44);
    EXPECT_EQ(pixel(ActiveBuffer, 15, 3), static_cast<uint8_t>(15 * 3 + 3 * 5));
}

TEST_F(Reader, FailedDecodeStillCountsAFrame) {
    pvs::FrameDesc bad;
    // Code lengths that the decoder rejects with DEPACK_INCOMPLETE_CODE.
    bad.code_len = {1, 1, 1};
    pvs::File f;
    f.first_key = pvs::key_record(raw_key(16, 8, 0));
    const Bytes broken = pvs::concat({pvs::FrameWriter(bad).finish(), pvs::errpix_record({0, 1})});
    f.frames = {{fill_frame(16, 8, 3, 20)}, {broken}, {same_frame(16, 8, 3)}};
    const Bytes file = pvs::build(f);
    ASSERT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    const Buffer key(ActiveBuffer, ActiveBuffer + FRAME_BUFFER_BYTES);
    ASSERT_EQ(1, DecompressFrame());
    EXPECT_EQ(pixel(ActiveBuffer, 0, 0), 20);
    // The frame that fails still returns 1, so playback goes on counting frames.
    ASSERT_EQ(1, DecompressFrame());
    EXPECT_EQ(ErrorCodeX, DEPACK_INCOMPLETE_CODE);
    // The active buffer keeps the frame before the previous one: the key frame; the
    // error-pixel record after the unusable cells is not applied.
    EXPECT_EQ(Buffer(ActiveBuffer, ActiveBuffer + FRAME_BUFFER_BYTES), key);
    ASSERT_EQ(1, DecompressFrame());
    EXPECT_EQ(Buffer(ActiveBuffer, ActiveBuffer + FRAME_BUFFER_BYTES), key)
        << "the next frame copies what the failed frame left";
    // Three deltas, so the fourth request is the end.
    EXPECT_EQ(0, DecompressFrame());
}

// ---------------------------------------------------------------------------------------
TEST_F(Reader, PaletteRoutines) {
    pvs::File f;
    f.first_key = pvs::key_record(raw_key(8, 8, 0));
    const Bytes file = pvs::build(f);
    ASSERT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    std::vector<uint8_t> rgb(768 + 16, 0xEE);
    // Sixteen colours starting at index 240 are written at 3 bytes per colour, offset 720 on, each
    // channel shifted right by 2 from 8 to 6 bits; the test palette has red i, green 255 - i, blue
    // i * 7 cut to a byte.
    GetPVSPalette(rgb.data(), 16, 240);
    for (int i = 0; i < 720; i++) ASSERT_EQ(rgb[i], 0xEE) << i;
    for (int i = 240; i < 256; i++) {
        EXPECT_EQ(rgb[3 * i], i >> 2);
        EXPECT_EQ(rgb[3 * i + 1], (255 - i) >> 2);
        EXPECT_EQ(rgb[3 * i + 2], static_cast<uint8_t>(i * 7) >> 2);
    }
    // Nothing is written before offset 720 or past the 16 colours.
    EXPECT_EQ(rgb[768], 0xEE);

    // Loads all 256 colours into the VGA colour table, read back as the same 6-bit values.
    SetPVSPalette(256, 0);
    uint8_t dac[768];
    vga_read_dac(dac);
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(dac[3 * i], i >> 2);
        ASSERT_EQ(dac[3 * i + 2], static_cast<uint8_t>(i * 7) >> 2);
    }
}

TEST_F(Reader, FrameToScreenImageAndDeltaCopy) {
    pvs::File f;
    f.first_key = pvs::key_record(raw_key(320, 200, 0));
    pvs::FrameDesc desc;
    pvs::FrameWriter w(desc);
    // Of the 1000 cells of 8 x 8, the first, bottom-left on screen, is filled with 200; the other
    // 999 stay as they were.
    w.fill(200);  // only the bottom-left cell changes
    for (int i = 1; i < 1000; i++) w.same();
    f.frames = {{w.finish()}};
    const Bytes file = pvs::build(f);
    ASSERT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    Buffer image(SCREEN_IMAGE_BYTES);
    GetFrameToBuffer(image.data());
    // Copying to a screen image flips the rows: buffer row 0 goes to image row 199, buffer row 199
    // to image row 0.
    EXPECT_EQ(image[199 * 320 + 10], pixel(ActiveBuffer, 10, 0)) << "buffer row 0 is the bottom row";
    EXPECT_EQ(image[10], pixel(ActiveBuffer, 10, 199));

    ASSERT_EQ(1, DecompressFrame());
    uint8_t* screen = vga_screen();
    std::memset(screen, 0xEE, SCREEN_IMAGE_BYTES);
    // Only the changed cell reaches the screen: x below 8 and y from 192, the bottom 8 rows; every
    // other byte keeps 0xEE.
    InternalDeltaCopy();
    for (int y = 0; y < 200; y++) {
        for (int x = 0; x < 320; x++) {
            const bool changed = x < 8 && y >= 192;
            ASSERT_EQ(screen[y * 320 + x], changed ? 200 : 0xEE) << x << "," << y;
        }
    }
    std::memset(screen, 0xEE, SCREEN_IMAGE_BYTES);
    // Copying between two given buffers: the bottom-left pixel takes PrevBuffer's (0, 0), and the
    // pixel at x 8 beside the changed cell stays 0xEE.
    DeltaCopy(PrevBuffer, ActiveBuffer);
    EXPECT_EQ(screen[199 * 320], pixel(PrevBuffer, 0, 0));
    EXPECT_EQ(screen[199 * 320 + 8], 0xEE);
}

TEST_F(Reader, LoadReadsTheWholeFile) {
    const Bytes file = pvs::synthetic_animation(3, 3, 5, 32, 16);
    const std::string path = temp_file(file);
    uint8_t* image = nullptr;
    uint32_t length = 0;
    // The whole file lands in one block the caller owns and releases with std::free.
    ASSERT_EQ(1, Load(path.c_str(), &image, &length));
    ASSERT_EQ(length, file.size());
    EXPECT_EQ(0, std::memcmp(image, file.data(), length));
    std::free(image);
    std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------------------
// Check failures: text mode, the assertion report naming the check, status 255.
TEST(ReaderChecks, ReportAndExit255) {
    // The threadsafe style runs each death test in a fresh process, so the exit code and text come
    // from the checked call alone.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    pvs::File wide;
    // A 321-pixel width exceeds the 320 the reader accepts, so opening ends with the report and
    // status 255.
    wide.first_key = pvs::key_record(raw_key(321, 2, 0));
    const Bytes wide_file = pvs::build(wide);
    EXPECT_EXIT(InitMemDecompressor(wide_file.data(), static_cast<uint32_t>(wide_file.size())),
                testing::ExitedWithCode(255),
                "Assertion failed: InfoHeader.biWidth <= 320, file VINF, line [0-9]+\nABNORMAL TERMINATION");

    uint8_t* image;
    uint32_t length;
    EXPECT_EXIT(Load("/nonexistent/none.pvs", &image, &length), testing::ExitedWithCode(255),
                "Assertion failed: handle != -1");
    EXPECT_EXIT(InitDecompressor(nullptr), testing::ExitedWithCode(255), "Assertion failed: pszFileName");

    // A cell-type symbol above 7 (nine symbols, symbol 8 given a code).
    pvs::FrameDesc desc;
    // Nine code lengths give symbol 8 a code; decoding it reaches the decoder's unconditional
    // check.
    desc.code_len = {4, 4, 4, 4, 4, 4, 4, 4, 1};
    pvs::File f;
    f.first_key = pvs::key_record(raw_key(8, 8, 0));
    f.frames = {{pvs::FrameWriter(desc).symbol(8).finish()}};
    const Bytes file = pvs::build(f);
    EXPECT_EXIT(
        {
            InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size()));
            DecompressFrame();
        },
        testing::ExitedWithCode(255), "Assertion failed: 0, file DEPACK, line [0-9]+\nABNORMAL TERMINATION");
    BITMAPINFOHEADER info{};
    // Decoding with no packed data is stopped by the check on pPackDat.
    EXPECT_EXIT(Decode(&info, nullptr, nullptr, nullptr, 0, nullptr), testing::ExitedWithCode(255),
                "Assertion failed: pPackDat, file DEPACK");
}

}  // namespace
