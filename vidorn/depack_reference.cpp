// depack_reference.cpp -- the frame decoder written plainly, cell by cell, to hold the fast one against
//
// This decoder is meant to be read, not run in the viewer: it follows the rules of the
// coded frame one step at a time, with a byte accumulator and one cell after the other,
// and no lookup tables beyond the cell-type code itself. Decode gives the same pixels,
// the same end of the frame and the same result for any input; tests and the fuzzer
// check that frame by frame.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/system.h"
#include "vidorn/depack.h"
#include "vidorn/support.h"

namespace {

// The bits of the cells, oldest bit highest. A byte is fetched only when an item needs
// it; that rule decides where the frame ends, and so where its special records start.
// Bytes at or past the end of the record read as 0 and are not passed.
struct ByteAccumulator {
    const uint8_t* next;
    const uint8_t* end;
    uint32_t bits = 0;
    int valid = 0;

    void fetch() {
        uint32_t byte = 0;
        if (next < end) {
            byte = *next;
            next++;
        }
        bits = (bits << 8) | byte;
        valid += 8;
    }

    uint32_t take(int count) {
        valid -= count;
        return (bits >> valid) & ((1u << count) - 1);
    }

    int cell_type(const uint8_t code_table[256], const uint16_t code_len[16]) {
        if (valid < 8) fetch();
        const int symbol = code_table[(bits >> (valid - 8)) & 255];
        valid -= code_len[symbol];
        return symbol;
    }

    uint8_t byte() {
        if (valid < 8) fetch();
        return static_cast<uint8_t>(take(8));
    }

    // A valid stream needs one fetch at most; a damaged one may ask for more bits than
    // one byte brings, and gets them rather than bits from nowhere.
    int displacement(int width) {
        while (valid < width) fetch();
        const int value = static_cast<int>(take(width));
        const int half = (1 << width) / 2;
        return value < half ? value + 1 : value - (1 << width);
    }
};

// dst is src moved sx pixels right and sy rows up; the margin it uncovers keeps src.
void shift_picture(int width, int height, const uint8_t* src, uint8_t* dst, int sx, int sy) {
    std::memcpy(dst, src, SCREEN_IMAGE_BYTES);
    const int rows = height - std::abs(sy);
    const int columns = width - std::abs(sx);
    if (rows <= 0 || columns <= 0) return;
    for (int r = 0; r < rows; r++) {
        const uint8_t* from = src + (r + std::max(-sy, 0)) * FRAME_ROW + std::max(-sx, 0);
        uint8_t* to = dst + (r + std::max(sy, 0)) * FRAME_ROW + std::max(sx, 0);
        std::memcpy(to, from, columns);
    }
}

// A copy whose source block would leave the reference frame buffer is taken from the
// cell's own place instead.
void copy_cell_from(const uint8_t* ref, uint8_t* dest, int off, int source, int size) {
    const int last_byte = source + (size - 1) * FRAME_ROW + size;
    if (source < 0 || last_byte > static_cast<int>(FRAME_BUFFER_BYTES)) source = off;
    CopyCell(ref + source, dest + off, size);
}

// Two colours, then size x size pattern bits, least significant first, row after row;
// a bit of 1 paints colour1. Cells below 4 x 4 have no pattern bytes: all bits are 0.
void paint_pattern_cell(ByteAccumulator& in, uint8_t* dest, int off, int size) {
    const uint8_t colour0 = in.byte();
    const uint8_t colour1 = in.byte();
    uint8_t pattern[128] = {};
    const int pattern_bytes = size * size / 8;
    for (int i = 0; i < pattern_bytes; i++) pattern[i] = in.byte();
    for (int r = 0; r < size; r++) {
        for (int c = 0; c < size; c++) {
            const int bit = r * size + c;
            const bool one = (pattern[bit / 8] >> (bit % 8)) & 1;
            dest[off + r * FRAME_ROW + c] = one ? colour1 : colour0;
        }
    }
}

void decode_cell(const FrameHeader& h, int symbol, ByteAccumulator& in, const uint8_t* ref, uint8_t* dest,
                 int off, int size) {
    switch (symbol) {
    case CELL_MOVE_A:
    case CELL_MOVE_B:
    case CELL_MOVE_C: {
        const int dx = in.displacement(h.vec_bits[symbol]);
        const int dy = in.displacement(h.vec_bits[symbol]);
        copy_cell_from(ref, dest, off, off + dx + FRAME_ROW * dy, size);
        break;
    }
    case CELL_FILL: FillCell(dest + off, size, in.byte()); break;
    case CELL_PATTERN: paint_pattern_cell(in, dest, off, size); break;
    case CELL_SAME: CopyCell(ref + off, dest + off, size); break;
    case CELL_MOVE_X: copy_cell_from(ref, dest, off, off + in.displacement(h.hvec_bits + 1), size); break;
    case CELL_MOVE_Y: copy_cell_from(ref, dest, off, off + FRAME_ROW * in.displacement(h.vvec_bits + 1), size); break;
    default:
        SetVideoMode(3);
        runtime_assert_fail("0", "DEPACK", __LINE__);
    }
}

}  // namespace

int DecodeReference(const BITMAPINFOHEADER* info, const uint8_t* prev, uint8_t* dest, const uint8_t* pPackDat,
                    uint32_t packLen, uint8_t* work) {
    if (pPackDat == nullptr) {
        SetVideoMode(3);
        runtime_assert_fail("pPackDat", "DEPACK", __LINE__);
    }
    input_byte_ptr = pPackDat;
    input_byte_end = pPackDat + packLen;
    input_bit_pos = 0;
    FrameHeader h{};
    uint8_t code_table[256];
    const uint16_t refused = read_frame_start(info, h, code_table);
    if (refused != DEPACK_OK) {
        ErrorCodeX = refused;
        return 0;
    }
    const int width = info->biWidth, height = info->biHeight;
    const uint8_t* ref = prev;
    if (h.shift_word != 0) {
        const auto sy = static_cast<int8_t>(h.shift_word >> 8);
        const auto sx = static_cast<int8_t>(h.shift_word & 0xFF);
        shift_picture(width, height, prev, work, sx, sy);
        ref = work;
    }
    const int size = 1 << h.cell_log2;
    ByteAccumulator in{input_byte_ptr, input_byte_end};
    for (int y = 0; y < height; y += size) {
        for (int x = 0; x < width; x += size) {
            const int symbol = in.cell_type(code_table, h.code_len);
            decode_cell(h, symbol, in, ref, dest, y * FRAME_ROW + x, size);
        }
    }
    input_byte_ptr = in.next;
    ErrorCodeX = DEPACK_OK;
    return 1;
}
