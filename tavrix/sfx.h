// sfx.h -- the SFX library format: chunks, sample records and the run-length code
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint32_t FXHD_LENGTH = 34;
constexpr size_t SETTINGS_SIZE = 9;  // type, stereo, volume, pan, pitch, process
// Settings, compressed flag, reserved byte and word, sample_length.
constexpr uint32_t RECORD_HEADER_SIZE = 17;
constexpr uint32_t STREAM_LENGTH_SIZE = 4;  // S, ahead of a compressed record's stream
constexpr uint32_t COMPRESSED_HEADER_SIZE = RECORD_HEADER_SIZE + STREAM_LENGTH_SIZE;
constexpr size_t RLE_MAX_PACKET = 129;
constexpr uint32_t RLE_MAX_EXPANSION = 64;  // a 2-byte run packet stands for 128 bytes

// One sample record's header, RECORD_HEADER_SIZE bytes in the file.
struct sfx_record {
    uint8_t settings[SETTINGS_SIZE];
    uint8_t compressed;
    uint8_t reserved_byte;
    uint16_t reserved_word;
    uint32_t sample_length;
};

// An SFX file being written: the positions of the placeholders and the running totals.
struct sfx_output {
    FILE* file;
    long count_position;  // -1 when the count is not rewritten at the end
    long length_position;
    uint32_t data_length;
    uint16_t count;
};

void read_record_header(sfx_record* record, FILE* f);
void write_record_header(const sfx_record& record, FILE* f);
// A record's size as counted into the FXDT length: header and sample_length bytes when
// raw, header, S and the S stream bytes when compressed.
uint32_t record_size(const sfx_record& record, uint32_t stream_length);
// A record from the sample template settings.
sfx_record template_record(uint32_t sample_length);
uint8_t record_type(const sfx_record& r);
uint8_t record_stereo(const sfx_record& r);

// Writes FXHD with the 32 name bytes and the count, then FXDT with its placeholder.
void sfx_begin(sfx_output* out, FILE* f, const char* name32, uint16_t count);
// Writes only FXDT with its placeholder (the header chunk is written by the caller).
void sfx_begin_data(sfx_output* out, FILE* f);
// Writes "END " and the FXDT length (and the count) over their placeholders.
void sfx_end(sfx_output* out);

// The run-length code in memory. rle_pack encodes whole packets of in[*pos..n) into out
// until fewer than RLE_MAX_PACKET bytes of room remain, advancing *pos; it answers the
// bytes written. Packets never depend on where a call stops.
size_t rle_pack(const uint8_t* in, size_t n, size_t* pos, uint8_t* out, size_t room);
// Decodes whole packets of stream[0..s) into out (capacity cap); stops at a packet
// that is not complete in the stream or when out is full. *used gets the stream bytes
// consumed; answers the bytes written.
size_t rle_unpack(const uint8_t* stream, size_t s, size_t* used, uint8_t* out, size_t cap);
size_t rle_bound(size_t n);  // the largest stream n bytes can give

// The run-length code on files: stream length (4 bytes little-endian) and stream.
uint32_t rle_encode(const uint8_t* data, uint32_t length, FILE* out);
uint32_t rle_decode(uint8_t* buffer, uint32_t buffer_size, FILE* in);
// The same for a stream whose length has already been read.
uint32_t rle_decode_stream(uint8_t* buffer, uint32_t buffer_size, uint32_t stream_length, FILE* in);
