// sfx_test.cpp -- the run-length codec in memory and on files, and the SFX writer
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sfx_builder.h"
#include "tavrix/qfile.h"
#include "tavrix/sfx.h"
#include "tavrix/tavrix.h"

namespace {

// Calls rle_pack until all input is used. Each call fills at most room bytes of stage and advances
// pos, and its output is appended, so a small room makes the stream arrive in pieces.
bytes pack(const bytes& in, size_t room = 1 << 20) {
    bytes out;
    size_t pos = 0;
    std::vector<uint8_t> stage(room);
    while (pos < in.size()) {
        size_t n = rle_pack(in.data(), in.size(), &pos, stage.data(), room);
        out.insert(out.end(), stage.begin(), stage.begin() + static_cast<long>(n));
    }
    return out;
}

// Decodes into exactly cap bytes, then trims to the count returned; used receives the number of
// stream bytes consumed.
bytes unpack(const bytes& stream, size_t cap, size_t* used = nullptr) {
    bytes out(cap);
    size_t u = 0;
    size_t n = rle_unpack(stream.data(), stream.size(), &u, out.data(), cap);
    out.resize(n);
    if (used) *used = u;
    return out;
}

bytes repeat(uint8_t v, size_t n) { return bytes(n, v); }

bytes distinct(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

bytes tail(const bytes& b, size_t from) { return bytes(b.begin() + static_cast<long>(from), b.end()); }

bytes concat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Each stream is checked three ways: rle_pack produces it, reference_rle agrees, and decoding
// restores the input. For example, a run of 300 is 128 + 128 + 44, written 255, 255 and 171. A run
// of 129 leaves one byte, written as the literal 0, 1.
TEST(RunLength, EncodesWorkedExamplesAndLimits) {
    const struct {
        const char* what;
        bytes in;
        bytes stream;
    } cases[] = {
        {"empty", {}, {}},
        {"single byte", {9}, {0, 9}},
        {"pair", {5, 5}, {129, 5}},
        {"literal stops after the first of a pair", {1, 2, 3, 3}, {2, 1, 2, 3, 0, 3}},
        {"run then single", {7, 7, 7, 7, 9}, {131, 7, 0, 9}},
        {"run of 300", repeat(4, 300), {255, 4, 255, 4, 171, 4}},
        {"run of 128", repeat(1, 128), {255, 1}},
        {"run of 129", repeat(1, 129), {255, 1, 0, 1}},
        {"run of 130", repeat(1, 130), {255, 1, 129, 1}},
        {"200 distinct", distinct(200),
         concat({{127}, distinct(128), {71}, tail(distinct(200), 128)})},
        {"128 distinct", distinct(128), concat({{127}, distinct(128)})},
        {"129 distinct", distinct(129), concat({{127}, distinct(128), {0, 128}})},
        {"pair right after a full literal", concat({distinct(128), {200, 200}}),
         concat({{127}, distinct(128), {129, 200}})},
        {"literal into a run", {1, 2, 2, 2}, {1, 1, 2, 129, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pack(c.in), c.stream);
        EXPECT_EQ(reference_rle(c.in), c.stream);  // the test's own encoder agrees
        EXPECT_EQ(unpack(c.stream, c.in.size()), c.in);
    }
}

TEST(RunLength, RandomRoundTripMatchesReference) {
    // Mixtures of noise, runs and slow ramps, at sizes around the 8-byte scan steps.
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        // Sizes fall anywhere below 5008, and seed % 9 varies where the data ends relative to the
        // scan steps.
        size_t n = (seed * 977) % 5000 + seed % 9;
        bytes in = random_bytes(n, seed);
        for (size_t i = 0; i < n; ++i) {
            if (seed % 3 == 0) in[i] = static_cast<uint8_t>(in[i] & 3);  // many short runs
            if (seed % 3 == 1 && (i / 200) % 2 == 0) in[i] = 0x80;       // long silences
            if (seed % 5 == 4) in[i] = static_cast<uint8_t>(i / 3);      // triples
        }
        SCOPED_TRACE(seed);
        bytes stream = pack(in);
        ASSERT_EQ(stream, reference_rle(in));
        // rle_bound(n) must be an upper bound on the packed size.
        ASSERT_LE(stream.size(), rle_bound(n));
        EXPECT_EQ(pack(in, RLE_MAX_PACKET), stream);  // stopping early never changes packets
        EXPECT_EQ(unpack(stream, n), in);
    }
}

TEST(RunLength, DecoderNeverWritesPastItsBuffer) {
    bytes stream = {255, 7, 127};  // a run of 128, then a literal missing its bytes
    stream.insert(stream.end(), 10, 1);
    size_t used = 0;
    // Cut at the buffer (the vector is exactly that size, so overruns show in ASan).
    EXPECT_EQ(unpack(stream, 100, &used), repeat(7, 100));
    // With room for 130, the run of 128 is written. The literal header 127 lacks its 128 bytes and
    // is not decoded, so only two stream bytes count as used.
    EXPECT_EQ(unpack(stream, 130, &used), repeat(7, 128));
    EXPECT_EQ(used, 2u);  // the incomplete literal ends the stream
    // A literal of four with only two bytes present, and a run byte with no value, both decode to
    // nothing.
    EXPECT_EQ(unpack({3, 1, 2}, 50), bytes{});
    EXPECT_EQ(unpack({200}, 50), bytes{});
    // With a cap of 2, the literal 9 and the first of the run's two 4s fill the buffer.
    EXPECT_EQ(unpack({0, 9, 129, 4}, 2), (bytes{9, 4}));
}

FILE* file_with(const bytes& content) {
    FILE* f = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), f);
    std::rewind(f);
    return f;
}

// Flushes so pending writes are visible, reads everything from the start, and seeks back so the
// caller's position is unchanged.
bytes file_bytes(FILE* f) {
    std::fflush(f);
    long at = std::ftell(f);
    std::rewind(f);
    bytes b;
    for (int c; (c = std::getc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
    std::fseek(f, at, SEEK_SET);
    return b;
}

// rle_encode writes a four-byte little-endian stream size and then the stream, and returns their
// total. The 0xBB marker shows the file is left just after the stream.
TEST(RunLength, FileEncodeWritesLengthAndStream) {
    bytes in = concat({repeat(3, 300), random_bytes(70000, 5), {1, 2, 3, 3}});
    FILE* f = std::tmpfile();
    write_byte(0xAA, f);
    uint32_t answer = rle_encode(in.data(), static_cast<uint32_t>(in.size()), f);
    write_byte(0xBB, f);  // lands after the stream
    bytes stream = reference_rle(in);
    bytes expected = {0xAA};
    put_le(expected, static_cast<uint32_t>(stream.size()), 4);
    expected.insert(expected.end(), stream.begin(), stream.end());
    expected.push_back(0xBB);
    EXPECT_EQ(answer, stream.size() + 4);
    EXPECT_EQ(file_bytes(f), expected);
    std::fclose(f);
}

// Decoding stops when the buffer fills or the stream ends, whichever comes first. The file is
// still left at 0x5A, the byte after the stream, for every cap tried: exact, larger, middle-sized
// and 1.
TEST(RunLength, FileDecodeStopsAtBufferAndKeepsPosition) {
    bytes in = concat({random_bytes(100000, 9), repeat(0, 1000)});
    bytes content;
    bytes stream = reference_rle(in);
    put_le(content, static_cast<uint32_t>(stream.size()), 4);
    content.insert(content.end(), stream.begin(), stream.end());
    content.push_back(0x5A);  // the next record starts here
    for (size_t cap : {in.size(), in.size() + 50, size_t{4096}, size_t{1}}) {
        SCOPED_TRACE(cap);
        FILE* f = file_with(content);
        bytes out(cap);
        uint32_t n = rle_decode(out.data(), static_cast<uint32_t>(cap), f);
        size_t want = cap < in.size() ? cap : in.size();
        ASSERT_EQ(n, want);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(n), in.begin()));
        EXPECT_EQ(read_byte(f), 0x5A);
        std::fclose(f);
    }
}

// The first packet gives four 7s; the literal of three then finds one byte, so four bytes come
// out, out is untouched from index 4 on, and the file is at its end.
TEST(RunLength, FileDecodeOfTruncatedStreamEnds) {
    bytes content;
    put_le(content, 0xFFFFFFF0u, 4);  // claims far more than the file holds
    content.insert(content.end(), {131, 7, 2, 1});
    FILE* f = file_with(content);
    bytes out(1000, 0xEE);
    EXPECT_EQ(rle_decode(out.data(), 1000, f), 4u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 5), (bytes{7, 7, 7, 7, 0xEE}));
    EXPECT_TRUE(at_end(f));
    std::fclose(f);
}

// sfx_end is given the record's 1017 bytes in data_length before it finishes the file. The result
// must equal the reference: 54 bytes of framing, 17 of record header and 1000 of data.
TEST(SfxWriter, OneRecordFileLayout) {
    std::snprintf(header_name, sizeof header_name, "%s", "Tavrix Sound File.");
    FILE* f = std::tmpfile();
    sfx_output out;
    char name32[HEADER_NAME_SIZE] = "Tavrix Sound File.";
    sfx_begin(&out, f, name32, 1);
    bytes data = random_bytes(1000, 3);
    compress_data = false;
    write_record_header(template_record(1000), f);
    write_block(data.data(), data.size(), f);
    out.data_length = 17 + 1000;
    sfx_end(&out);
    bytes written = file_bytes(f);
    EXPECT_EQ(written.size(), 54u + 17u + 1000u);
    EXPECT_EQ(written, sfx_bytes("Tavrix Sound File.", {make_record(data)}));
    std::fclose(f);
}

// The header read back must give type 2, stereo 1 and length 5, and writing it again must
// reproduce the first 17 bytes, without the data.
TEST(SfxWriter, RecordHeaderRoundTrip) {
    bytes rb = record_bytes(make_record(bytes(5, 1)));
    FILE* f = file_with(rb);
    sfx_record r;
    read_record_header(&r, f);
    EXPECT_EQ(record_type(r), 2);
    EXPECT_EQ(record_stereo(r), 1);
    EXPECT_EQ(r.sample_length, 5u);
    FILE* g = std::tmpfile();
    write_record_header(r, g);
    EXPECT_EQ(file_bytes(g), bytes(rb.begin(), rb.begin() + 17));
    std::fclose(f);
    std::fclose(g);
}

}  // namespace
