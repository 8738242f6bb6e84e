// depack.cpp -- PVS frame decoder: coded frame header, cell-type code, cells, blobs, error pixels
#include "vidorn/depack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/system.h"
#include "vidorn/support.h"

const uint8_t* input_byte_ptr = nullptr;
const uint8_t* input_byte_end = nullptr;
uint16_t input_bit_pos = 0;
uint16_t ErrorCodeX = 0;
uint8_t sort_key[256];
DecodePath decode_path = DECODE_FAST;

namespace {

// Checks switch back to text mode first so that the report can be read.
[[noreturn]] void depack_check_failed(const char* text, int line) {
    SetVideoMode(3);
    runtime_assert_fail(text, "DEPACK", line);
}
#define DEPACK_CHECK(expr) \
    do { \
        if (!(expr)) depack_check_failed(#expr, __LINE__); \
    } while (0)

constexpr uint8_t kBitMask[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};

// Picture size as the decoder uses it, cut to the frame buffer so that routines called
// with any info header stay inside their buffers.
struct Extent {
    int width;
    int height;
};
Extent frame_extent(const BITMAPINFOHEADER* info) {
    return {std::clamp<int32_t>(info->biWidth, 0, FRAME_ROW),
            std::clamp<int32_t>(info->biHeight, 0, FRAME_MAX_ROWS)};
}

uint8_t byte_at(const uint8_t* p) { return p < input_byte_end ? *p : 0; }

void advance_input() {
    if (input_byte_ptr < input_byte_end) input_byte_ptr++;
}

uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A displacement field of w bits: 0 .. 2^(w-1)-1 mean +1 .. +2^(w-1), the rest count
// down from -1; zero has no code.
[[gnu::always_inline]] inline int displacement(uint32_t v, int w) {
    const uint32_t half = (1u << w) >> 1;
    const int wrap = v >= half ? (1 << w) + 1 : 0;  // branch-free on a valid stream
    return static_cast<int>(v) + 1 - wrap;
}

void read_frame_header(FrameHeader& h) {
    h.frame_type = ReadBits(8);
    ReadBits(4);
    ReadBits((h.frame_type & 2) ? 15 : 13);
    h.cell_log2 = ReadBits(3);
    ReadBits(3);
    h.shift_word = (h.frame_type & 4) ? ReadBits(16) : 0;
    ReadBits(8);
    for (int& bits : h.vec_bits) bits = ReadBits(4);
    h.hvec_bits = ReadBits(4);
    h.vvec_bits = ReadBits(4);
    h.num_codes = ReadBits(4);
    for (int i = 0; i < h.num_codes; i++) h.code_len[i] = ReadBits(4);
    while (input_bit_pos != 0) ReadBits(1);
}

// Canonical prefix code: base values in order of increasing length, then the table of
// every 8-bit prefix to its symbol. False when the lengths do not fill the code space.
bool build_code(const FrameHeader& h, uint8_t table[256]) {
    const int n = h.num_codes;
    if (n == 0) return false;
    uint16_t base[17];
    sortn(h.code_len, n);
    auto span = [&](int symbol) -> uint16_t {
        return h.code_len[symbol] >= 9 ? 0 : static_cast<uint16_t>(256u >> h.code_len[symbol]);
    };
    base[sort_key[0]] = 0;
    for (int i = 1; i < n; i++) base[sort_key[i]] = base[sort_key[i - 1]] + span(sort_key[i - 1]);
    base[n] = 256;
    sort_key[n] = static_cast<uint8_t>(n);
    const int last = sort_key[n - 1];
    if (base[last] + span(last) != 256) return false;
    int j = 0;
    for (int k = 0; k < 256; k++) {
        while (base[sort_key[j + 1]] <= k) j++;
        table[k] = sort_key[j];
    }
    return true;
}

// Cell moves. Common sizes get fixed-size row copies that compile to single moves;
// other sizes go through the support routines.
template <int SIZE>
inline void copy_cell(const uint8_t* src, uint8_t* dst, int size) {
    if constexpr (SIZE == 0) {
        CopyCell(src, dst, size);
    } else {
        for (int r = 0; r < SIZE; r++) std::memcpy(dst + r * FRAME_ROW, src + r * FRAME_ROW, SIZE);
    }
}

template <int SIZE>
inline void fill_cell(uint8_t* dst, int size, uint8_t colour) {
    if constexpr (SIZE == 0) {
        FillCell(dst, size, colour);
    } else {
        for (int r = 0; r < SIZE; r++) std::memset(dst + r * FRAME_ROW, colour, SIZE);
    }
}

// Byte j of kSpread[b] is 0xFF when bit j of b is set: 8 pattern bits as 8 pixel masks.
constexpr std::array<uint64_t, 256> make_spread() {
    std::array<uint64_t, 256> t{};
    for (int b = 0; b < 256; b++) {
        for (int j = 0; j < 8; j++) {
            if (b & (1 << j)) t[b] |= uint64_t{0xFF} << (8 * j);
        }
    }
    return t;
}
constexpr std::array<uint64_t, 256> kSpread = make_spread();

// Pixels of one pattern row segment: bits least significant first, 1 = colour1.
inline void pattern_pixels(uint8_t* dst, int count, unsigned bits, uint64_t c0, uint64_t c1) {
    const uint64_t mask = kSpread[bits & 0xFF];
    const uint64_t pixels = (c1 & mask) | (c0 & ~mask);
    std::memcpy(dst, &pixels, static_cast<size_t>(count));  // little-endian: byte j = pixel j
}

// Bit accumulator of the cells: whole bytes go in, the oldest bit is highest. At most
// one byte is fetched per item of a valid stream; that rule fixes where a frame ends.
struct CellBits {
    const uint8_t* p;
    const uint8_t* end;
    uint32_t acc = 0;
    int valid = 0;

    void fetch() {
        acc = (acc << 8) | (p < end ? *p++ : 0u);
        valid += 8;
    }
    uint32_t take(int w) {
        valid -= w;
        return (acc >> valid) & ((1u << w) - 1);
    }
    uint32_t byte() {
        if (valid < 8) fetch();
        return take(8);
    }
    uint32_t field(int w) {
        while (w > valid) fetch();  // one fetch for the field widths of a valid stream
        return take(w);
    }
    // table: 8-bit prefix to symbol; bits: 8-bit prefix to its code length, looked up
    // in parallel with the symbol.
    int symbol(const uint8_t table[256], const uint8_t bits[256]) {
        if (valid < 8) fetch();
        const unsigned prefix = (acc >> (valid - 8)) & 255;
        valid -= bits[prefix];
        return table[prefix];
    }
    // The same with the code lengths by symbol.
    int symbol(const uint8_t table[256], const uint16_t code_len[16]) {
        if (valid < 8) fetch();
        const int s = table[(acc >> (valid - 8)) & 255];
        valid -= code_len[s];
        return s;
    }
};

// Every cell of the frame is first given its CELL_SAME content, the reference at the
// same place, in one pass; CELL_SAME cells then cost only their code and the other
// types overwrite their cell. Pixels outside the cells are not touched.
// The rows first_row .. end_row - 1 of it, cut to the cell area.
void copy_cell_rows(Extent e, int size, const uint8_t* ref, uint8_t* dest, int first_row, int end_row) {
    end_row = std::min(end_row, (e.height + size - 1) / size * size);
    const int area_columns = (e.width + size - 1) / size * size;
    if (first_row >= end_row) return;
    if (area_columns == FRAME_ROW) {
        const size_t at = static_cast<size_t>(first_row) * FRAME_ROW;
        std::memcpy(dest + at, ref + at, static_cast<size_t>(end_row - first_row) * FRAME_ROW);
    } else {
        for (int r = first_row; r < end_row; r++) std::memcpy(dest + r * FRAME_ROW, ref + r * FRAME_ROW, area_columns);
    }
}

void copy_cell_area(Extent e, int size, const uint8_t* ref, uint8_t* dest) {
    copy_cell_rows(e, size, ref, dest, 0, FRAME_MAX_ROWS + size);
}

// Cells of 16 x 16 and larger, and the tiny ones. SIZE is the cell edge when known at
// compile time, 0 for the general case.
template <int SIZE>
void decode_cells(const FrameHeader& h, const uint8_t table[256], Extent e, const uint8_t* ref,
                  uint8_t* dest) {
    const int size = SIZE ? SIZE : 1 << h.cell_log2;
    uint8_t code_bits[256];
    for (int k = 0; k < 256; k++) code_bits[k] = static_cast<uint8_t>(h.code_len[table[k]]);
    // Displaced sources must lie wholly inside the reference frame buffer; a cell whose
    // source does not is taken from the same place instead.
    const int max_source = static_cast<int>(FRAME_BUFFER_BYTES) - ((size - 1) * FRAME_ROW + size);
    auto copy_moved = [&](int off, int dx, int dy) {
        const int src = off + dx + FRAME_ROW * dy;
        copy_cell<SIZE>(ref + ((src >= 0 && src <= max_source) ? src : off), dest + off, size);
    };
    copy_cell_area(e, size, ref, dest);
    CellBits in{input_byte_ptr, input_byte_end};
    for (int y = 0; y < e.height; y += size) {
        for (int x = 0; x < e.width; x += size) {
            const int off = y * FRAME_ROW + x;
            const int s = in.symbol(table, code_bits);
            if (s == CELL_SAME) continue;  // the common cell, already in place
            switch (s) {
            case CELL_MOVE_A:
            case CELL_MOVE_B:
            case CELL_MOVE_C: {
                const int w = h.vec_bits[s];
                const int dx = displacement(in.field(w), w);
                const int dy = displacement(in.field(w), w);
                copy_moved(off, dx, dy);
                break;
            }
            case CELL_FILL:
                fill_cell<SIZE>(dest + off, size, static_cast<uint8_t>(in.byte()));
                break;
            case CELL_PATTERN: {
                const uint64_t c0 = 0x0101010101010101ull * in.byte();
                const uint64_t c1 = 0x0101010101010101ull * in.byte();
                uint8_t* cell = dest + off;
                if (size >= 8) {
                    // Each pattern byte is 8 pixels of a row.
                    for (int r = 0; r < size; r++) {
                        for (int c = 0; c < size; c += 8) pattern_pixels(cell + r * FRAME_ROW + c, 8, in.byte(), c0, c1);
                    }
                } else {
                    // Cells below 4 x 4 have no pattern bytes: all bits are 0.
                    fill_cell<0>(cell, size, static_cast<uint8_t>(c0));
                }
                break;
            }
            case CELL_MOVE_X: {
                const int w = h.hvec_bits + 1;
                copy_moved(off, displacement(in.field(w), w), 0);
                break;
            }
            case CELL_MOVE_Y: {
                const int w = h.vvec_bits + 1;
                copy_moved(off, 0, displacement(in.field(w), w));
                break;
            }
            default:
                depack_check_failed("0", __LINE__);
            }
        }
    }
    input_byte_ptr = in.p;
}

// 4 x 4 and 8 x 8 cells, the common sizes. Bits come from 64-bit windows and every
// prefix of a cell's code has its whole recipe in a table, so that a cell costs one
// window and one lookup. 4 x 4 cells are many and small, and their types follow no
// pattern a branch predictor could learn: each is written without branching on the type,
// as a blend of its source rows (copies) and its pattern rows (fills and two-colour
// cells).

// Most significant byte first, so that the oldest stream bit is the highest.
[[gnu::always_inline]] inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The top w bits of v (w = 0 .. 63; 0 gives 0).
[[gnu::always_inline]] inline uint32_t top_bits(uint64_t v, int w) { return static_cast<uint32_t>((v >> 1) >> (63 - w)); }

// Bytes read from a window's start: a run of CELL_SAME codes (17 bits when a cell
// follows it), the cell (40 bits at most for 4 x 4, 88 for 8 x 8), and a window.
constexpr size_t stream_margin(int size) { return 3 + (size == 4 ? 5 : 11) + 8 + 1; }

// Cell bits read from 64-bit windows at any bit position. Windows read the record in
// place while they stay clear of its end; the last bytes are then copied into a
// zero-padded tail, so that no read leaves the record and bits past its end read as 0.
struct CellStream {
    const uint8_t* data;  // the record, or tail
    size_t pos = 0;       // bit position in data
    size_t limit = 0;     // the tail is needed from this position on
    size_t origin = 0;    // bit position of data[0] in the record
    const uint8_t* record;
    size_t record_bytes;
    size_t tail_bytes;  // bytes that the tail takes over
    bool in_tail = false;
    uint8_t tail[2 * stream_margin(8) + 8];

    CellStream(const uint8_t* start, const uint8_t* end, int size)
        : data(start), record(start), record_bytes(static_cast<size_t>(end - start)),
          tail_bytes(stream_margin(size)) {
        limit = record_bytes > tail_bytes ? (record_bytes - tail_bytes) * 8 : 0;
    }
    uint64_t window_at(size_t at) const { return load_be64(data + (at >> 3)) << (at & 7); }
    uint64_t window() const { return window_at(pos); }
    size_t position() const { return origin + pos; }

    // Called before a cell once pos reaches limit: moves to the tail, and past the end of
    // the record keeps pos where the zero bits begin (all later bits read the same).
    void settle() {
        if (!in_tail) {
            const size_t first = pos >> 3;
            const size_t count = std::min(record_bytes - std::min(first, record_bytes), tail_bytes);
            std::memset(tail, 0, sizeof tail);
            if (count > 0) std::memcpy(tail, record + first, count);
            data = tail;
            origin += first * 8;
            pos -= first * 8;
            limit = 0;
            in_tail = true;
            record_bytes = count;  // now the real bytes in the tail
        }
        if (pos > record_bytes * 8) {
            origin += pos - record_bytes * 8;
            pos = record_bytes * 8;
        }
    }
};

// The recipe of a cell whose code starts an 8-bit prefix. After the code come field a
// and field b (either may be 0 bits wide) and the pattern bits. Copies take dx from a
// and dy from b where their type has them; paints take colour0 from a and colour1
// from b. same_run counts the whole CELL_SAME codes the prefix starts with.
struct CellRecipe {
    uint8_t symbol;
    uint8_t length;
    uint8_t same_run;
    uint8_t same_run_bits;
    uint8_t a_bits, b_bits, pattern_bits;
    int8_t dx_mask, dy_mask;  // -1 where the type has the displacement, else 0
    uint32_t copy_mask;       // all ones for copies, 0 for paints
    uint16_t cell_bits;       // the whole cell
};

CellRecipe cell_recipe(const FrameHeader& h, int symbol, int size) {
    CellRecipe c{};
    c.symbol = static_cast<uint8_t>(symbol);
    c.length = static_cast<uint8_t>(h.code_len[symbol]);
    c.copy_mask = 0xFFFFFFFFu;
    switch (symbol) {
    case CELL_MOVE_A:
    case CELL_MOVE_B:
    case CELL_MOVE_C:
        c.a_bits = c.b_bits = static_cast<uint8_t>(h.vec_bits[symbol]);
        c.dx_mask = c.dy_mask = -1;
        break;
    case CELL_FILL:
        c.a_bits = 8;
        c.copy_mask = 0;
        break;
    case CELL_PATTERN:
        c.a_bits = c.b_bits = 8;
        c.pattern_bits = static_cast<uint8_t>(size * size);
        c.copy_mask = 0;
        break;
    case CELL_MOVE_X:
        c.a_bits = static_cast<uint8_t>(h.hvec_bits + 1);
        c.dx_mask = -1;
        break;
    case CELL_MOVE_Y:
        c.b_bits = static_cast<uint8_t>(h.vvec_bits + 1);
        c.dy_mask = -1;
        break;
    default: break;  // CELL_SAME; symbols above 7 fail before their recipe is used
    }
    c.cell_bits = static_cast<uint16_t>(c.length + c.a_bits + c.b_bits + c.pattern_bits);
    return c;
}

void build_recipes(const FrameHeader& h, const uint8_t table[256], int size, CellRecipe recipes[256]) {
    CellRecipe by_symbol[16];
    for (int s = 0; s < h.num_codes; s++) by_symbol[s] = cell_recipe(h, s, size);
    for (int k = 0; k < 256; k++) {
        const int s = table[k];
        recipes[k] = by_symbol[s];
        const int length = recipes[k].length;
        int run = 0;
        if (s == CELL_SAME && length == 0) {
            run = 255;  // free codes: the rest of the row
        } else if (s == CELL_SAME) {
            while ((run + 1) * length <= 8 && table[(k << (run * length)) & 255] == CELL_SAME) run++;
        }
        recipes[k].same_run = static_cast<uint8_t>(run);
        recipes[k].same_run_bits = static_cast<uint8_t>(run * length);
    }
}

// The parts of a frame header that the cell tables are built from. Most animations code
// every frame alike, so the tables are kept from frame to frame while this stays the same.
struct CodeKey {
    int num_codes = -1;
    uint16_t code_len[16] = {};
    int field_bits[5] = {};
    bool operator==(const CodeKey&) const = default;
};

CodeKey code_key(const FrameHeader& h) {
    CodeKey k;
    k.num_codes = h.num_codes;
    std::copy(h.code_len, h.code_len + h.num_codes, k.code_len);
    const int field_bits[5] = {h.vec_bits[0], h.vec_bits[1], h.vec_bits[2], h.hvec_bits, h.vvec_bits};
    std::copy(field_bits, field_bits + 5, k.field_bits);
    return k;
}

// The recipes of 4 x 4 or 8 x 8 cells by 8-bit prefix, with the cell lengths again as
// bytes: the next cell's position waits on that lookup, and a byte table (95 bits at
// most) is indexed without scaling.
struct CellCode {
    CodeKey key;
    CellRecipe recipes[256];
    uint8_t cell_length[256];
};
CellCode code_cache[2];

const CellCode& cell_code(const FrameHeader& h, const uint8_t table[256], int size) {
    CellCode& c = code_cache[size == 8];
    const CodeKey key = code_key(h);
    if (c.key != key) {
        build_recipes(h, table, size, c.recipes);
        for (int k = 0; k < 256; k++) c.cell_length[k] = static_cast<uint8_t>(c.recipes[k].cell_bits);
        c.key = key;
    }
    return c;
}

// One row of a cell: the source row where copy_mask is set, else the painted one.
inline void blend_row(uint8_t* dst, const uint8_t* src, uint32_t copy_mask, uint32_t paint) {
    uint32_t pixels;
    std::memcpy(&pixels, src, 4);
    pixels = (pixels & copy_mask) | (paint & ~copy_mask);
    std::memcpy(dst, &pixels, 4);
}

// One 4 x 4 cell at off from the fields that follow its code.
inline void cell4(const CellRecipe& c, uint64_t fields, const uint8_t* ref, uint8_t* dest, int off) {
    constexpr int max_source = static_cast<int>(FRAME_BUFFER_BYTES) - (3 * FRAME_ROW + 4);
    const uint32_t a = top_bits(fields, c.a_bits);
    const uint64_t after_a = fields << c.a_bits;
    const uint32_t b = top_bits(after_a, c.b_bits);
    const uint32_t pattern = top_bits(after_a << c.b_bits, c.pattern_bits);
    // A source outside the reference frame buffer is taken from the same place.
    const int dx = displacement(a, c.a_bits) & c.dx_mask;
    const int dy = displacement(b, c.b_bits) & c.dy_mask;
    int src = off + dx + FRAME_ROW * dy;
    src = (src >= 0 && src <= max_source) ? src : off;
    // Pattern bytes are two rows each, the low half first; a fill has no pattern bits.
    const uint64_t c0 = 0x0101010101010101ull * (a & 255);
    const uint64_t flip = c0 ^ (0x0101010101010101ull * (b & 255));
    const uint64_t rows01 = c0 ^ (flip & kSpread[pattern >> 8]);
    const uint64_t rows23 = c0 ^ (flip & kSpread[pattern & 255]);
    const uint8_t* from = ref + src;
    uint8_t* to = dest + off;
    blend_row(to, from, c.copy_mask, static_cast<uint32_t>(rows01));
    blend_row(to + FRAME_ROW, from + FRAME_ROW, c.copy_mask, static_cast<uint32_t>(rows01 >> 32));
    blend_row(to + 2 * FRAME_ROW, from + 2 * FRAME_ROW, c.copy_mask, static_cast<uint32_t>(rows23));
    blend_row(to + 3 * FRAME_ROW, from + 3 * FRAME_ROW, c.copy_mask, static_cast<uint32_t>(rows23 >> 32));
}

// One 8 x 8 cell at off. fields follow its code; the pattern bytes, one per row, start
// at bit position pattern of the stream. Larger cells are fewer: a branch on the type
// costs less here than blending every row.
inline void cell8(const CellRecipe& c, uint64_t fields, const CellStream& in, size_t pattern, const uint8_t* ref,
                  uint8_t* dest, int off) {
    constexpr int max_source = static_cast<int>(FRAME_BUFFER_BYTES) - (7 * FRAME_ROW + 8);
    const uint32_t a = top_bits(fields, c.a_bits);
    const uint32_t b = top_bits(fields << c.a_bits, c.b_bits);
    if (c.copy_mask) {
        // A source outside the reference frame buffer is taken from the same place.
        const int dx = displacement(a, c.a_bits) & c.dx_mask;
        const int dy = displacement(b, c.b_bits) & c.dy_mask;
        const int src = off + dx + FRAME_ROW * dy;
        copy_cell<8>(ref + ((src >= 0 && src <= max_source) ? src : off), dest + off, 8);
    } else if (c.symbol == CELL_FILL) {
        fill_cell<8>(dest + off, 8, static_cast<uint8_t>(a));
    } else {
        const uint64_t c0 = 0x0101010101010101ull * a;
        const uint64_t c1 = 0x0101010101010101ull * b;
        const uint32_t low = top_bits(in.window_at(pattern), 32);
        const uint32_t high = top_bits(in.window_at(pattern + 32), 32);
        for (int r = 0; r < 4; r++) {
            pattern_pixels(dest + off + r * FRAME_ROW, 8, low >> (24 - 8 * r), c0, c1);
            pattern_pixels(dest + off + (r + 4) * FRAME_ROW, 8, high >> (24 - 8 * r), c0, c1);
        }
    }
}

// Where the byte fetching rule ends the frame. Before any cell the accumulator holds
// (-c mod 8) or 8 more bits, c being the bits taken so far; a cell's type code fetches
// to at least 8 either way, so decoding the last cell again from its first bit with the
// byte accumulator gives the exact end.
const uint8_t* frame_end(const FrameHeader& h, const uint8_t table[256], int size, const uint8_t* start,
                         const uint8_t* end, size_t last_cell) {
    const size_t record_bytes = static_cast<size_t>(end - start);
    const size_t next = (last_cell + 7) / 8;  // the byte after the partly taken one
    CellBits in{start + std::min(next, record_bytes), end};
    in.valid = static_cast<int>(next * 8 - last_cell);
    if (in.valid > 0 && next - 1 < record_bytes) in.acc = start[next - 1];
    const int s = in.symbol(table, h.code_len);
    switch (s) {
    case CELL_MOVE_A:
    case CELL_MOVE_B:
    case CELL_MOVE_C:
        in.field(h.vec_bits[s]);
        in.field(h.vec_bits[s]);
        break;
    case CELL_FILL: in.byte(); break;
    case CELL_PATTERN:
        for (int i = 0; i < 2 + size * size / 8; i++) in.byte();
        break;
    case CELL_MOVE_X: in.field(h.hvec_bits + 1); break;
    case CELL_MOVE_Y: in.field(h.vvec_bits + 1); break;
    default: break;
    }
    return in.p;
}

// 4 x 4 and 8 x 8 cells.
template <int SIZE>
void decode_small_cells(const FrameHeader& h, const uint8_t table[256], Extent e, const uint8_t* ref,
                        uint8_t* dest, int first_cell = 0, size_t first_bit = 0) {
    const CellCode& code = cell_code(h, table, SIZE);
    const CellRecipe* recipes = code.recipes;
    const uint8_t* cell_length = code.cell_length;
    const int columns = (e.width + SIZE - 1) / SIZE;
    // Runs of CELL_SAME: when its code is all zeros (the usual case, the shortest code
    // being the all-zero one) a whole window of them is counted at once.
    const int same_length = h.num_codes > CELL_SAME ? h.code_len[CELL_SAME] : 0;
    const bool zero_same = table[0] == CELL_SAME && same_length > 0;
    struct Run {
        int cells, bits;
    };
    Run zero_runs[65];  // leading zero bits of a window to whole codes
    for (int z = 0; z <= 64; z++) {
        const int cells = zero_same ? std::min(z, 56) / same_length : 0;
        zero_runs[z] = {cells, cells * same_length};
    }
    // A one-bit code (the usual length) needs no table: the run is the zero count, which
    // keeps a memory load off the chain from one cell's position to the next.
    const bool zero_bit_same = zero_same && same_length == 1;
    auto same_run = [&](uint64_t window) -> Run {
        if (zero_bit_same) {
            const int cells = std::min(std::countl_zero(window), 56);
            return {cells, cells};
        }
        if (zero_same) return zero_runs[std::countl_zero(window)];
        const CellRecipe& lead = recipes[window >> 56];
        return {lead.same_run, lead.same_run_bits};
    };
    const uint8_t* start = input_byte_ptr;
    CellStream in(start, input_byte_end, SIZE);
    in.pos = first_bit;
    size_t last_cell = SIZE_MAX;  // bit position of the last cell decoded
    if (columns == 0) return;     // a picture without columns has no cells
    int first_column = first_cell % columns;
    for (int y = first_cell / columns * SIZE; y < e.height; y += SIZE) {
        // Each row of cells is first given its CELL_SAME content, just before its cells
        // are decoded, while those rows are in the first-level cache. A decode that goes
        // on from a cell finds its rows given already.
        if (first_cell == 0) copy_cell_rows(e, SIZE, ref, dest, y, y + SIZE);
        int i = first_column;
        first_column = 0;
        while (i < columns) {
            if (in.pos >= in.limit) in.settle();
            // First the run of CELL_SAME codes that may start here: those cells are
            // already in place.
            uint64_t window = in.window();
            Run run = same_run(window);
            if (run.cells > columns - i) run = {columns - i, (columns - i) * same_length};  // the row ends
            const int run_bits = run.bits;
            in.pos += static_cast<size_t>(run_bits);
            i += run.cells;
            // Then one cell of any type, from the same window if it still holds the
            // cell's code and fields (57 bits in a window, 40 in a code and its fields;
            // the pattern of an 8 x 8 cell is read apart).
            if (i == columns || run_bits > 17) {
                last_cell = in.position() - static_cast<size_t>(same_length);  // the run ends the loop
                continue;
            }
            window <<= run_bits;
            const CellRecipe& c = recipes[window >> 56];
            if (c.symbol > CELL_MOVE_Y) depack_check_failed("0", __LINE__);
            last_cell = in.position();
            const size_t at = in.pos;
            in.pos += cell_length[window >> 56];
            const int off = y * FRAME_ROW + i * SIZE;
            if constexpr (SIZE == 4) {
                cell4(c, window << c.length, ref, dest, off);
            } else {
                cell8(c, window << c.length, in, at + c.length + 16, ref, dest, off);
            }
            i++;
        }
    }
    if (last_cell != SIZE_MAX) input_byte_ptr = frame_end(h, table, SIZE, start, input_byte_end, last_cell);
}

// 4 x 4 and 8 x 8 cells, the common sizes, are decoded in two passes, so that neither
// has to do the work of the other:
// - the first follows the chain from one cell's bit position to the next, which is what
//   bounds the time of a frame. The bits stay in a register refilled without a branch,
//   and one lookup of the next STEP_INDEX_BITS bits gives a whole step: the run of
//   CELL_SAME codes there and the cell after it. Each cell is put, as its place and its
//   fields, on the list of its type.
// - the second writes the cells list by list, each type by a loop of its own that needs
//   no branch on the type.
// The pattern of an 8 x 8 two-colour cell (80 bits with its colours) does not fit the
// bits in hand: the first pass lists where it starts and jumps over it, and the second
// reads it from the record.
constexpr int STEP_INDEX_BITS = 11;
constexpr int STEP_MAX_CELLS = STEP_INDEX_BITS + 1;
constexpr int MAX_CELLS4 = (FRAME_ROW / 4) * ((FRAME_MAX_ROWS + 3) / 4);
constexpr int PATTERN8_BITS = 16 + 64;  // two colours and the pattern of an 8 x 8 cell

struct CellStep {
    uint8_t bits;       // the whole step (for an 8 x 8 pattern, up to its colours)
    uint8_t cells;      // cells it decodes, the run included
    uint8_t fields_at;  // bit position of the cell's fields in the step
    uint8_t symbol;     // the cell's type; CELL_SAME when the index ends inside a code
};

// Displacement fields of at most MOVE_TABLE_BITS bits together are looked up as the
// source's distance in the frame buffer.
constexpr int MOVE_TABLE_BITS = 8;

// The steps of a cell code and field widths for one cell size, kept while frames share them.
struct StepTable {
    CodeKey key;
    std::array<CellStep, 1u << STEP_INDEX_BITS> steps;
    std::array<uint8_t, 1u << STEP_INDEX_BITS> length;  // bits of each step again, for the chain
    int32_t move_delta[8][1u << MOVE_TABLE_BITS];     // by copy type, then the fields
};
StepTable step_cache[2];  // 4 x 4, 8 x 8

// Cell offsets in the frame buffer by cell number, kept while frames share their size.
struct CellOffsets {
    int columns = 0, rows = 0;
    std::array<uint16_t, MAX_CELLS4> offset;
};
CellOffsets offset_cache[2];

// The cell lists: a cell is its fields (the 32 bits after its code; for an 8 x 8
// pattern, the bit position of its colours) in the high half and its offset in the low.
uint64_t cell_list[8][MAX_CELLS4 + 1];

template <int SIZE>
const uint16_t* cell_offsets(int columns, int rows) {
    CellOffsets& c = offset_cache[SIZE == 8];
    if (c.columns != columns || c.rows != rows) {
        for (int n = 0; n < columns * rows; n++) {
            c.offset[n] = static_cast<uint16_t>((n / columns) * SIZE * FRAME_ROW + (n % columns) * SIZE);
        }
        c.columns = columns;
        c.rows = rows;
    }
    return c.offset.data();
}

// The steps for every value of the index: r whole CELL_SAME codes, then each code that
// fits after them, and where none fits, the run alone. The code of a symbol is its first
// prefix in the 8-bit table, cut to its length.
template <int SIZE>
StepTable* cell_steps(const FrameHeader& h, const uint8_t table[256], int same_length) {
    StepTable& t = step_cache[SIZE == 8];
    const CodeKey key = code_key(h);
    if (t.key == key) return &t;
    int code[16];
    for (int s = 0; s < h.num_codes; s++) code[s] = -1;  // longer than 8 bits: never decoded
    for (int k = 255; k >= 0; k--) code[table[k]] = k >> (8 - h.code_len[table[k]]);
    if (code[CELL_SAME] < 0) return nullptr;
    constexpr int K = STEP_INDEX_BITS;
    uint32_t run_code = 0;  // r CELL_SAME codes
    for (int r = 0;; r++) {
        const int p = r * same_length;
        for (int s = 0; s < h.num_codes; s++) {
            const int length = h.code_len[s];
            if (code[s] < 0 || (s == CELL_SAME && p + length <= K)) continue;
            if (p + length <= K) {
                const int free_bits = K - p - length;
                const uint32_t first = ((run_code << length) | static_cast<uint32_t>(code[s])) << free_bits;
                const int cell_bits = SIZE == 8 && s == CELL_PATTERN ? length : cell_recipe(h, s, SIZE).cell_bits;
                const CellStep step{static_cast<uint8_t>(p + cell_bits), static_cast<uint8_t>(r + 1),
                                    static_cast<uint8_t>(p + length), static_cast<uint8_t>(s)};
                std::fill_n(t.steps.begin() + first, 1u << free_bits, step);
            } else {
                const int known = K - p;
                const uint32_t at = (run_code << known) | (static_cast<uint32_t>(code[s]) >> (length - known));
                t.steps[at] = {static_cast<uint8_t>(p), static_cast<uint8_t>(r), 0, CELL_SAME};
            }
        }
        if (p + same_length > K) break;
        run_code = (run_code << same_length) | static_cast<uint32_t>(code[CELL_SAME]);
    }
    for (size_t k = 0; k < t.steps.size(); k++) t.length[k] = t.steps[k].bits;
    for (const int m : {CELL_MOVE_A, CELL_MOVE_B, CELL_MOVE_C, CELL_MOVE_X, CELL_MOVE_Y}) {
        const CellRecipe c = cell_recipe(h, m, SIZE);
        if (c.a_bits + c.b_bits > MOVE_TABLE_BITS) continue;
        for (uint32_t v = 0; v < (1u << (c.a_bits + c.b_bits)); v++) {
            const uint32_t a = v >> c.b_bits, b = v & ((1u << c.b_bits) - 1);
            t.move_delta[m][v] = (displacement(a, c.a_bits) & c.dx_mask) + FRAME_ROW * (displacement(b, c.b_bits) & c.dy_mask);
        }
    }
    t.key = key;
    return &t;
}

// The two passes are built twice, for processors with the BMI2 shifts (one instruction
// that leaves the flags alone: the chain of the first pass is mostly shifts) and for all
// others, and picked at run time.
#define DEPACK_PASS [[gnu::always_inline]] inline

template <int SIZE>
DEPACK_PASS void copy_small_cell(const uint8_t* from, uint8_t* to) {
#pragma GCC unroll 8
    for (int r = 0; r < SIZE; r++) std::memcpy(to + r * FRAME_ROW, from + r * FRAME_ROW, SIZE);
}

// A source outside the reference frame buffer is taken from the same place.
template <int SIZE>
DEPACK_PASS int source_of(int off, int delta) {
    constexpr unsigned max_source = FRAME_BUFFER_BYTES - ((SIZE - 1) * FRAME_ROW + SIZE);
    const int src = off + delta;
    return static_cast<unsigned>(src) <= max_source ? src : off;
}

// The copies of one type: displacement fields of a_bits and b_bits. Each write_ function
// writes the cells of its list before limit (the list's end is above every limit), and
// gives where it stopped.
template <int SIZE>
DEPACK_PASS const uint64_t* write_moves(const CellRecipe& c, const int32_t* move_delta, const uint64_t* list,
                                        uint32_t limit, const uint8_t* ref, uint8_t* dest) {
    const int a_bits = c.a_bits, b_bits = c.b_bits, dx_mask = c.dx_mask, dy_mask = c.dy_mask;
    const int field_bits = a_bits + b_bits;
    if (field_bits <= MOVE_TABLE_BITS) {
        for (; static_cast<uint16_t>(*list) < limit; list++) {
            const uint64_t cell = *list;
            const int off = static_cast<uint16_t>(cell);
            copy_small_cell<SIZE>(ref + source_of<SIZE>(off, move_delta[top_bits(cell, field_bits)]), dest + off);
        }
        return list;
    }
    for (; static_cast<uint16_t>(*list) < limit; list++) {
        const uint64_t cell = *list;
        const int off = static_cast<uint16_t>(cell);
        const int dx = displacement(top_bits(cell, a_bits), a_bits) & dx_mask;
        const int dy = displacement(top_bits(cell << a_bits, b_bits), b_bits) & dy_mask;
        copy_small_cell<SIZE>(ref + source_of<SIZE>(off, dx + FRAME_ROW * dy), dest + off);
    }
    return list;
}

template <int SIZE>
DEPACK_PASS const uint64_t* write_fills(const uint64_t* list, uint32_t limit, uint8_t* dest) {
    for (; static_cast<uint16_t>(*list) < limit; list++) {
        const uint64_t pixels = 0x0101010101010101ull * (*list >> 56);
        uint8_t* to = dest + static_cast<uint16_t>(*list);
#pragma GCC unroll 8
        for (int r = 0; r < SIZE; r++) std::memcpy(to + r * FRAME_ROW, &pixels, SIZE);
    }
    return list;
}

// Two colours, then the pattern bits: for 4 x 4 cells a byte for two rows, the low half
// first, in the list; for 8 x 8 cells a byte a row, read from the record.
template <int SIZE>
DEPACK_PASS const uint64_t* write_patterns(const uint64_t* list, uint32_t limit,
                                           const uint8_t* record, uint8_t* dest) {
    for (; static_cast<uint16_t>(*list) < limit; list++) {
        const uint64_t cell = *list;
        uint8_t* to = dest + static_cast<uint16_t>(cell);
        if constexpr (SIZE == 4) {
            const uint64_t c0 = 0x0101010101010101ull * (cell >> 56);
            const uint64_t flip = c0 ^ (0x0101010101010101ull * ((cell >> 48) & 255));
            const uint64_t rows01 = c0 ^ (flip & kSpread[(cell >> 40) & 255]);
            const uint64_t rows23 = c0 ^ (flip & kSpread[(cell >> 32) & 255]);
            const uint32_t row[4] = {static_cast<uint32_t>(rows01), static_cast<uint32_t>(rows01 >> 32),
                                     static_cast<uint32_t>(rows23), static_cast<uint32_t>(rows23 >> 32)};
            for (int r = 0; r < 4; r++) std::memcpy(to + r * FRAME_ROW, &row[r], 4);
        } else {
            const size_t at = static_cast<size_t>(cell >> 32);
            const uint64_t colours = load_be64(record + (at >> 3)) << (at & 7);
            const uint64_t c0 = 0x0101010101010101ull * (colours >> 56);
            const uint64_t c1 = 0x0101010101010101ull * ((colours >> 48) & 255);
            const size_t bits = at + 16;
            const uint64_t high = load_be64(record + (bits >> 3)) << (bits & 7);
            const uint64_t low = load_be64(record + ((bits + 32) >> 3)) << ((bits + 32) & 7);
            const uint64_t pattern = (high & 0xFFFFFFFF00000000ull) | (low >> 32);
            for (int r = 0; r < 8; r++) pattern_pixels(to + r * FRAME_ROW, 8, static_cast<unsigned>(pattern >> (56 - 8 * r)), c0, c1);
        }
    }
    return list;
}

// Where the two passes leave the frame: the next cell and its bit position.
struct CellsDone {
    int next_cell;
    size_t position;
};

constexpr int BAND_ROWS = 32;
constexpr uint32_t LIST_END = 0xFFFF;  // above the offset of any cell of a picture
static_assert(FRAME_ROW * FRAME_MAX_ROWS <= LIST_END, "cell offsets below the list end");
static_assert(BAND_ROWS % 8 == 0, "bands of whole cells");

template <int SIZE>
DEPACK_PASS CellsDone cell_passes(const FrameHeader& h, Extent e, const StepTable& table, const uint16_t* offset,
                                  int total, const uint8_t* ref, uint8_t* dest) {
    const CellStep* const steps = table.steps.data();
    const uint8_t* const step_length = table.length.data();
    const uint8_t* const start = input_byte_ptr;
    const uint8_t* const end = input_byte_end;
    const uint8_t* p = start;
    uint64_t bits = 0;   // the stream from the bit position on, oldest bit highest
    uint64_t count = 0;  // bits in hand; a load fills all 64
    size_t n = 0;        // the next cell
    uint64_t* list_end[8];
    for (int s = 0; s < 8; s++) list_end[s] = cell_list[s];
    // Whole steps while a step cannot pass the last cell and a load stays in the record;
    // the general loop does the rest, and finds where the frame ends. The next step's
    // index is taken from the bits before the refill (a step is at most 53 bits), which
    // keeps the refill off the chain from one step to the next.
    if (end - p < 8) return {0, 0};
    const uint8_t* const last_load = end - 8;
    const size_t last_cell = static_cast<size_t>(total - STEP_MAX_CELLS);
    bits = load_be64(p);
    p += 7;
    count = 56;
    uint64_t index = bits >> (64 - STEP_INDEX_BITS);
    while (n < last_cell && p <= last_load) {
        const CellStep step = steps[index];
        if (step.symbol > CELL_MOVE_Y) break;  // the general loop reports it
        if (SIZE == 8 && step.symbol == CELL_PATTERN) {
            // Listed by the position of its colours; the bits in hand start again after it.
            const size_t colours = static_cast<size_t>(p - start) * 8 - count + step.fields_at;
            const size_t next = colours + PATTERN8_BITS;
            if (next / 8 + 8 > static_cast<size_t>(end - start)) break;
            *list_end[CELL_PATTERN]++ = (static_cast<uint64_t>(colours) << 32) | offset[n + step.cells - 1];
            n += step.cells;
            bits = load_be64(start + next / 8) << (next & 7);
            index = bits >> (64 - STEP_INDEX_BITS);
            p = start + next / 8 + 7;
            count = 56 - (next & 7);
            continue;
        }
        *list_end[step.symbol]++ = ((bits << step.fields_at) & 0xFFFFFFFF00000000ull) | offset[n + step.cells - 1];
        const uint64_t step_bits = step_length[index];
        bits <<= step_bits;
        index = bits >> (64 - STEP_INDEX_BITS);
        count -= step_bits;
        n += step.cells;
        bits |= load_be64(p) >> count;
        p += 7 - (count >> 3);  // the bytes now wholly in hand
        count |= 56;
    }
    // The second pass goes band by band, each band first given its CELL_SAME content, so
    // that the rows it writes are still in the first-level cache.
    // Each list ends with an offset that no band reaches.
    CellRecipe recipe[8];
    const uint64_t* list[8];
    for (int s = 0; s < 8; s++) {
        recipe[s] = cell_recipe(h, s, SIZE);
        list[s] = cell_list[s];
        *list_end[s] = LIST_END;
    }
    for (int band = 0; band < e.height; band += BAND_ROWS) {
        copy_cell_rows(e, SIZE, ref, dest, band, band + BAND_ROWS);
        const uint32_t limit = std::min<uint32_t>(static_cast<uint32_t>(band + BAND_ROWS) * FRAME_ROW, LIST_END);
        for (const int s : {CELL_MOVE_A, CELL_MOVE_B, CELL_MOVE_C, CELL_MOVE_X, CELL_MOVE_Y}) {
            list[s] = write_moves<SIZE>(recipe[s], table.move_delta[s], list[s], limit, ref, dest);
        }
        list[CELL_FILL] = write_fills<SIZE>(list[CELL_FILL], limit, dest);
        list[CELL_PATTERN] = write_patterns<SIZE>(list[CELL_PATTERN], limit, start, dest);
    }
    return {static_cast<int>(n), static_cast<size_t>(p - start) * 8 - count};
}

// Other processors build the same passes again; have_bmi2() never picks them there.
#if defined(__x86_64__) || defined(__i386__)
#define DEPACK_BMI2 [[gnu::target("bmi,bmi2")]]
#else
#define DEPACK_BMI2
#endif

template <int SIZE>
DEPACK_BMI2 CellsDone cell_passes_bmi2(const FrameHeader& h, Extent e, const StepTable& table, const uint16_t* offset,
                                       int total, const uint8_t* ref, uint8_t* dest) {
    return cell_passes<SIZE>(h, e, table, offset, total, ref, dest);
}

template <int SIZE>
CellsDone cell_passes_plain(const FrameHeader& h, Extent e, const StepTable& table, const uint16_t* offset, int total,
                            const uint8_t* ref, uint8_t* dest) {
    return cell_passes<SIZE>(h, e, table, offset, total, ref, dest);
}

bool have_bmi2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

template <int SIZE>
void decode_two_pass(const FrameHeader& h, const uint8_t table[256], Extent e, const uint8_t* ref, uint8_t* dest) {
    const int columns = (e.width + SIZE - 1) / SIZE, rows = (e.height + SIZE - 1) / SIZE;
    const int total = columns * rows;
    // A CELL_SAME code of no bits is the only code: every cell is the same and takes no
    // bits, which the general loop counts a row at a time.
    const int same_length = h.num_codes > CELL_SAME ? h.code_len[CELL_SAME] : 0;
    const StepTable* steps = same_length == 0 || same_length > 8 ? nullptr : cell_steps<SIZE>(h, table, same_length);
    if (steps == nullptr || total <= STEP_MAX_CELLS) {
        decode_small_cells<SIZE>(h, table, e, ref, dest);
        return;
    }
    const uint16_t* offset = cell_offsets<SIZE>(columns, rows);
    const CellsDone done = decode_path == DECODE_FAST && have_bmi2()
                               ? cell_passes_bmi2<SIZE>(h, e, *steps, offset, total, ref, dest)
                               : cell_passes_plain<SIZE>(h, e, *steps, offset, total, ref, dest);
    decode_small_cells<SIZE>(h, table, e, ref, dest, done.next_cell, done.position);
}

void decode_all_cells(const FrameHeader& h, const uint8_t table[256], Extent e, const uint8_t* ref,
                      uint8_t* dest) {
    switch (h.cell_log2) {
    case 2: decode_two_pass<4>(h, table, e, ref, dest); break;
    case 3: decode_two_pass<8>(h, table, e, ref, dest); break;
    case 4: decode_cells<16>(h, table, e, ref, dest); break;
    default: decode_cells<0>(h, table, e, ref, dest); break;
    }
}

}  // namespace

uint16_t ReadBits(int n) {
    if (n <= 0) return 0;
    if (n > 8) {
        const uint16_t high = ReadBits(n - 8);
        return static_cast<uint16_t>((high << 8) | ReadBits(8));
    }
    // The n bits may straddle the current byte and the next one.
    const unsigned pair = (byte_at(input_byte_ptr) << 8) | byte_at(input_byte_ptr + 1);
    const unsigned value = (pair >> (16 - input_bit_pos - n)) & kBitMask[n];
    input_bit_pos = static_cast<uint16_t>(input_bit_pos + n);
    if (input_bit_pos >= 8) {
        input_bit_pos -= 8;
        advance_input();
    }
    return static_cast<uint16_t>(value);
}

void sortn(const uint16_t* keys, int n) {
    n = std::clamp(n, 0, 256);
    for (int i = 0; i < n; i++) sort_key[i] = static_cast<uint8_t>(i);
    // Bubble passes over a shrinking range; equal keys keep their order.
    for (int m = n - 1; m > 0; m--) {
        bool swapped = false;
        for (int i = 0; i < m; i++) {
            if (keys[sort_key[i]] > keys[sort_key[i + 1]]) {
                std::swap(sort_key[i], sort_key[i + 1]);
                swapped = true;
            }
        }
        if (!swapped) break;
    }
}

uint16_t read_frame_start(const BITMAPINFOHEADER* info, FrameHeader& h, uint8_t code_table[256]) {
    read_frame_header(h);
    if (h.frame_type == 0 || h.frame_type > 7) return DEPACK_BAD_FRAME_TYPE;
    if (!build_code(h, code_table)) return DEPACK_INCOMPLETE_CODE;
    const int size = 1 << h.cell_log2;
    const int rows = (info->biHeight + size - 1) / size * size;
    if (h.cell_log2 > 5 || info->biWidth < 0 || info->biWidth > FRAME_ROW || info->biHeight < 0 ||
        info->biHeight > FRAME_MAX_ROWS || rows * FRAME_ROW > static_cast<int>(FRAME_BUFFER_BYTES)) {
        return DEPACK_OUTSIDE_FRAME;
    }
    return DEPACK_OK;
}

int Decode(const BITMAPINFOHEADER* info, const uint8_t* prev, uint8_t* dest,
           const uint8_t* pPackDat, uint32_t packLen, uint8_t* work) {
    if (decode_path == DECODE_REFERENCE) return DecodeReference(info, prev, dest, pPackDat, packLen, work);
    DEPACK_CHECK(pPackDat);
    input_byte_ptr = pPackDat;
    input_byte_end = pPackDat + packLen;
    input_bit_pos = 0;
    FrameHeader h{};
    uint8_t table[256];
    const uint16_t refused = read_frame_start(info, h, table);
    if (refused != DEPACK_OK) {
        ErrorCodeX = refused;
        return 0;
    }
    const uint8_t* ref = prev;
    if (h.shift_word != 0) {
        const auto sy = static_cast<int8_t>(h.shift_word >> 8);
        const auto sx = static_cast<int8_t>(h.shift_word & 0xFF);
        ShiftDIB(info, prev, work, sx, sy);
        ref = work;
    }
    decode_all_cells(h, table, frame_extent(info), ref, dest);
    ErrorCodeX = DEPACK_OK;
    return 1;
}

namespace {

// A long copy between two frame buffers whose destination lies a few bytes after the
// source within a 4096-byte page (a shift right, or up by a multiple of 64 rows with a
// small shift right): forwards, each load would then wait on the store just made to the
// same page offset, and memcpy's string move runs 15 times slower than normal on some
// processors. Copied backwards in blocks, every load is ahead of those stores.
void copy_shifted(uint8_t* dst, const uint8_t* src, size_t count) {
    const size_t page_distance = static_cast<size_t>(dst - src) & 4095;
    if (page_distance == 0 || page_distance >= 64) {
        std::memcpy(dst, src, count);
        return;
    }
    constexpr size_t BLOCK = 64;
    size_t left = count;
    for (; left >= BLOCK; left -= BLOCK) std::memcpy(dst + left - BLOCK, src + left - BLOCK, BLOCK);
    std::memcpy(dst, src, left);
}

}  // namespace

void ShiftDIB(const BITMAPINFOHEADER* info, const uint8_t* src, uint8_t* dst, int16_t sx,
              int16_t sy) {
    const Extent e = frame_extent(info);
    const int rows = e.height - std::abs(sy);
    const int columns = e.width - std::abs(sx);
    if (rows <= 0 || columns <= 0) {
        std::memcpy(dst, src, SCREEN_IMAGE_BYTES);
        return;
    }
    const int src_row = std::max(-sy, 0), src_col = std::max(-sx, 0);
    const int dst_row = std::max<int>(sy, 0), dst_col = std::max<int>(sx, 0);
    // Rows below and above the shifted band stay as they are in src.
    const int band_start = dst_row * FRAME_ROW, band_end = (dst_row + rows) * FRAME_ROW;
    std::memcpy(dst, src, band_start);
    std::memcpy(dst + band_end, src + band_end, SCREEN_IMAGE_BYTES - band_end);
    // Rows are 320 bytes apart in both buffers, so the shifted pixels of the whole band
    // are one run of bytes; the margins it runs over are put back from src afterwards.
    copy_shifted(dst + band_start + dst_col, src + (src_row * FRAME_ROW + src_col), (rows - 1) * FRAME_ROW + columns);
    const int gap = FRAME_ROW - columns;  // from a row's last shifted pixel to the next row's first
    auto keep = [&](int at, int count) {
        count = std::min(count, static_cast<int>(SCREEN_IMAGE_BYTES) - at);
        if (count > 0) std::memcpy(dst + at, src + at, count);
    };
    keep(band_start, dst_col);
    for (int y = dst_row; y < dst_row + rows; y++) keep(y * FRAME_ROW + dst_col + columns, gap);
}

int PlotErrPixonDIB8(const uint8_t* record, const BITMAPINFOHEADER* info, uint8_t* dest,
                     uint32_t available) {
    if (available < 2) return 1;
    const uint32_t end = std::min<uint32_t>(read_u16(record), available);
    const Extent e = frame_extent(info);
    if (e.width == 0) return 1;  // no pixel positions at all
    int64_t column = 0, p = 0;
    for (uint32_t i = 2; i < end; i++) {
        const uint8_t b = record[i];
        if (b >= 240) {
            column += (b - 239) * 240;  // rows are settled by the next pixel
            p += (b - 239) * 240;
            continue;
        }
        column += b;
        p += b;
        const int64_t wraps = column / e.width;
        column -= wraps * e.width;
        p += wraps * (FRAME_ROW - e.width);
        if (i + 1 >= end) break;
        // A pixel that would leave the frame buffer ends the record.
        if (p >= static_cast<int64_t>(FRAME_BUFFER_BYTES)) break;
        dest[p] = record[++i];
        column++;
        p++;
    }
    return 1;
}

int PlotBlobonDIB(const BITMAPINFOHEADER* info, const uint8_t* record, uint8_t* dest,
                  uint32_t available) {
    if (available < 4) return 1;
    const uint32_t length = read_u16(record + 2);
    if (length <= 4) return 1;
    const uint32_t limit = std::min(length, available);  // bytes that may be read
    const uint32_t last = length - 1;                    // painting ends at or past here
    const Extent e = frame_extent(info);
    const uint8_t flags = record[1];
    const int first_row = (flags & 4) ? 1 : 0;
    const int row_pairs = e.height / 2 - first_row;
    uint32_t q = 4;
    int64_t pending = -1;
    for (int k = 0; k < row_pairs; k++) {
        int p = (first_row + 2 * k) * FRAME_ROW;
        int64_t pairs = e.width / 2;
        if (flags & ((k % 2 == 0) ? 2 : 1)) {
            p += 1;
            pairs -= 1;
        }
        for (;;) {
            int64_t skip = pending;
            pending = -1;
            if (skip < 0) {
                if (q >= limit) return 1;
                skip = record[q++];
                if (skip == 255) {
                    uint8_t more;
                    do {
                        if (q >= limit) return 1;
                        more = record[q++];
                        skip += more;
                    } while (more == 255);
                }
            }
            if (skip >= pairs) {
                pending = skip - std::max<int64_t>(pairs, 0);
                break;
            }
            // skip < pairs keeps the 2 x 2 block inside this row pair.
            p += static_cast<int>(2 * skip);
            if (q >= limit) return 1;
            const uint8_t value = record[q++];
            dest[p] = dest[p + 1] = dest[p + FRAME_ROW] = dest[p + FRAME_ROW + 1] = value;
            p += 2;
            if (q >= last) return 1;
            pairs -= skip + 1;
            if (pairs == 0) break;
        }
    }
    return 1;
}
