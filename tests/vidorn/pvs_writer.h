// pvs_writer.h -- builds PVS animation files cell by cell, for tests, fuzz seeds and benchmarks
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pvs {

using Bytes = std::vector<uint8_t>;

// Most significant bit first, as the decoder reads.
struct BitWriter {
    Bytes bytes;
    int used = 0;  // bits used in the last byte (0 = last byte full or none)
    void put(uint32_t value, int bits);
    void align();
};

// The coded frame header. A nonzero shift sets the frame type's bit of value 4.
struct FrameDesc {
    int frame_type = 1;
    int cell_log2 = 3;
    int shift_y = 0;  // rows, signed 8-bit (first byte of the shift word)
    int shift_x = 0;  // pixels, signed 8-bit (second byte)
    std::array<int, 3> vec_bits{4, 4, 4};
    int hvec_bits = 3;
    int vvec_bits = 3;
    // Code length of each cell-type symbol; the default gives all eight types 3 bits.
    std::vector<int> code_len{3, 3, 3, 3, 3, 3, 3, 3};
};

// Canonical codes of a length list (symbols sorted by length, then by number).
std::vector<uint32_t> canonical_codes(const std::vector<int>& lengths);
// A displacement d (nonzero, -2^(w-1) .. 2^(w-1)) as a w-bit field.
uint32_t displacement_field(int d, int w);

// Writes one coded frame; finish() gives exactly the bytes the decoder consumes (it
// follows the decoder's byte fetching, so special records can follow directly).
class FrameWriter {
public:
    explicit FrameWriter(const FrameDesc& desc);
    FrameWriter& move(int type, int dx, int dy);  // CELL_MOVE_A/B/C (0, 1, 2)
    FrameWriter& fill(uint8_t colour);
    FrameWriter& pattern(uint8_t colour0, uint8_t colour1, const Bytes& pattern_bytes);
    FrameWriter& same();
    FrameWriter& move_x(int dx);
    FrameWriter& move_y(int dy);
    FrameWriter& symbol(int s);  // the code of any symbol, fields left to the caller
    FrameWriter& field(uint32_t value, int bits);
    FrameWriter& byte(uint8_t v);
    Bytes finish() const;

private:
    void fetch_until(int bits);
    FrameDesc desc_;
    std::vector<uint32_t> codes_;
    BitWriter out_;
    size_t header_bytes_ = 0;
    int valid_ = 0;       // bits the decoder holds in its accumulator
    size_t fetched_ = 0;  // bytes the decoder has fetched after the header
};

// Special records that follow the coded frame.
Bytes blob_record(uint8_t flags, const Bytes& runs);   // tag, flags, B = 4 + runs, runs
Bytes errpix_record(const Bytes& entries);             // tag, L = 2 + entries, entries
Bytes concat(std::initializer_list<Bytes> parts);

// A key frame record: info header, colour table, image bits, filler.
struct KeyFrame {
    int32_t width = 320;
    int32_t height = 200;
    uint16_t bit_count = 8;
    uint32_t compression = 0;  // 0 raw, else RLE8
    uint32_t size_image = 0;   // stored biSizeImage; 0 lets the reader compute it
    uint32_t clr_used = 0;     // 0 = 256
    std::vector<std::array<uint8_t, 3>> colours;  // (red, green, blue) written as B, G, R, 0
    Bytes bits;            // stored image bits
    uint32_t filler = 0;   // zero bytes after the bits
};
Bytes key_record(const KeyFrame& key);
// Raw bits from a picture in buffer order (bottom row first, width bytes per row).
Bytes raw_bits(int width, int height, const Bytes& pixels);
// A palette whose entry i is (i, 255 - i, i * 7) in 8-bit components.
std::vector<std::array<uint8_t, 3>> test_palette();

// A whole file: header block, the key frame record, then the later records in order.
// A later record marked key is a key frame record (length word 0, key length table).
struct Record {
    Bytes bytes;
    bool key = false;
};
struct File {
    Bytes first_key;
    std::vector<Record> frames;  // frames 2 .. N
    uint16_t reserved[2] = {0, 0};
};
Bytes build(const File& file);

// Deterministic 320 x 200 (or smaller) animation using every cell type, shifts, blobs
// and error pixels; the key frame is a gradient.
Bytes synthetic_animation(int cell_log2, int frames, uint32_t seed, int width = 320,
                          int height = 200);

bool write_file(const std::string& path, const Bytes& bytes);

}  // namespace pvs
