// sfx.cpp -- SFX records and chunks, and the run-length codec
#include "tavrix/sfx.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tavrix/qfile.h"
#include "tavrix/tavrix.h"

namespace {

// The stage holds packed output in rle_encode and packed input in rle_decode_stream, so those
// calls must not overlap.
constexpr size_t STAGE_SIZE = 64 * 1024;
uint8_t stage[STAGE_SIZE];

// ONES times a byte copies it into all eight lanes; HIGHS selects each lane's top bit.
constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGHS = 0x8080808080808080ull;
// The word scans rely on countr_zero finding the first byte in memory order, which holds only on
// little-endian machines.
constexpr bool FAST_SCAN = std::endian::native == std::endian::little;

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Length of the run of bytes equal to in[pos], at most `limit`.
size_t run_length(const uint8_t* in, size_t pos, size_t limit) {
    // Callers keep pos+limit within the data, so the 8-byte loads stay in bounds. In 5 5 5 5 7
    // with limit 5 the run is 4. In the word loop, XOR with the pattern zeroes equal bytes, and
    // countr_zero/8 is the index of the first byte that differs.
    const uint8_t value = in[pos];
    size_t k = 1;
    if (FAST_SCAN) {
        const uint64_t pattern = ONES * value;
        while (k + 8 <= limit) {
            uint64_t diff = load64(in + pos + k) ^ pattern;
            if (diff) return k + static_cast<size_t>(std::countr_zero(diff) / 8);
            k += 8;
        }
    }
    while (k < limit && in[pos + k] == value) ++k;
    return k;
}

// Copies a literal from in[pos] to out: bytes up to and including the first one that
// equals its successor, at most `limit`. Answers its length. Whole 16- and 8-byte blocks
// are compared and copied while their last byte has a successor; a block copied past the
// literal's end stays inside the packet room (129 bytes) and is overwritten by the next
// packet.
size_t copy_literal(const uint8_t* in, size_t n, size_t pos, size_t limit, uint8_t* out) {
    // In 1 2 3 3 3 the literal is 1 2 3, since the 3 at index 2 equals its successor. The next
    // packet then starts at index 3 with a run of two 3s.
    size_t k = 0;
    if (FAST_SCAN) {
        // pos is always below n, so n-pos-1 cannot wrap.
        size_t comparable = n - pos - 1 < limit ? n - pos - 1 : limit;  // bytes with a successor
#if defined(__SSE2__)
        // Sample data is mostly literal: sixteen neighbour pairs at a time.
        while (k + 16 <= comparable) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos + k));
            __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos + k + 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), bytes);
            // Bit i is set where byte i equals byte i+1.
            unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, next)));
            if (equal) return k + static_cast<size_t>(std::countr_zero(equal)) + 1;
            k += 16;
        }
#endif
        while (k + 8 <= comparable) {
            uint64_t word = load64(in + pos + k);
            uint64_t x = word ^ load64(in + pos + k + 1);
            std::memcpy(out + k, &word, 8);
            // Marks the top bit of each lane where x is zero (bytes equal); the lowest mark is
            // always exact.
            uint64_t zero = (x - ONES) & ~x & HIGHS;
            if (zero) return k + static_cast<size_t>(std::countr_zero(zero) / 8) + 1;
            k += 8;
        }
    }
    while (k < limit) {
        size_t i = pos + k;
        out[k++] = in[i];
        if (i + 1 < n && in[i] == in[i + 1]) break;
    }
    return k;
}

}  // namespace

// The header is written field by field, so its size must equal the sum of its fields.
static_assert(SETTINGS_SIZE + 1 + 1 + 2 + 4 == RECORD_HEADER_SIZE, "the header's fields, in file order");

// Fields follow file order, with the word and dword little-endian; a header cut short reads as 255
// bytes.
void read_record_header(sfx_record* record, FILE* f) {
    read_block(record->settings, SETTINGS_SIZE, f);
    record->compressed = read_byte(f);
    record->reserved_byte = read_byte(f);
    record->reserved_word = read_word(f);
    record->sample_length = read_dword(f);
}

void write_record_header(const sfx_record& record, FILE* f) {
    write_block(record.settings, SETTINGS_SIZE, f);
    write_byte(record.compressed, f);
    write_byte(record.reserved_byte, f);
    write_word(record.reserved_word, f);
    write_dword(record.sample_length, f);
}

// A compressed record counts the stream length from rle_encode, which already includes the
// stream's length prefix. An uncompressed record counts the raw sample bytes.
uint32_t record_size(const sfx_record& record, uint32_t stream_length) {
    return record.compressed ? COMPRESSED_HEADER_SIZE + stream_length
                             : RECORD_HEADER_SIZE + record.sample_length;
}

// The settings come from the current global options, with 16-bit values stored low byte first.
sfx_record template_record(uint32_t sample_length) {
    sfx_record r{};
    r.settings[0] = sample_type;
    r.settings[1] = stereo;
    r.settings[2] = static_cast<uint8_t>(volume);
    r.settings[3] = static_cast<uint8_t>(volume >> 8);
    r.settings[4] = static_cast<uint8_t>(pan);
    r.settings[5] = static_cast<uint8_t>(pan >> 8);
    r.settings[6] = static_cast<uint8_t>(pitch);
    r.settings[7] = static_cast<uint8_t>(pitch >> 8);
    r.settings[8] = process;
    r.compressed = compress_data ? 1 : 0;
    r.sample_length = sample_length;
    return r;
}

uint8_t record_type(const sfx_record& r) { return r.settings[0]; }
uint8_t record_stereo(const sfx_record& r) { return r.settings[1]; }

// Writes the FXHD header with the name and count, then the FXDT tag with a zero length. The two
// positions are kept so sfx_end can patch both.
void sfx_begin(sfx_output* out, FILE* f, const char* name32, uint16_t count) {
    out->file = f;
    out->data_length = 0;
    out->count = count;
    write_block("FXHD", 4, f);
    write_dword_be(FXHD_LENGTH, f);
    write_block(name32, 32, f);
    out->count_position = file_position(f);
    write_word(count, f);
    write_block("FXDT", 4, f);
    out->length_position = file_position(f);
    write_dword_be(0, f);
}

// count_position -1 marks that there is no header, so sfx_end leaves the count alone.
void sfx_begin_data(sfx_output* out, FILE* f) {
    out->file = f;
    out->data_length = 0;
    out->count = 0;
    out->count_position = -1;
    write_block("FXDT", 4, f);
    out->length_position = file_position(f);
    write_dword_be(0, f);
}

// Writes "END " after the data, then patches the FXDT length with data_length as it stands now. It
// returns to the end so later writes append.
void sfx_end(sfx_output* out) {
    FILE* f = out->file;
    write_block("END ", 4, f);
    long end = file_position(f);
    set_position(f, out->length_position);
    write_dword_be(out->data_length, f);
    if (out->count_position >= 0) {
        set_position(f, out->count_position);
        write_word(out->count, f);
    }
    set_position(f, end);
}

// For example, 100 input bytes give a bound of 152.
size_t rle_bound(size_t n) { return n + n / 2 + 2; }

// A run of 2–128 equal bytes is written as 128+run-1 and the byte. A literal of 1–128 bytes is
// written as length-1 and the bytes. 7 7 7 1 2 gives 130 7 1 1 2. Packing stops while less than
// RLE_MAX_PACKET of room is left, so no packet overflows. *pos lets the next call go on from where
// this one stopped.
size_t rle_pack(const uint8_t* in, size_t n, size_t* pos, uint8_t* out, size_t room) {
    size_t p = *pos;
    size_t written = 0;
    while (p < n && room - written >= RLE_MAX_PACKET) {
        size_t remaining = n - p;
        size_t limit = remaining < 128 ? remaining : 128;
        if (remaining > 1 && in[p] == in[p + 1]) {
            size_t run = run_length(in, p, limit);
            out[written++] = static_cast<uint8_t>(run - 1 + 128);
            out[written++] = in[p];
            p += run;
        } else {
            size_t literal = copy_literal(in, n, p, limit, out + written + 1);
            out[written] = static_cast<uint8_t>(literal - 1);
            written += 1 + literal;
            p += literal;
        }
    }
    *pos = p;
    return written;
}

// Stops before a packet whose bytes are not all in the stream yet, so the caller can add more and
// call again. A packet larger than the room left is cut but still consumed whole. *used tells how
// many stream bytes were consumed.
size_t rle_unpack(const uint8_t* stream, size_t s, size_t* used, uint8_t* out, size_t cap) {
    size_t in = 0;
    size_t written = 0;
    while (in < s && written < cap) {
        uint8_t c = stream[in];
        size_t room = cap - written;
        if (c >= 128) {
            if (s - in < 2) break;
            size_t count = static_cast<size_t>(c - 128) + 1;
            if (count > room) count = room;
            std::memset(out + written, stream[in + 1], count);
            written += count;
            in += 2;
        } else {
            size_t count = static_cast<size_t>(c) + 1;
            if (s - in - 1 < count) break;
            size_t copy = count < room ? count : room;
            std::memcpy(out + written, stream + in + 1, copy);
            written += copy;
            in += 1 + count;
        }
    }
    *used = in;
    return written;
}

uint32_t rle_encode(const uint8_t* data, uint32_t length, FILE* out) {
    long start = file_position(out);
    // A placeholder for the stream length, patched once the stream is written.
    write_dword(0, out);
    uint32_t s = 0;
    size_t pos = 0;
    while (pos < length) {
        // Each pass fills the stage as far as rle_pack allows and then writes it out.
        size_t part = rle_pack(data, length, &pos, stage, STAGE_SIZE);
        write_block(stage, part, out);
        s += static_cast<uint32_t>(part);
    }
    long end = file_position(out);
    set_position(out, start);
    write_dword(s, out);
    set_position(out, end);
    // The returned size includes the length prefix.
    return s + STREAM_LENGTH_SIZE;
}

uint32_t rle_decode(uint8_t* buffer, uint32_t buffer_size, FILE* in) {
    // The stream starts with its length as a little-endian dword.
    uint32_t stream_length = read_dword(in);
    return rle_decode_stream(buffer, buffer_size, stream_length, in);
}

uint32_t rle_decode_stream(uint8_t* buffer, uint32_t buffer_size, uint32_t stream_length, FILE* in) {
    uint64_t left = stream_length;  // stream bytes not yet read from the file
    size_t have = 0;                 // stream bytes waiting in the stage
    uint32_t written = 0;
    // Each pass tops up the stage from the file and unpacks what it can. Any unfinished packet is
    // moved to the front of the stage, to be completed by the next read.
    while (written < buffer_size && (left > 0 || have > 0) && !at_end(in)) {
        size_t want = STAGE_SIZE - have;
        if (want > left) want = static_cast<size_t>(left);
        size_t got = std::fread(stage + have, 1, want, in);
        left -= got;
        have += got;
        size_t used = 0;
        written += static_cast<uint32_t>(
            rle_unpack(stage, have, &used, buffer + written, buffer_size - written));
        std::memmove(stage, stage + used, have - used);
        have -= used;
        if (used == 0 && (left == 0 || got == 0)) break;  // an unfinished packet ends the stream
    }
    // Whatever the buffer could not take is passed over, so the next record follows.
    skip_bytes(left, in);
    return written;
}
