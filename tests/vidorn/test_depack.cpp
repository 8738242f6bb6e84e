// test_depack.cpp -- the frame decoder: bit reader, cell-type code, cells, shift, blobs, error pixels
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pvs_writer.h"
#include "vidorn/depack.h"
#include "vidorn/vinf.h"

namespace {

using pvs::Bytes;
using Buffer = std::vector<uint8_t>;

// Only the size, width, height and 8 bits per pixel are set; the rest of the header is zero.
BITMAPINFOHEADER info_of(int width, int height) {
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biBitCount = 8;
    return h;
}

// A reference frame whose pixels tell where they came from.
Buffer numbered_frame() {
    Buffer b(FRAME_BUFFER_BYTES);
    // Pixel value (x * 7 + row * 13) modulo 256 in 320-byte rows, so a copied pixel shows where it
    // came from; the pattern continues into the rows past 199.
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>((i % 320) * 7 + (i / 320) * 13);
    return b;
}

// Buffer row y, 320 bytes per row, whatever the picture's width.
uint8_t at(const Buffer& b, int x, int y) { return b[static_cast<size_t>(y) * 320 + x]; }

// Bits written from a string of '0' and '1' (spaces ignored), after a frame header.
Bytes with_bits(const pvs::FrameDesc& desc, const std::string& bits) {
    pvs::FrameWriter w(desc);
    for (char c : bits) {
        // Each bit goes through field(), so the writer's fetch model covers raw bits too.
        if (c == '0' || c == '1') w.field(c == '1', 1);
    }
    return w.finish();
}

// ---------------------------------------------------------------------------------------
TEST(ReadBits, ReadsMostSignificantFirstAcrossBytes) {
    static const uint8_t data[] = {0xA5, 0x3C, 0xFF, 0x01};
    struct Step {
        int n;
        uint16_t value;
        int byte_offset;  // after the read
        int bit_pos;
    };
    // The 16-bit read takes the low six bits of 0x3C (111100), all of 0xFF and the top two bits of
    // 0x01 (00): 1111 0011 1111 1100 = 0xF3FC.
    const Step steps[] = {
        {3, 0b101, 0, 3},
        {0, 0, 0, 3},                  // nothing consumed
        {7, 0b0010100, 1, 2},          // 5 bits of 0xA5, 2 of 0x3C
        {16, 0xF3FC, 3, 2},            // 6 + 8 + 2 bits, wider than 8
        {6, 0b000001, 4, 0},
        {8, 0, 4, 0},                  // past the end: zeros, the pointer stays
    };
    // ReadBits works on the globals input_byte_ptr, input_byte_end and input_bit_pos, which are
    // set here by hand.
    input_byte_ptr = data;
    input_byte_end = data + sizeof data;
    input_bit_pos = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "n=" << s.n);
        EXPECT_EQ(ReadBits(s.n), s.value);
        EXPECT_EQ(input_byte_ptr - data, s.byte_offset);
        EXPECT_EQ(input_bit_pos, s.bit_pos);
    }
}

TEST(Sortn, OrdersByKeyAndKeepsEqualKeysInSymbolOrder) {
    const uint16_t keys[] = {3, 1, 2, 1, 0, 3};
    sortn(keys, 6);
    // sort_key holds symbol numbers in key order: 4 (key 0), then 1 and 3 (key 1) in symbol order,
    // then 2 (key 2), then 0 and 5 (key 3).
    const uint8_t expected[] = {4, 1, 3, 2, 0, 5};
    EXPECT_EQ(0, std::memcmp(sort_key, expected, sizeof expected));
}

// ---------------------------------------------------------------------------------------
// The cell-type code, seen through the cells it decodes: symbols 0, 1, 2 are the three
// move types with field widths 1, 2 and 3, so the bits each cell consumes and the source
// it copies tell which symbol the code gave.
struct CodeCase {
    const char* name;
    std::vector<int> lengths;
    const char* bits;
    std::vector<std::pair<int, int>> moves;  // expected (dx, dy) of cells 0, 1, 2
};

TEST(CellCode, CanonicalCodesPickTheRightSymbols) {
    // First case traced: 0 is symbol 0 with 1-bit fields 0, 0, that is +1, +1; 10 is symbol 1 with
    // 2-bit fields 11 (-1) and 01 (+2); 11 is symbol 2 with 3-bit fields 010 (+3) and 011 (+4).
    const CodeCase cases[] = {
        // 1,2,2: symbol 0 = 0, symbol 1 = 10, symbol 2 = 11
        {"1,2,2", {1, 2, 2}, "0 0 0   10 11 01   11 010 011", {{1, 1}, {-1, 2}, {3, 4}}},
        // 2,1,2: symbol 1 = 0, symbol 0 = 10, symbol 2 = 11
        {"2,1,2", {2, 1, 2}, "10 0 0   0 11 01   11 010 011", {{1, 1}, {-1, 2}, {3, 4}}},
        // one symbol of length 0: no bits for the type, only the 1-bit fields
        {"single 0", {0}, "1 0  0 0  1 0", {{-1, 1}, {1, 1}, {-1, 1}}},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        pvs::FrameDesc desc;
        // A 12 x 4 picture of 4 x 4 cells holds exactly the three cells the bits describe.
        desc.cell_log2 = 2;
        desc.vec_bits = {1, 2, 3};
        desc.code_len = c.lengths;
        const Bytes frame = with_bits(desc, c.bits);
        const Buffer prev = numbered_frame();
        // 0xEE marks bytes the decoder never wrote.
        Buffer dest(FRAME_BUFFER_BYTES, 0xEE), work(FRAME_BUFFER_BYTES);
        const BITMAPINFOHEADER info = info_of(12, 4);
        ASSERT_EQ(1, Decode(&info, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(frame.size()),
                            work.data()));
        EXPECT_EQ(ErrorCodeX, DEPACK_OK);
        // The decoder must stop on the last byte finish() produced, which checks the writer's
        // fetch model.
        EXPECT_EQ(input_byte_ptr, frame.data() + frame.size());
        for (int cell = 0; cell < 3; cell++) {
            const auto [dx, dy] = c.moves[cell];
            for (int y = 0; y < 4; y++) {
                for (int x = 0; x < 4; x++) {
                    // A source left of column 0 is the end of the row below, as in memory.
                    ASSERT_EQ(at(dest, cell * 4 + x, y), prev[(y + dy) * 320 + cell * 4 + x + dx])
                        << "cell " << cell << " pixel " << x << "," << y;
                }
            }
        }
    }
}

TEST(CellCode, BadFrameTypeAndIncompleteCodeFailWithoutWriting) {
    struct Case {
        const char* name;
        int frame_type;
        std::vector<int> lengths;
        uint16_t error;
    };
    // Against the code space, 1,1,1 sums to 3/2, 2,2,2 to 3/4, two zero lengths to 2, and no
    // symbols to 0.
    const Case cases[] = {
        {"type 0", 0, {3, 3, 3, 3, 3, 3, 3, 3}, DEPACK_BAD_FRAME_TYPE},
        {"type 8", 8, {3, 3, 3, 3, 3, 3, 3, 3}, DEPACK_BAD_FRAME_TYPE},
        {"lengths 1,1,1 overfill", 1, {1, 1, 1}, DEPACK_INCOMPLETE_CODE},
        {"lengths 2,2,2 leave a gap", 1, {2, 2, 2}, DEPACK_INCOMPLETE_CODE},
        {"two symbols of length 0", 1, {0, 0}, DEPACK_INCOMPLETE_CODE},
        {"no symbols", 1, {}, DEPACK_INCOMPLETE_CODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvs::FrameDesc desc;
        desc.frame_type = c.frame_type;
        desc.code_len = c.lengths;
        pvs::FrameWriter w(desc);
        for (int i = 0; i < 4; i++) w.field(0xFF, 8);
        const Bytes frame = w.finish();
        const Buffer prev = numbered_frame();
        Buffer dest(FRAME_BUFFER_BYTES, 0xEE), work(FRAME_BUFFER_BYTES);
        const BITMAPINFOHEADER info = info_of(16, 8);
        EXPECT_EQ(0, Decode(&info, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(frame.size()),
                            work.data()));
        EXPECT_EQ(ErrorCodeX, c.error);
        // dest is still all 0xEE: the header is refused before any pixel is written.
        EXPECT_EQ(dest, Buffer(FRAME_BUFFER_BYTES, 0xEE));
    }
}

TEST(CellCode, FramesThatCannotFitTheBufferAreRefused) {
    struct Case {
        const char* name;
        int cell_log2;
        int width, height;
    };
    // Each case is a single fill cell, so the refusal comes from the cell size and the picture
    // size alone.
    const Case cases[] = {
        {"cell size 64", 6, 64, 64},
        {"32-pixel cells of a 200-row picture reach row 223", 5, 32, 200},
        {"picture wider than 320", 3, 328, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvs::FrameDesc desc;
        desc.cell_log2 = c.cell_log2;
        const Bytes frame = pvs::FrameWriter(desc).fill(1).finish();
        const Buffer prev = numbered_frame();
        Buffer dest(FRAME_BUFFER_BYTES, 0xEE), work(FRAME_BUFFER_BYTES);
        const BITMAPINFOHEADER info = info_of(c.width, c.height);
        EXPECT_EQ(0, Decode(&info, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(frame.size()),
                            work.data()));
        EXPECT_EQ(ErrorCodeX, DEPACK_OUTSIDE_FRAME);
        EXPECT_EQ(dest, Buffer(FRAME_BUFFER_BYTES, 0xEE));
    }
    // 16-pixel cells of a 192-row picture end at row 191; of a 200-row picture at 207.
    pvs::FrameDesc desc;
    desc.cell_log2 = 4;
    const Buffer prev = numbered_frame();
    Buffer dest(FRAME_BUFFER_BYTES), work(FRAME_BUFFER_BYTES);
    pvs::FrameWriter w(desc);
    // Twelve cells: one column of 16-pixel cells, 192 / 16 = 12 cell rows.
    for (int i = 0; i < 12; i++) w.same();
    const Bytes frame = w.finish();
    const BITMAPINFOHEADER fits = info_of(16, 192), over = info_of(16, 200);
    EXPECT_EQ(1, Decode(&fits, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(frame.size()),
                        work.data()));
    // 200 rows need 13 cell rows, reaching row 207, so the same frame is refused.
    EXPECT_EQ(0, Decode(&over, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(frame.size()),
                        work.data()));
}

// ---------------------------------------------------------------------------------------
// One cell of every type in the middle of a 3 x 3 cell picture; the other cells are
// CELL_SAME. Fields are written as raw bits so that the field coding itself is checked.
struct CellCase {
    const char* name;
    int cell_log2;
    int symbol;
    std::vector<std::pair<uint32_t, int>> fields;  // (value, bits) after the symbol
    // Expected pixel (x, y) of the middle cell, relative to the cell; prev is the reference.
    uint8_t (*expect)(const Buffer& prev, int cx, int cy, int x, int y);
};

template <int DX, int DY>
uint8_t moved(const Buffer& prev, int cx, int cy, int x, int y) {
    // The source of a move: the same pixel relative to the cell, offset by DX columns and DY
    // buffer rows.
    return at(prev, cx + x + DX, cy + y + DY);
}
uint8_t filled(const Buffer&, int, int, int, int) { return 0x5A; }
// Pattern bytes 0x01, 0x80 (4 x 4): first pixel of buffer row 0 and last of row 3 colour1.
uint8_t pattern4(const Buffer&, int, int, int x, int y) {
    // Bit index y * 4 + x, lowest bit of each byte first: bit 0 of 0x01 is (0, 0), and bit 7 of
    // 0x80 is index 15, (3, 3).
    return (x == 0 && y == 0) || (x == 3 && y == 3) ? 20 : 10;
}
// 8 x 8 pattern: byte r is 1 << r, so pixel r of buffer row r is colour1.
uint8_t pattern8(const Buffer&, int, int, int x, int y) { return x == y ? 20 : 10; }

TEST(Cells, EveryCellTypeWithItsDisplacementRule) {
    // Field values follow displacement_field: with 3 bits, 0, 3, 4 and 7 stand for +1, +4, -4 and
    // -1; with 4 bits, 8 and 7 give -8 and +8.
    const CellCase cases[] = {
        {"move A 3 bits: 0,3 = +1,+4", 2, 0, {{0, 3}, {3, 3}}, moved<1, 4>},
        {"move A 3 bits: 4,7 = -4,-1", 2, 0, {{4, 3}, {7, 3}}, moved<-4, -1>},
        {"move A 3 bits: 2,5 = +3,-3", 2, 0, {{2, 3}, {5, 3}}, moved<3, -3>},
        {"move B 2 bits: 1,2 = +2,-2", 2, 1, {{1, 2}, {2, 2}}, moved<2, -2>},
        {"move C 1 bit: 0,1 = +1,-1", 2, 2, {{0, 1}, {1, 1}}, moved<1, -1>},
        {"move X 3 bits: 0 = +1", 2, 6, {{0, 3}}, moved<1, 0>},
        {"move X 3 bits: 3 = +4", 2, 6, {{3, 3}}, moved<4, 0>},
        {"move X 3 bits: 4 = -4", 2, 6, {{4, 3}}, moved<-4, 0>},
        {"move X 3 bits: 7 = -1", 2, 6, {{7, 3}}, moved<-1, 0>},
        {"move Y 2 bits: 1 = +2", 2, 7, {{1, 2}}, moved<0, 2>},
        {"move Y 2 bits: 2 = -2", 2, 7, {{2, 2}}, moved<0, -2>},
        {"fill", 2, 3, {{0x5A, 8}}, filled},
        {"same", 2, 5, {}, moved<0, 0>},
        {"pattern 4x4, low bit first", 2, 4, {{10, 8}, {20, 8}, {0x01, 8}, {0x80, 8}}, pattern4},
        {"pattern 8x8, one byte per row",
         3,
         4,
         {{10, 8}, {20, 8}, {1, 8}, {2, 8}, {4, 8}, {8, 8}, {16, 8}, {32, 8}, {64, 8}, {128, 8}},
         pattern8},
        {"move A in 8x8 cells: -8,+8", 3, 0, {{8, 4}, {7, 4}}, moved<-8, 8>},
    };
    for (const CellCase& c : cases) {
        SCOPED_TRACE(c.name);
        pvs::FrameDesc desc;
        desc.cell_log2 = c.cell_log2;
        // Move A takes 3-bit fields in 4 x 4 cells and 4-bit fields in 8 x 8 cells; B takes 2 bits
        // and C 1 bit.
        desc.vec_bits = {c.cell_log2 == 3 ? 4 : 3, 2, 1};
        desc.hvec_bits = 2;  // 3-bit field
        desc.vvec_bits = 1;  // 2-bit field
        const int size = 1 << c.cell_log2;
        pvs::FrameWriter w(desc);
        // Cell 4 of the nine in row-major order is the middle one.
        for (int cell = 0; cell < 9; cell++) {
            if (cell != 4) {
                w.same();
                continue;
            }
            w.symbol(c.symbol);
            for (auto [value, bits] : c.fields) w.field(value, bits);
        }
        const Bytes frame = w.finish();
        const Buffer prev = numbered_frame();
        Buffer dest(FRAME_BUFFER_BYTES, 0xEE), work(FRAME_BUFFER_BYTES);
        // The picture is exactly 3 x 3 cells, so column 3 * size and row 3 * size must stay 0xEE.
        const BITMAPINFOHEADER info = info_of(3 * size, 3 * size);
        ASSERT_EQ(1, Decode(&info, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(frame.size()),
                            work.data()));
        EXPECT_EQ(input_byte_ptr, frame.data() + frame.size()) << "the coded frame ends where the writer says";
        for (int y = 0; y < 3 * size; y++) {
            for (int x = 0; x < 3 * size; x++) {
                const bool middle = x >= size && x < 2 * size && y >= size && y < 2 * size;
                const uint8_t want = middle ? c.expect(prev, size, size, x - size, y - size) : at(prev, x, y);
                ASSERT_EQ(at(dest, x, y), want) << "pixel " << x << "," << y;
            }
            ASSERT_EQ(at(dest, 3 * size, y), 0xEE) << "right of the picture untouched";
        }
        ASSERT_EQ(at(dest, 0, 3 * size), 0xEE) << "above the picture untouched";
    }
}

TEST(Cells, SourceOutsideTheFrameBufferCopiesTheSamePlace) {
    pvs::FrameDesc desc;
    desc.cell_log2 = 2;
    desc.vvec_bits = 3;  // 4-bit field: -8 .. 8
    // A column of 50 cells: the bottom one moved 8 rows below buffer row 0, the top one
    // (rows 196 .. 199) 8 rows up, past the 65536 bytes; one inside for comparison.
    pvs::FrameWriter w(desc);
    // Cell 0 covers rows 0 .. 3; -8 puts its source at rows -8 .. -5, before the buffer, so it
    // keeps the reference pixels unmoved.
    w.move_y(-8);
    for (int i = 1; i < 48; i++) w.same();
    // Cells 48 and 49 cover rows 192 .. 195 and 196 .. 199; +8 reads rows 200 .. 203, still in the
    // buffer, and rows 204 .. 207, which end past byte 65536 (row 207 starts at 66240).
    w.move_y(8).move_y(8);
    const Bytes frame = w.finish();
    const Buffer prev = numbered_frame();
    Buffer dest(FRAME_BUFFER_BYTES, 0xEE), work(FRAME_BUFFER_BYTES);
    const BITMAPINFOHEADER info = info_of(4, 200);
    ASSERT_EQ(1, Decode(&info, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(frame.size()),
                        work.data()));
    for (int x = 0; x < 4; x++) {
        for (int y = 0; y < 4; y++) {
            EXPECT_EQ(at(dest, x, y), at(prev, x, y));
            EXPECT_EQ(at(dest, x, 192 + y), at(prev, x, 200 + y)) << "row 200 .. 203 is still inside";
            EXPECT_EQ(at(dest, x, 196 + y), at(prev, x, 196 + y));
        }
    }
}

// The same limits in a whole frame, where most cells take the fast passes: sources
// just inside and just outside the buffer at both of its ends.
TEST(Cells, SourceLimitsInAWholeFrameOnEveryPath) {
    struct Case {
        int x, y;         // the cell
        bool horizontal;  // CELL_MOVE_X, else CELL_MOVE_Y
        int d;
        bool inside;
    };
    // With 4 x 4 cells the last source byte is (row + 3) * 320 + column + 3. For (252, 196) moved
    // 5 rows that is 204 * 320 + 255 = 65535; at column 256 it is 65539.
    const Case cases[] = {
        {0, 0, true, -1, false},    // offset -1
        {4, 0, true, -4, true},     // offset 0
        {252, 196, false, 5, true},  // the last source whose four rows fit the buffer
        {256, 196, false, 5, false},
        {316, 196, false, 8, false},
    };
    pvs::FrameDesc desc;
    desc.cell_log2 = 2;
    desc.hvec_bits = 3;
    desc.vvec_bits = 3;
    // CELL_SAME has the 1-bit code 0, so each of the many same cells costs one bit.
    desc.code_len = {3, 4, 5, 3, 5, 1, 4, 4};
    pvs::FrameWriter w(desc);
    const Case* next = cases;
    for (int y = 0; y < 200; y += 4) {
        for (int x = 0; x < 320; x += 4) {
            if (next != std::end(cases) && next->x == x && next->y == y) {
                next->horizontal ? w.move_x(next->d) : w.move_y(next->d);
                next++;
            } else {
                w.same();
            }
        }
    }
    // Records follow the cells, as in a file: the fast passes read ahead of the cells.
    const Bytes frame = pvs::concat({w.finish(), pvs::errpix_record(Bytes(16, 0))});
    const Buffer prev = numbered_frame();
    const BITMAPINFOHEADER info = info_of(320, 200);
    for (const DecodePath path : {DECODE_FAST, DECODE_PLAIN_SHIFTS, DECODE_REFERENCE}) {
        SCOPED_TRACE("path " + std::to_string(path));
        // decode_path is a global that selects the decoder's pass; it is set back to DECODE_FAST
        // after the loop.
        decode_path = path;
        Buffer dest(FRAME_BUFFER_BYTES, 0xEE), work(FRAME_BUFFER_BYTES);
        ASSERT_EQ(1, Decode(&info, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(frame.size()),
                            work.data()));
        for (const Case& c : cases) {
            // The source offset is d columns for move_x and d rows of 320 bytes for move_y;
            // outside the buffer the cell copies its own place.
            const int src = c.y * 320 + c.x + (c.horizontal ? c.d : 320 * c.d);
            const int from = c.inside ? src : c.y * 320 + c.x;
            for (int r = 0; r < 4; r++) {
                for (int k = 0; k < 4; k++) {
                    ASSERT_EQ(dest[(c.y + r) * 320 + c.x + k], prev[from + r * 320 + k]) << "cell " << c.x << "," << c.y;
                }
            }
        }
    }
    decode_path = DECODE_FAST;
}

TEST(Cells, TruncatedCellDataReadsZeros) {
    pvs::FrameDesc desc;
    desc.cell_log2 = 2;
    desc.code_len = {3, 3, 3, 3, 3, 3, 3, 3};
    // Four fill cells, but the record stops after the first colour: the bits after it
    // read as zeros, giving a fill with colour 0, then moves of type A by (+1, +1).
    Bytes frame = pvs::FrameWriter(desc).fill(9).fill(9).fill(9).fill(9).finish();
    // The header size is measured by finishing a writer with no cells.
    const size_t header = pvs::FrameWriter(desc).finish().size();
    const Buffer prev = numbered_frame();
    Buffer dest(FRAME_BUFFER_BYTES, 0xEE), work(FRAME_BUFFER_BYTES);
    const BITMAPINFOHEADER info = info_of(16, 4);
    // The two bytes past the header hold the first fill's code and colour, the second fill's code
    // 011 and the top two bits of its colour 9 (00). The rest reads as zeros, so that colour is 0,
    // and then each code 000 is move A with 4-bit fields 0000, that is +1, +1.
    ASSERT_EQ(1, Decode(&info, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(header + 2),
                        work.data()));
    EXPECT_EQ(at(dest, 0, 0), 9);
    // The input pointer stops at the given length even though reading ran past it.
    EXPECT_EQ(input_byte_ptr, frame.data() + header + 2);
    EXPECT_EQ(at(dest, 4, 0), 0);
    EXPECT_EQ(at(dest, 12, 0), at(prev, 13, 1));
}

// Whole 320 x 200 frames of random cells with runs of CELL_SAME of every length: every
// pixel against a cell-by-cell model, and the coded frame must end exactly where the
// writer (which follows the byte fetching rule) says, for codes where CELL_SAME is the
// all-zero code and where it is not.
TEST(Cells, WholeFramesOfRandomCellsAndRuns) {
    struct CodeLengths {
        const char* name;
        std::vector<int> code_len;
    };
    // Under canonical coding, eight lengths of 3 give symbol 5 the code 101. In 2,3,3,4,4,2,3,
    // symbols 0 and 5 share length 2 and take 00 and 01, and with only seven lengths CELL_MOVE_Y
    // has no code.
    const CodeLengths codes[] = {
        {"same 1 bit, code 0", {3, 4, 5, 3, 5, 1, 4, 4}},
        {"same 2 bits, code 00", {3, 3, 3, 3, 4, 2, 4, 3}},
        {"same 3 bits, code 101", {3, 3, 3, 3, 3, 3, 3, 3}},
        {"same 2 bits, code 01", {2, 3, 3, 4, 4, 2, 3}},
    };
    for (const int cell_log2 : {2, 3}) {
        for (const CodeLengths& code : codes) {
            SCOPED_TRACE(std::string(code.name) + (cell_log2 == 2 ? ", 4 x 4" : ", 8 x 8"));
            const int size = 1 << cell_log2;
            pvs::FrameDesc desc;
            desc.cell_log2 = cell_log2;
            desc.code_len = code.code_len;
            desc.vec_bits = {3, 4, 2};
            // Only a list of eight lengths gives symbol 7, move Y, a code.
            const bool has_y = code.code_len.size() > 7;
            const Buffer prev = numbered_frame();
            Buffer want = prev;
            uint32_t state = 12345u + static_cast<uint32_t>(cell_log2);
            auto next = [&] {
                state = state * 1664525u + 1013904223u;
                return state >> 8;
            };
            pvs::FrameWriter w(desc);
            int same_left = 0;
            for (int y = 0; y < 200; y += size) {
                for (int x = 0; x < 320; x += size) {
                    // When no run is active, about one cell in three starts a run of 0 .. 69 same
                    // cells.
                    if (same_left == 0 && next() % 3 == 0) same_left = static_cast<int>(next() % 70);
                    // Eight pixels of margin on every side keep move B by up to 4 columns or 2
                    // rows, and move Y by 2, inside the picture.
                    const bool inside = x >= 8 && x + size + 8 <= 320 && y >= 8 && y + size + 8 <= 200;
                    const unsigned pick = next() % 5;
                    auto set_cell = [&](auto pixel) {
                        for (int r = 0; r < size; r++) {
                            for (int c = 0; c < size; c++) want[(y + r) * 320 + x + c] = pixel(c, r);
                        }
                    };
                    if (same_left > 0) {
                        same_left--;
                        w.same();
                    } else if (pick == 0 && inside) {
                        const int dx = static_cast<int>(next() % 8) - 4, dy = static_cast<int>(next() % 5) - 2;
                        // Zero draws become +1 or -1 because displacement_field rejects 0;
                        // set_cell repeats the same substitution.
                        w.move(1, dx == 0 ? 1 : dx, dy == 0 ? -1 : dy);
                        set_cell([&](int c, int r) { return at(prev, x + c + (dx == 0 ? 1 : dx), y + r + (dy == 0 ? -1 : dy)); });
                    } else if (pick == 1 && inside && has_y) {
                        w.move_y(2);
                        set_cell([&](int c, int r) { return at(prev, x + c, y + r + 2); });
                    } else if (pick == 2) {
                        Bytes bits(static_cast<size_t>(size * size / 8));
                        for (uint8_t& b : bits) b = static_cast<uint8_t>(next());
                        w.pattern(7, 201, bits);
                        set_cell([&](int c, int r) {
                            // The model reads bit r * size + c of the pattern bytes, lowest bit
                            // first, giving colour1 (201) for a set bit.
                            const int bit = r * size + c;
                            return (bits[bit / 8] >> (bit % 8)) & 1 ? 201 : 7;
                        });
                    } else {
                        const auto colour = static_cast<uint8_t>(next());
                        w.fill(colour);
                        set_cell([&](int, int) { return colour; });
                    }
                }
            }
            const Bytes frame = w.finish();
            Buffer dest(FRAME_BUFFER_BYTES, 0xEE), work(FRAME_BUFFER_BYTES);
            const BITMAPINFOHEADER info = info_of(320, 200);
            ASSERT_EQ(1, Decode(&info, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(frame.size()),
                                work.data()));
            EXPECT_EQ(input_byte_ptr, frame.data() + frame.size());
            for (size_t i = 0; i < SCREEN_IMAGE_BYTES; i++) ASSERT_EQ(dest[i], want[i]) << "pixel " << i % 320 << "," << i / 320;
        }
    }
}

// The fast passes (with and without the BMI2 shifts) and the plain reference decoder
// must give the same pixels, the same end of the frame and the same result on anything,
// for every cell size: random complete codes (with symbols too long to be decoded),
// random cells with raw field bits (sources outside the frame buffer included), long
// runs, pictures of any size, shifted references, and records cut short.
TEST(Cells, FastPathsMatchTheReferenceDecoder) {
    uint32_t state = 777;
    auto next = [&](uint32_t below) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % below;
    };
    // A complete prefix code of n codes: split random leaves of a tree, up to 8 deep.
    auto random_code = [&](int n) {
        // Starts from one leaf of depth 0. Splitting a leaf of depth d into two of depth d + 1
        // keeps the sum of 2^-depth at 1, so the code stays complete; leaves at depth 8 are not
        // split. For example, {0} gives {1, 1}, and splitting leaf 0 then gives {2, 1, 2}.
        std::vector<int> depth{0};
        while (static_cast<int>(depth.size()) < n) {
            const size_t leaf = next(static_cast<uint32_t>(depth.size()));
            if (depth[leaf] == 8) continue;
            const int deeper = ++depth[leaf];
            depth.push_back(deeper);
        }
        // A Fisher-Yates shuffle, so the long codes land on random symbols.
        for (size_t i = depth.size() - 1; i > 0; i--) std::swap(depth[i], depth[next(static_cast<uint32_t>(i + 1))]);
        return depth;
    };
    const DecodePath paths[] = {DECODE_REFERENCE, DECODE_FAST, DECODE_PLAIN_SHIFTS};
    const int cell_log2s[] = {2, 3, 2, 3, 2, 3, 0, 1, 4, 5};
    const Buffer prev = numbered_frame();
    for (int trial = 0; trial < 600; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        pvs::FrameDesc desc;
        desc.cell_log2 = cell_log2s[trial % 10];
        const int size = 1 << desc.cell_log2;
        // Eight lengths on every third trial, else 6 to 8.
        desc.code_len = random_code(trial % 3 == 0 ? 8 : 6 + static_cast<int>(next(3)));
        // An extra symbol with a length of 9 .. 15, beyond what the writer encodes.
        if (trial % 7 == 0) desc.code_len.push_back(9 + static_cast<int>(next(7)));  // never decoded
        // Often the usual shape: a short all-zero CELL_SAME code.
        if (trial % 2 == 0 && desc.code_len.size() > CELL_SAME) {
            // Only the first eight lengths are candidates, so an appended long length is never
            // swapped in.
            const auto types_end = desc.code_len.begin() + std::min<ptrdiff_t>(8, std::ssize(desc.code_len));
            const auto shortest = std::min_element(desc.code_len.begin(), types_end);
            std::swap(*shortest, desc.code_len[CELL_SAME]);
        }
        // Widths include 0, which writes no bits, and reach 16 for move_x and move_y. The fields
        // below are random raw values, not displacement_field output, so any source is tried,
        // including ones outside the buffer.
        desc.vec_bits = {static_cast<int>(next(6)), static_cast<int>(next(9)), static_cast<int>(next(16))};
        desc.hvec_bits = static_cast<int>(next(16));
        desc.vvec_bits = static_cast<int>(next(16));
        if (trial % 5 == 0) {
            desc.shift_x = static_cast<int>(next(9)) - 4;
            desc.shift_y = static_cast<int>(next(5)) - 2;
        }
        // Width 0 on every fiftieth trial, a random 1 .. 320 when trial % 4 is 1, else 320; height
        // is a random 1 .. 200 when trial % 4 is 2.
        const int width = trial % 50 == 49 ? 0 : trial % 4 == 1 ? 1 + static_cast<int>(next(320)) : 320;
        const int height = trial % 4 == 2 ? 1 + static_cast<int>(next(200)) : 200;
        const int symbols = std::min<int>(static_cast<int>(desc.code_len.size()), 8);
        // A symbol among the first eight whose length the writer encodes, 8 or less.
        auto has = [&](int s) { return s < symbols && desc.code_len[s] <= 8; };
        pvs::FrameWriter w(desc);
        // Cell counts round up: width 100 with 8-pixel cells gives 13 columns.
        const int cells = ((width + size - 1) / size) * ((height + size - 1) / size);
        int run = 0;
        for (int c = 0; c < cells; c++) {
            // Runs of 0 .. 199 same cells when trial % 3 is 1, else 0 .. 11.
            if (run == 0 && next(4) == 0) run = static_cast<int>(next(trial % 3 == 1 ? 200 : 12));
            int s = static_cast<int>(next(static_cast<uint32_t>(symbols)));
            if (run > 0 && has(CELL_SAME)) {
                run--;
                s = CELL_SAME;
            }
            // Without a code for s, symbol 0 is used, or else CELL_SAME; if neither has a code,
            // the cells stop early.
            if (!has(s)) s = desc.code_len[0] <= 8 ? 0 : CELL_SAME;
            if (!has(s)) break;
            w.symbol(s);
            auto raw = [&](int bits) {
                if (bits > 0) w.field(next(1u << bits), bits);
            };
            switch (s) {
            case CELL_MOVE_A:
            case CELL_MOVE_B:
            case CELL_MOVE_C:
                // Move types take two fields of their vec_bits width, dx then dy.
                raw(desc.vec_bits[s]);
                raw(desc.vec_bits[s]);
                break;
            case CELL_FILL: raw(8); break;
            case CELL_PATTERN:
                // Two colours, then size * size / 8 bytes, which is 0 for 1- and 2-pixel cells.
                for (int i = 0; i < 2 + size * size / 8; i++) raw(8);
                break;
            case CELL_MOVE_X: raw(desc.hvec_bits + 1); break;
            case CELL_MOVE_Y: raw(desc.vvec_bits + 1); break;
            default: break;
            }
        }
        Bytes frame = w.finish();
        // Sixteen random bytes stand for the records that follow, for the fast passes to read
        // ahead into.
        for (int i = 0; i < 16; i++) frame.push_back(static_cast<uint8_t>(next(256)));  // records that follow
        uint32_t length = static_cast<uint32_t>(frame.size());
        // When trial % 6 is 3, the length is cut to a random 0 .. length - 1.
        if (trial % 6 == 3) length = static_cast<uint32_t>(next(length));  // cut short
        const BITMAPINFOHEADER info = info_of(width, height);

        Buffer want;
        int want_result = -1;
        ptrdiff_t want_end = 0;
        for (const DecodePath path : paths) {
            decode_path = path;
            Buffer dest(FRAME_BUFFER_BYTES, 0xEE), work(FRAME_BUFFER_BYTES);
            const int result = Decode(&info, prev.data(), dest.data(), frame.data(), length, work.data());
            const ptrdiff_t end = input_byte_ptr - frame.data();
            // DECODE_REFERENCE runs first, so its result, its end and its whole buffer are the
            // expected values for the two other paths.
            if (path == DECODE_REFERENCE) {
                want = dest;
                want_result = result;
                want_end = end;
                continue;
            }
            SCOPED_TRACE("path " + std::to_string(path));
            ASSERT_EQ(result, want_result);
            // The end compared is input_byte_ptr after the call, measured from the frame's start.
            ASSERT_EQ(end, want_end);
            for (size_t i = 0; i < dest.size(); i++) ASSERT_EQ(dest[i], want[i]) << "byte " << i;
        }
    }
    decode_path = DECODE_FAST;
}

// A cell type above 7 stops a frame of 4 x 4 cells wherever it stands.
TEST(Cells, TypeAboveSevenInAFrameOfSmallCellsIsReported) {
    // In threadsafe style, the death test runs the decoder in a re-executed child process.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    pvs::FrameDesc desc;
    desc.cell_log2 = 2;
    // Eight lengths of 4 fill half the code space and symbol 5's 1-bit code fills the other half,
    // so symbol 8 has a code.
    desc.code_len = {4, 4, 4, 4, 4, 1, 4, 4, 4};
    pvs::FrameWriter w(desc);
    // 1000 cells out of the picture's 80 x 50, then symbol 8, so the bad type comes mid-frame.
    for (int c = 0; c < 1000; c++) (c % 3 == 0) ? w.fill(static_cast<uint8_t>(c)) : w.same();
    const Bytes frame = w.symbol(8).finish();
    const Buffer prev = numbered_frame();
    const BITMAPINFOHEADER info = info_of(320, 200);
    for (const DecodePath path : {DECODE_FAST, DECODE_PLAIN_SHIFTS, DECODE_REFERENCE}) {
        decode_path = path;
        Buffer dest(FRAME_BUFFER_BYTES), work(FRAME_BUFFER_BYTES);
        // Each path must end the process with exit code 255 and that assertion text.
        EXPECT_EXIT(Decode(&info, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(frame.size()),
                           work.data()),
                    testing::ExitedWithCode(255), "Assertion failed: 0, file DEPACK, line [0-9]+\nABNORMAL TERMINATION");
    }
    decode_path = DECODE_FAST;
}

// ---------------------------------------------------------------------------------------
TEST(ShiftDIB, ShiftWordFF02MovesTwoRightAndOneRowDown) {
    pvs::FrameDesc desc;
    desc.cell_log2 = 2;
    desc.shift_y = -1;  // first byte 0xFF
    desc.shift_x = 2;   // second byte 0x02
    pvs::FrameWriter w(desc);
    // Eight same cells cover the 16 x 8 picture, so only the shift changes pixels.
    for (int i = 0; i < 8; i++) w.same();
    const Bytes frame = w.finish();
    // The type bit of value 4 confirms that the writer coded the shift.
    ASSERT_EQ(frame[0] & 4, 4);
    const Buffer prev = numbered_frame();
    Buffer dest(FRAME_BUFFER_BYTES, 0xEE), work(FRAME_BUFFER_BYTES);
    const BITMAPINFOHEADER info = info_of(16, 8);
    ASSERT_EQ(1, Decode(&info, prev.data(), dest.data(), frame.data(), static_cast<uint32_t>(frame.size()),
                        work.data()));
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 16; x++) {
            // The two leftmost columns and the top image row keep the unshifted frame.
            const uint8_t want = (x < 2 || y == 7) ? at(prev, x, y) : at(prev, x - 2, y + 1);
            ASSERT_EQ(at(dest, x, y), want) << x << "," << y;
        }
    }
}

TEST(ShiftDIB, TableOfShifts) {
    struct Case {
        int sx, sy;
    };
    // 127 and -128 are the signed 8-bit limits, and 16 is the full width: for these the whole
    // picture leaves its area, so every pixel keeps its unshifted value.
    const Case cases[] = {{0, 0}, {3, 0}, {-3, 0}, {0, 2}, {0, -2}, {-1, 1}, {16, 0}, {127, -128}};
    const BITMAPINFOHEADER info = info_of(16, 8);
    const Buffer src = numbered_frame();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sx << "," << c.sy);
        Buffer dst(FRAME_BUFFER_BYTES, 0xEE);
        ShiftDIB(&info, src.data(), dst.data(), static_cast<int16_t>(c.sx), static_cast<int16_t>(c.sy));
        for (int y = 0; y < 200; y++) {
            for (int x = 0; x < 320; x++) {
                const int fx = x - c.sx, fy = y - c.sy;
                const bool inside = x < 16 && y < 8 && fx >= 0 && fx < 16 && fy >= 0 && fy < 8;
                // Pixels whose source lies outside the 16 x 8 picture, and the whole area around
                // it, keep the source's unshifted value.
                ASSERT_EQ(at(dst, x, y), inside ? at(src, fx, fy) : at(src, x, y)) << x << "," << y;
            }
        }
        EXPECT_EQ(dst[64000], 0xEE) << "only the first 64000 bytes are copied";
    }
}

// Whole pictures between frame buffers of one block, 64 KB apart as in the frame store:
// shifts to the right put the destination a few bytes after the source within a page,
// and are copied another way.
TEST(ShiftDIB, WholePictureBetweenBuffersOfOneBlock) {
    struct Case {
        int sx, sy;
    };
    const Case cases[] = {{1, 0}, {7, 0}, {63, 0}, {64, 0}, {-1, 0}, {5, 64}, {3, -2}, {-8, 3}, {100, 7}};
    const BITMAPINFOHEADER info = info_of(320, 200);
    // dst is the second half of one allocation, at src + FRAME_BUFFER_BYTES.
    Buffer block(2 * FRAME_BUFFER_BYTES);
    const Buffer numbered = numbered_frame();
    for (size_t i = 0; i < FRAME_BUFFER_BYTES; i++) block[i] = static_cast<uint8_t>(numbered[i] * 7 + i / 320);
    const uint8_t* src = block.data();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sx << "," << c.sy);
        uint8_t* dst = block.data() + FRAME_BUFFER_BYTES;
        // Refilled for each case, so pixels left by the previous shift cannot pass.
        std::fill(dst, dst + FRAME_BUFFER_BYTES, 0xEE);
        ShiftDIB(&info, src, dst, static_cast<int16_t>(c.sx), static_cast<int16_t>(c.sy));
        for (int y = 0; y < 200; y++) {
            for (int x = 0; x < 320; x++) {
                const int fx = x - c.sx, fy = y - c.sy;
                const bool inside = fx >= 0 && fx < 320 && fy >= 0 && fy < 200;
                const int from = inside ? fy * 320 + fx : y * 320 + x;
                ASSERT_EQ(dst[y * 320 + x], src[from]) << x << "," << y;
            }
        }
        EXPECT_EQ(dst[64000], 0xEE);
    }
}

// ---------------------------------------------------------------------------------------
struct Pixel {
    int x, y;
    uint8_t colour;
};

Buffer expected_pixels(const std::vector<Pixel>& pixels) {
    Buffer b(FRAME_BUFFER_BYTES, 0);
    // Positions are in buffer rows of 320 bytes.
    for (const Pixel& p : pixels) b[static_cast<size_t>(p.y) * 320 + p.x] = p.colour;
    return b;
}

// The 2 x 2 pixels with (x, y) as the lowest corner.
std::vector<Pixel> block(int x, int y, uint8_t c) { return {{x, y, c}, {x + 1, y, c}, {x, y + 1, c}, {x + 1, y + 1, c}}; }

std::vector<Pixel> join(std::initializer_list<std::vector<Pixel>> parts) {
    std::vector<Pixel> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Blobs, FlagsSkipsAndRowPairs) {
    struct Case {
        const char* name;
        int width, height;
        uint8_t flags;
        Bytes runs;
        std::vector<Pixel> pixels;
    };
    // Width 8 gives 4 pixel pairs per row pair, and pair indices run on across row pairs: skip 5
    // lands on pair 1 of row pair 1, (2, 2). Each painted pair advances the index by one, so 0, 7,
    // 2, 8 paints pair 0 and then pair 3, at x 6.
    const Case cases[] = {
        {"flags 0: pair 0 of row pair 0, then skip 2", 8, 8, 0, {0, 7, 2, 8}, join({block(0, 0, 7), block(6, 0, 8)})},
        {"skip reaching the row end carries on", 8, 8, 0, {5, 7}, block(2, 2, 7)},
        {"flag 2 insets even row pairs only", 8, 8, 2, {0, 7, 3, 8}, join({block(1, 0, 7), block(2, 2, 8)})},
        {"flag 1 insets odd row pairs", 8, 8, 1, {0, 7, 3, 8}, join({block(0, 0, 7), block(1, 2, 8)})},
        {"flag 4 starts at buffer row 1 with one row pair fewer", 8, 8, 4, {0, 7, 10, 8},
         join({block(0, 1, 7), block(6, 5, 8)})},
        {"flag 4: the last row pair ends before the picture top", 8, 8, 4, {12, 7}, {}},
        {"skip 255,10 = 265 pairs across row pairs", 20, 60, 0, {255, 10, 9}, block(10, 52, 9)},
        {"skip 255,255,3 = 513", 20, 120, 0, {255, 255, 3, 9}, block(6, 102, 9)},
        {"runs stop at the record end", 8, 8, 0, {0, 7, 0}, block(0, 0, 7)},
        {"length 4 paints nothing", 8, 8, 0, {}, {}},
        {"a skip past the last row pair paints nothing", 8, 8, 0, {16, 7}, {}},
    };
    // A skip byte of 255 adds 255 and reads another. At width 20, with 10 pairs per row pair, 255
    // + 10 = 265 is pair 5 of row pair 26, (10, 52), and 255 + 255 + 3 = 513 is pair 3 of row pair
    // 51, (6, 102).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes record = pvs::blob_record(c.flags, c.runs);
        Buffer dest(FRAME_BUFFER_BYTES, 0);
        const BITMAPINFOHEADER info = info_of(c.width, c.height);
        // Every case returns 1, even those that paint nothing.
        EXPECT_EQ(1, PlotBlobonDIB(&info, record.data(), dest.data(), static_cast<uint32_t>(record.size())));
        const Buffer want = expected_pixels(c.pixels);
        // Compared over the whole buffer, so a stray write anywhere fails.
        for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(dest[i], want[i]) << "x " << i % 320 << " y " << i / 320;
    }
}

TEST(ErrorPixels, SkipsWrapRowsOfThePictureWidth) {
    struct Case {
        const char* name;
        int width;
        Bytes entries;
        std::vector<Pixel> pixels;
    };
    // Positions count picture pixels and wrap at the picture's width: the same entries reach
    // position 4083, which is (243, 12) at width 320 and (83, 40) at width 100. At width 10, 0, 5
    // paints position 0, 0, 6 paints 1, and 8, 7 skips to 10, that is (0, 1); 239 at width 100 is
    // (39, 2).
    const Case cases[] = {
        {"F0, FF, then 3, 17 at width 320", 320, {0xF0, 0xFF, 3, 17}, {{243, 12, 17}}},
        {"F0, FF, then 3, 17 at width 100", 100, {0xF0, 0xFF, 3, 17}, {{83, 40, 17}}},
        {"each pixel steps past itself", 10, {0, 5, 0, 6, 8, 7}, {{0, 0, 5}, {1, 0, 6}, {0, 1, 7}}},
        {"239 is a plain skip", 100, {239, 4}, {{39, 2, 4}}},
        {"a last entry without its colour is ignored", 10, {0, 5, 3}, {{0, 0, 5}}},
        {"a pixel past the frame buffer ends the record", 320, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                0xFF, 0xFF, 0, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes record = pvs::errpix_record(c.entries);
        Buffer dest(FRAME_BUFFER_BYTES, 0);
        const BITMAPINFOHEADER info = info_of(c.width, 200);
        // The record is passed from the byte after its tag, with the length reduced by that byte.
        EXPECT_EQ(1, PlotErrPixonDIB8(record.data() + 1, &info, dest.data(),
                                      static_cast<uint32_t>(record.size() - 1)));
        // dest must match exactly, so nothing else in the buffer may be written.
        EXPECT_EQ(dest, expected_pixels(c.pixels));
    }
}

}  // namespace
