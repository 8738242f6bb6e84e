// import.cpp -- creating SFX files from RAW and PCM WAV samples, with optional halving
#include <cstdint>
#include <cstring>

#include "platform/console.h"
#include "tavrix/qfile.h"
#include "tavrix/report.h"
#include "tavrix/sfx.h"
#include "tavrix/tavrix.h"

FILE* open_wav(const char* name);

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;  // a multiple of 4, so halving groups stay whole
uint8_t read_buffer[READ_CHUNK];

// Reads n source bytes and keeps those that the halving keeps, up to out_length bytes.
// half_rate 8 keeps the first byte of each pair, 16 the first two bytes of each group
// of four; for a group cut short by the end of the data, its first byte is kept.
void read_sample(FILE* in, uint32_t n, uint8_t* out, uint32_t out_length) {
    if (half_rate == 0) {
        read_block(out, n, in);
        return;
    }
    uint32_t kept = 0;
    for (uint32_t done = 0; done < n;) {
        uint32_t part = n - done < READ_CHUNK ? n - done : static_cast<uint32_t>(READ_CHUNK);
        read_block(read_buffer, part, in);
        for (uint32_t i = 0; i < part && kept < out_length; ++i) {
            uint32_t position = done + i;
            bool keep = half_rate == 8 ? (position & 1) == 0 : (position & 3) < 2;
            if (keep) out[kept++] = read_buffer[i];
        }
        done += part;
    }
}

uint8_t* sample_buffer(uint32_t length) {
    uint8_t* buffer = static_cast<uint8_t*>(tracked_alloc(length));
    if (buffer == nullptr) report(LEVEL_SYSTEM, "Sys", MSG_ALLOC_FAILED);
    return buffer;
}

}  // namespace

FILE* open_wav(const char* name) {
    FILE* f = open_input(name);
    if (f == nullptr) error_exit(11);
    if (!peek_tag("RIFF", f)) error_exit(12);
    char header[8];
    read_block(header, 8, f);
    read_block(header, 8, f);
    if (std::memcmp(header, "WAVEfmt ", 8) != 0) error_exit(12);
    read_dword(f);  // format length: the 16-byte block is assumed
    if (read_word(f) != 1) error_exit(13);
    uint16_t channels = read_word(f);
    read_dword(f);  // samples per second
    read_dword(f);  // bytes per second
    uint16_t block_align = read_word(f);
    read_word(f);  // bits per sample
    stereo = static_cast<uint8_t>(channels - 1);
    sample_type = static_cast<uint8_t>(block_align);
    if (block_align == 2 && stereo == 1) sample_type = 1;
    if (block_align == 4 && stereo == 1) sample_type = 2;
    if (!peek_tag("data", f)) error_exit(12);
    read_block(header, 4, f);
    return f;
}

void create_sfx(int16_t count) {
    con_puts("\nCreating SFX file(s).");
    if (peek_file() == nullptr) error_exit(7);
    bool several = count > 1;
    char name32[HEADER_NAME_SIZE];
    std::memcpy(name32, several ? format_scratch("Tavrix: %s", source_name) : header_name,
                HEADER_NAME_SIZE);
    for (int16_t i = 0; i < count; ++i) {
        const char* source = next_file();
        if (source == nullptr) error_exit(7);
        print_name("\nProcessing file : %s.", source);
        char output_name[SCRATCH_SIZE];
        std::snprintf(output_name, sizeof output_name, "%s",
                      several ? change_extension(source, "SFX") : dest_name);
        // Writing over the sample being read would lose it (at once with -b).
        if (same_file(source, output_name)) {
            print_name("\n%s would be both the sample and its SFX file.", source);
            error_exit(5);
        }
        backup_output(output_name);
        FILE* out = open_output(output_name);
        if (out == nullptr) error_exit(5);
        sfx_output sfx;
        sfx_begin(&sfx, out, name32, 1);

        FILE* in;
        uint32_t n;
        if (wav_input) {
            in = open_wav(source);
            n = read_dword(in);
            // A data chunk longer than the file is refused rather than padded.
            if (n > bytes_left(in)) {
                print_name("\nThe data of %s runs past the end of the file.", source);
                error_exit(12);
            }
        } else {
            in = open_input(source);
            if (in == nullptr) error_exit(7);
            long length = file_length(in);
            if (length > static_cast<long>(UINT32_MAX)) {  // the record counts 32 bits
                print_name("\n%s is too long for one sample.", source);
                error_exit(7);
            }
            n = length > 0 ? static_cast<uint32_t>(length) : 0;
        }
        uint32_t out_length = half_rate == 8 || half_rate == 16 ? n / 2 : n;
        sfx_record record = template_record(out_length);
        write_record_header(record, out);
        uint8_t* data = sample_buffer(out_length);
        read_sample(in, n, data, out_length);
        if (compress_data) {
            sfx.data_length += RECORD_HEADER_SIZE + rle_encode(data, out_length, out);
        } else {
            write_block(data, out_length, out);
            sfx.data_length += RECORD_HEADER_SIZE + out_length;
        }
        tracked_free(data);
        sfx_end(&sfx);
        close_output(out);
        close_input(in);
        place_output(output_name);
    }
    error_exit(0);
}
