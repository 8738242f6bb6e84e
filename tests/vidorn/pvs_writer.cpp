// pvs_writer.cpp -- builds PVS animation files cell by cell, for tests, fuzz seeds and benchmarks
#include "pvs_writer.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <stdexcept>

namespace pvs {

namespace {

// Little-endian, low byte first; only the low 16 bits of v are kept.
void put16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Small deterministic generator, so that files are the same on every machine.
struct Lcg {
    // Seeded by the caller; next() wraps it modulo 2^32 through unsigned arithmetic and returns
    // its upper 24 bits.
    uint32_t state;
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    // Range 0 .. n-1; n must be positive.
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

}  // namespace

// Writes the low `bits` bits of value, highest first, appending a zero byte whenever the last one
// is full. On an empty writer put(0b101, 3) gives byte 0xA0 with used 3.
void BitWriter::put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; i--) {
        if (used == 0) bytes.push_back(0);
        if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> used);
        used = (used + 1) % 8;
    }
}

// The rest of a partial last byte stays zero as padding.
void BitWriter::align() { used = 0; }

// The stable sort by length keeps ties in symbol order; next is the running 8-bit prefix, and each
// symbol takes its top len bits and advances it by 2^(8-len). Lengths {1,2,2} give codes 0, 10
// (128 >> 6) and 11. Lengths above 8 keep code 0.
std::vector<uint32_t> canonical_codes(const std::vector<int>& lengths) {
    std::vector<int> order(lengths.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lengths[a] < lengths[b]; });
    std::vector<uint32_t> codes(lengths.size());
    uint32_t next = 0;  // as an 8-bit prefix value
    for (int s : order) {
        if (lengths[s] > 8) continue;
        codes[s] = next >> (8 - lengths[s]);
        next += 256u >> lengths[s];
    }
    return codes;
}

// Positive d is stored as d - 1 and negative d as its w-bit two's complement, so zero cannot be
// coded. With w = 3, +1 gives 0, +4 gives 3, -4 gives 4 and -1 gives 7.
uint32_t displacement_field(int d, int w) {
    if (d == 0 || d > (1 << (w - 1)) || d < -(1 << (w - 1))) throw std::invalid_argument("displacement");
    return d > 0 ? static_cast<uint32_t>(d - 1) : static_cast<uint32_t>(d + (1 << w));
}

// The zero field after the first 4 bits is 15 bits wide when the type bit of value 2 is set and 13
// otherwise; the shift bytes follow only when the bit of value 4 is set.
FrameWriter::FrameWriter(const FrameDesc& desc) : desc_(desc), codes_(canonical_codes(desc.code_len)) {
    int type = desc.frame_type;
    if (desc.shift_x != 0 || desc.shift_y != 0) type |= 4;
    out_.put(type, 8);
    out_.put(0, 4);
    out_.put(0, (type & 2) ? 15 : 13);
    out_.put(desc.cell_log2, 3);
    out_.put(0, 3);
    if (type & 4) {
        // The cast to uint8_t gives the two's complement byte, so a shift of -1 is written as
        // 0xFF.
        out_.put(static_cast<uint8_t>(desc.shift_y), 8);
        out_.put(static_cast<uint8_t>(desc.shift_x), 8);
    }
    out_.put(0, 8);
    for (int bits : desc.vec_bits) out_.put(bits, 4);
    out_.put(desc.hvec_bits, 4);
    out_.put(desc.vvec_bits, 4);
    // Only the low 4 bits of the count and of each length are written.
    out_.put(static_cast<uint32_t>(desc.code_len.size()), 4);
    for (int len : desc.code_len) out_.put(len, 4);
    out_.align();
    header_bytes_ = out_.bytes.size();
}

// Models the decoder's refill in whole bytes: with 3 bits held and 8 needed, one byte is fetched
// and 11 are then held.
void FrameWriter::fetch_until(int bits) {
    while (valid_ < bits) {
        valid_ += 8;
        fetched_++;
    }
}

FrameWriter& FrameWriter::symbol(int s) {
    // The decoder holds at least 8 bits before decoding a type, so the count is topped up to 8
    // whatever the code's length.
    if (valid_ < 8) fetch_until(8);
    const int len = desc_.code_len.at(s);
    out_.put(codes_[s], len);
    valid_ -= len;
    return *this;
}

FrameWriter& FrameWriter::field(uint32_t value, int bits) {
    fetch_until(bits);
    out_.put(value, bits);
    valid_ -= bits;
    return *this;
}

FrameWriter& FrameWriter::byte(uint8_t v) { return field(v, 8); }

FrameWriter& FrameWriter::move(int type, int dx, int dy) {
    const int w = desc_.vec_bits.at(type);
    symbol(type);
    field(displacement_field(dx, w), w);
    return field(displacement_field(dy, w), w);
}

FrameWriter& FrameWriter::fill(uint8_t colour) { return symbol(3).byte(colour); }

FrameWriter& FrameWriter::pattern(uint8_t colour0, uint8_t colour1, const Bytes& pattern_bytes) {
    symbol(4).byte(colour0).byte(colour1);
    for (uint8_t b : pattern_bytes) byte(b);
    return *this;
}

FrameWriter& FrameWriter::same() { return symbol(5); }

FrameWriter& FrameWriter::move_x(int dx) {
    // hvec_bits 3 gives a 4-bit field covering -8 .. 8.
    const int w = desc_.hvec_bits + 1;
    return symbol(6).field(displacement_field(dx, w), w);
}

FrameWriter& FrameWriter::move_y(int dy) {
    const int w = desc_.vvec_bits + 1;
    return symbol(7).field(displacement_field(dy, w), w);
}

Bytes FrameWriter::finish() const {
    // Pads with zeros up to the header plus the fetched bytes, so anything appended begins exactly
    // where the decoder stops reading.
    Bytes bytes = out_.bytes;
    bytes.resize(header_bytes_ + fetched_, 0);
    return bytes;
}

Bytes blob_record(uint8_t flags, const Bytes& runs) {
    Bytes out{0x43, flags};
    put16(out, static_cast<uint32_t>(4 + runs.size()));
    out.insert(out.end(), runs.begin(), runs.end());
    return out;
}

Bytes errpix_record(const Bytes& entries) {
    Bytes out{0x50};
    put16(out, static_cast<uint32_t>(2 + entries.size()));
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes key_record(const KeyFrame& key) {
    Bytes out;
    put32(out, 40);
    put32(out, static_cast<uint32_t>(key.width));
    put32(out, static_cast<uint32_t>(key.height));
    put16(out, 1);
    put16(out, key.bit_count);
    put32(out, key.compression);
    put32(out, key.size_image);
    put32(out, 0);
    put32(out, 0);
    put32(out, key.clr_used);
    put32(out, 0);
    // No table above 8 bits per pixel; otherwise the low 16 bits of clr_used give the count, 0
    // meaning 256. Entries past the given colours are written as zeros.
    const size_t entries = key.bit_count > 8 ? 0 : (key.clr_used ? (key.clr_used & 0xFFFF) : 256);
    for (size_t i = 0; i < entries; i++) {
        const std::array<uint8_t, 3> c = i < key.colours.size() ? key.colours[i] : std::array<uint8_t, 3>{};
        out.insert(out.end(), {c[2], c[1], c[0], 0});
    }
    out.insert(out.end(), key.bits.begin(), key.bits.end());
    out.resize(out.size() + key.filler, 0);
    return out;
}

Bytes raw_bits(int width, int height, const Bytes& pixels) {
    // Width 13 gives stride 16; padding bytes stay zero, and pixels must hold width * height
    // bytes.
    const int stride = (width + 3) & ~3;
    Bytes out(static_cast<size_t>(stride) * height, 0);
    for (int r = 0; r < height; r++) {
        std::copy_n(pixels.begin() + static_cast<ptrdiff_t>(r) * width, width,
                    out.begin() + static_cast<ptrdiff_t>(r) * stride);
    }
    return out;
}

std::vector<std::array<uint8_t, 3>> test_palette() {
    std::vector<std::array<uint8_t, 3>> colours(256);
    for (int i = 0; i < 256; i++) {
        colours[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)};
    }
    return colours;
}

Bytes build(const File& file) {
    const size_t n = 1 + file.frames.size();
    std::vector<uint32_t> key_lengths{static_cast<uint32_t>(file.first_key.size())};
    for (const Record& r : file.frames) {
        if (r.key) key_lengths.push_back(static_cast<uint32_t>(r.bytes.size()));
    }
    // Size of the header block: 4 for the first two words, 2 per later record, 4 per key length
    // and 4 reserved. Three frames with one key give 6 + 4 + 6 = 16.
    const size_t header = 2 * n + 4 * key_lengths.size() + 6;
    Bytes out;
    put16(out, static_cast<uint32_t>(header));
    put16(out, 0);
    for (const Record& r : file.frames) put16(out, r.key ? 0 : static_cast<uint32_t>(r.bytes.size()));
    for (uint32_t len : key_lengths) put32(out, len);
    put16(out, file.reserved[0]);
    put16(out, file.reserved[1]);
    out.insert(out.end(), file.first_key.begin(), file.first_key.end());
    for (const Record& r : file.frames) out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    return out;
}

Bytes synthetic_animation(int cell_log2, int frames, uint32_t seed, int width, int height) {
    Lcg rng{seed};
    KeyFrame key;
    key.width = width;
    key.height = height;
    key.colours = test_palette();
    Bytes pixels(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(x + 3 * y);
    }
    key.bits = raw_bits(width, height, pixels);
    File file;
    file.first_key = key_record(key);

    const int size = 1 << cell_log2;
    // cols rounds down and rows rounds up: 200 rows of 16-pixel cells gives 13 rows.
    const int cols = width / size;
    const int rows = (height + size - 1) / size;
    for (int f = 2; f <= frames; f++) {
        FrameDesc desc;
        desc.cell_log2 = cell_log2;
        desc.vec_bits = {2, 3, 4};
        desc.hvec_bits = 3;
        desc.vvec_bits = 2;
        // Frequent types get short codes: same 2 bits, moves 3, the rest 3 or 4.
        desc.code_len = {3, 3, 3, 3, 4, 2, 4, 3};
        // Every fifth frame draws a shift of -3 .. 3 columns and -2 .. 2 rows; a draw of 0, 0
        // leaves the shift bit clear.
        if (f % 5 == 0) {
            desc.shift_x = rng.below(7) - 3;
            desc.shift_y = rng.below(5) - 2;
        }
        FrameWriter w(desc);
        for (int cy = 0; cy < rows; cy++) {
            for (int cx = 0; cx < cols; cx++) {
                // Displacements that keep the source cell inside the picture.
                const int x = cx * size, y = cy * size;
                auto dx_ok = [&](int d) { return x + d >= 0 && x + d + size <= width; };
                auto dy_ok = [&](int d) { return y + d >= 0 && y + d + size <= rows * size && (y + d + size) <= 204; };
                // The odds are 40% same, 25% move, 10% move_x, 7% move_y, 10% fill and 8% pattern.
                // For cells below 4 pixels, size * size / 8 is 0, so fill replaces pattern.
                const int pick = rng.below(100);
                if (pick < 40) {
                    w.same();
                } else if (pick < 65) {
                    const int type = rng.below(3);
                    // half is the largest codable magnitude, 2^(w-1); a draw of 0 or one outside
                    // the picture becomes +1 if that fits, else -1.
                    const int half = 1 << (desc.vec_bits[type] - 1);
                    int dx = rng.below(2 * half + 1) - half, dy = rng.below(2 * half + 1) - half;
                    if (dx == 0 || !dx_ok(dx)) dx = dx_ok(1) ? 1 : -1;
                    if (dy == 0 || !dy_ok(dy)) dy = dy_ok(1) ? 1 : -1;
                    w.move(type, dx, dy);
                } else if (pick < 75) {
                    int dx = rng.below(8) - 4;
                    if (dx == 0 || !dx_ok(dx)) dx = dx_ok(1) ? 1 : -1;
                    w.move_x(dx);
                } else if (pick < 82) {
                    int dy = rng.below(4) - 2;
                    if (dy == 0 || !dy_ok(dy)) dy = dy_ok(1) ? 1 : -1;
                    w.move_y(dy);
                } else if (pick < 92 || size < 4) {
                    w.fill(static_cast<uint8_t>(rng.next()));
                } else {
                    Bytes bits(static_cast<size_t>(size * size / 8));
                    for (uint8_t& b : bits) b = static_cast<uint8_t>(rng.next());
                    w.pattern(static_cast<uint8_t>(rng.next()), static_cast<uint8_t>(rng.next()), bits);
                }
            }
        }
        Bytes record = w.finish();
        // Every third frame gets two zero bytes and a blob record, and every fourth an error-pixel
        // record; frame 12 gets both, blob first.
        if (f % 3 == 0) {
            record = concat({record, Bytes{0, 0},
                             blob_record(static_cast<uint8_t>(f & 7), {3, 40, 255, 20, 41, 0, 42})});
        }
        if (f % 4 == 0) record = concat({record, errpix_record({0xF0, 5, 10, 6, 0xF3, 200, 7})});
        file.frames.push_back({record, false});
    }
    return build(file);
}

bool write_file(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // The file is closed even after a short write; false means that open, write or close failed.
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace pvs
