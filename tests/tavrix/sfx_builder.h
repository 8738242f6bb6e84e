// sfx_builder.h -- independent reference for test expectations: SFX bytes and the run-length code
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, least significant first; put_le(b, 0x1234, 2) appends 0x34, 0x12.
inline void put_le(bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Appends all four bytes of v, most significant first, the order used for chunk lengths.
inline void put_be(bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_text(bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
// Reads n little-endian bytes starting at at; b.at throws std::out_of_range when they run past the
// end.
inline uint32_t get_le(const bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<size_t>(i));
    return v;
}
inline uint32_t get_be(const bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b.at(at + static_cast<size_t>(i));
    return v;
}

// The run-length stream, written the plain way: greedy from the front, one byte at a time.
inline bytes reference_rle(const bytes& in) {
    // A run packet is 128 + count − 1 followed by the byte, for 2 to 128 equal bytes. A literal
    // packet is count − 1 followed by 1 to 128 bytes.
    bytes out;
    size_t i = 0, n = in.size();
    while (i < n) {
        size_t left = n - i;
        size_t limit = left < 128 ? left : 128;
        if (left > 1 && in[i] == in[i + 1]) {
            size_t run = 1;
            while (run < limit && in[i + run] == in[i]) ++run;
            out.push_back(static_cast<uint8_t>(run - 1 + 128));
            out.push_back(in[i]);
            i += run;
        } else {
            size_t lit = 0;
            // The byte at j joins the literal before the pair check, so a literal ends on the
            // first byte of a pair. For example, {1,2,3,3} gives 2,1,2,3 and then the lone 3 as
            // 0,3.
            while (lit < limit) {
                size_t j = i + lit++;
                if (j + 1 < n && in[j] == in[j + 1]) break;
            }
            out.push_back(static_cast<uint8_t>(lit - 1));
            out.insert(out.end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + lit));
            i += lit;
        }
    }
    return out;
}

// Fields of one record for record_bytes; length_field is written only when length_set is true,
// otherwise the data size is.
struct record_spec {
    uint8_t type = 2, stereo = 1;
    uint16_t volume = 32767, pan = 32768, pitch = 0;
    uint8_t process = 1;
    bool compressed = false;
    bytes data;             // sample bytes (uncompressed)
    uint32_t length_field;  // sample_length written; defaults to data size
    bool length_set = false;
};

inline record_spec make_record(const bytes& data, bool compressed = false) {
    record_spec r;
    r.data = data;
    r.compressed = compressed;
    return r;
}

// The header is 17 bytes: type, stereo, volume, pan and pitch little-endian, process, the
// compressed flag, a zero byte, a zero word and the sample length. Compressed data follows as a
// four-byte stream size and the reference stream, otherwise as the raw bytes.
inline bytes record_bytes(const record_spec& r) {
    bytes b;
    b.push_back(r.type);
    b.push_back(r.stereo);
    put_le(b, r.volume, 2);
    put_le(b, r.pan, 2);
    put_le(b, r.pitch, 2);
    b.push_back(r.process);
    b.push_back(r.compressed ? 1 : 0);
    b.push_back(0);
    put_le(b, 0, 2);
    put_le(b, r.length_set ? r.length_field : static_cast<uint32_t>(r.data.size()), 4);
    if (r.compressed) {
        bytes s = reference_rle(r.data);
        put_le(b, static_cast<uint32_t>(s.size()), 4);
        b.insert(b.end(), s.begin(), s.end());
    } else {
        b.insert(b.end(), r.data.begin(), r.data.end());
    }
    return b;
}

// Always 32 bytes: the name is cut at 32 and zero-padded, so a 32-character name has no
// terminating zero.
inline bytes name_field(const std::string& name) {
    bytes b(32, 0);
    for (size_t i = 0; i < name.size() && i < 32; ++i) b[i] = static_cast<uint8_t>(name[i]);
    return b;
}

// The framing is FXHD (8 + 34 bytes: the name field and a two-byte record count), the FXDT tag and
// length (8), and END (4). That gives 54 bytes around the records, which sit back to back.
inline bytes sfx_bytes(const std::string& name, const std::vector<record_spec>& records) {
    bytes data;
    for (const record_spec& r : records) {
        bytes rb = record_bytes(r);
        data.insert(data.end(), rb.begin(), rb.end());
    }
    bytes b;
    put_text(b, "FXHD");
    put_be(b, 34);
    bytes nf = name_field(name);
    b.insert(b.end(), nf.begin(), nf.end());
    put_le(b, static_cast<uint32_t>(records.size()), 2);
    put_text(b, "FXDT");
    put_be(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    put_text(b, "END ");
    return b;
}

// Deterministic pseudo-random bytes.
inline bytes random_bytes(size_t n, uint32_t seed) {
    bytes b(n);
    // The seed is spread by a multiply, then each byte takes bits 11 to 18 of a 13/17/5 xorshift
    // state, so equal seeds give equal bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(x >> 11);
    }
    return b;
}
