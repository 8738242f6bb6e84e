// maint.cpp -- appending, splitting and compressing SFX libraries record by record
#include <cstring>

#include "platform/console.h"
#include "tavrix/qfile.h"
#include "tavrix/report.h"
#include "tavrix/sfx.h"
#include "tavrix/tavrix.h"

namespace {

// Finds FXHD and reads its 32 name bytes and the sample count; code 14 when missing,
// cut short, or holding a negative count.
void read_library_head(FILE* in, const char* file, char* name32, int16_t* count) {
    if (find_chunk("FXHD", in) == 0) error_exit(14);
    read_block(name32, HEADER_NAME_SIZE, in);
    *count = static_cast<int16_t>(read_word(in));
    if (at_end(in) || *count < 0) {
        print_name("\nThe header of %s is damaged.", file);
        error_exit(14);
    }
}

void find_library_data(FILE* in) {
    if (find_chunk("FXDT", in) == 0) error_exit(14);
}

[[noreturn]] void record_past_end(const char* file, int k) {
    print_name(format_scratch("\nSample %d of %%s runs past the end of the file.", k), file);
    error_exit(14);
}

// Reads record k's header (and the stream length of a compressed record), making sure
// the whole record lies inside the file before anything trusts its lengths.
void read_record(FILE* in, const char* file, int k, sfx_record* record, uint32_t* stream_length) {
    if (bytes_left(in) < RECORD_HEADER_SIZE) record_past_end(file, k);
    read_record_header(record, in);
    uint64_t data = record->sample_length;
    if (record->compressed) {
        if (bytes_left(in) < STREAM_LENGTH_SIZE) record_past_end(file, k);
        *stream_length = read_dword(in);
        data = *stream_length;
    }
    if (data > bytes_left(in)) record_past_end(file, k);
}

void copy_record(FILE* in, FILE* out, const sfx_record& record, uint32_t stream_length) {
    write_record_header(record, out);
    if (record.compressed) {
        write_dword(stream_length, out);
        copy_bytes(in, out, stream_length);
    } else {
        copy_bytes(in, out, record.sample_length);
    }
}

void skip_record(FILE* in, const sfx_record& record, uint32_t stream_length) {
    skip_bytes(record.compressed ? stream_length : record.sample_length, in);
}

// The sample buffer of a compress run is kept from record to record and replaced only
// by a larger one: fresh blocks from the heap cost page faults on every large sample.
uint8_t* work_buffer = nullptr;
uint32_t work_size = 0;

uint8_t* sample_buffer(uint32_t length) {
    if (work_buffer != nullptr && length <= work_size) return work_buffer;
    if (work_buffer != nullptr) tracked_free(work_buffer);
    work_buffer = static_cast<uint8_t*>(tracked_alloc(length));
    work_size = length;
    if (work_buffer == nullptr) report(LEVEL_SYSTEM, "Sys", MSG_ALLOC_FAILED);
    return work_buffer;
}

void release_sample_buffer() {
    if (work_buffer != nullptr) tracked_free(work_buffer);
    work_buffer = nullptr;
    work_size = 0;
}

// Inputs of an append that are its own output are left out: reading the file being
// written would be wrong, and it is the previous result of the same job anyway.
int16_t count_append_inputs(int16_t count) {
    int16_t usable = 0;
    for (int16_t i = 0; i < count; ++i) {
        const char* name = file_entry(i);
        if (name == nullptr || !same_file(name, dest_name)) ++usable;
    }
    return usable;
}

}  // namespace

void append_sfx(int16_t count) {
    con_puts("\nAppending SFX file(s).");
    if (peek_file() == nullptr) error_exit(7);
    if (count_append_inputs(count) == 0) {
        print_name("\nThe only input is the output file %s itself.", dest_name);
        error_exit(7);
    }
    backup_output(dest_name);
    FILE* out = open_output(dest_name);
    if (out == nullptr) error_exit(5);
    sfx_output sfx;
    sfx_begin(&sfx, out, header_name, 0);
    for (int16_t i = 0; i < count; ++i) {
        const char* name = next_file();
        if (name == nullptr) error_exit(7);
        print_name("\nProcessing file : %s.", name);
        if (same_file(name, dest_name)) {
            print_name("\nSkipping %s, it is the output file.", name);
            continue;
        }
        FILE* in = open_input(name);
        if (in == nullptr) error_exit(7);
        char name32[HEADER_NAME_SIZE];
        int16_t samples;
        read_library_head(in, name, name32, &samples);
        if (sfx.count + samples > 32767) {
            print_name("\nWith %s the library would hold more than 32767 samples.", name);
            error_exit(14);
        }
        sfx.count = static_cast<uint16_t>(sfx.count + samples);
        find_library_data(in);
        for (int k = 1; k <= samples; ++k) {
            sfx_record record;
            uint32_t stream_length = 0;
            read_record(in, name, k, &record, &stream_length);
            copy_record(in, out, record, stream_length);
            sfx.data_length += record_size(record, stream_length);
        }
        close_input(in);
    }
    sfx_end(&sfx);
    close_output(out);
    place_output(dest_name);
    error_exit(0);
}

void split_sfx(int16_t count) {
    con_puts("\nSplitting SFX file(s).");
    int file_index = 0;
    for (int16_t i = 0; i < count; ++i) {
        const char* name = next_file();
        if (name == nullptr) error_exit(7);
        print_name("\nProcessing file : %s.", name);
        FILE* in = open_input(name);
        if (in == nullptr) error_exit(7);
        int16_t samples;
        read_library_head(in, name, header_name, &samples);
        find_library_data(in);
        char base[SCRATCH_SIZE];
        std::snprintf(base, sizeof base, "%s", change_extension(name, "SFX"));
        for (int k = 0; k < samples; ++k) {
            char output_name[SCRATCH_SIZE];
            std::snprintf(output_name, sizeof output_name, "%s", split_name(base, k, file_index));
            sfx_record record;
            uint32_t stream_length = 0;
            read_record(in, name, k + 1, &record, &stream_length);
            if (same_file(output_name, name)) {
                // A one-sample file split into its own name: it already is the result.
                print_name("\nFile %s is the input, left as it is.", output_name);
                skip_record(in, record, stream_length);
                continue;
            }
            backup_output(output_name);
            FILE* out = open_output(output_name);
            if (out == nullptr) error_exit(5);
            sfx_output sfx;
            sfx_begin(&sfx, out, header_name, 1);
            copy_record(in, out, record, stream_length);
            sfx.data_length = record_size(record, stream_length);
            sfx_end(&sfx);
            close_output(out);
            place_output(output_name);
            print_name("\nFile %s written OK.", output_name);
        }
        close_input(in);
        ++file_index;
    }
    error_exit(0);
}

void compress_sfx(int16_t count) {
    con_puts("\nCompressing SFX files.");
    if (peek_file() == nullptr) error_exit(7);
    bool several = count > 1;
    for (int16_t i = 0; i < count; ++i) {
        const char* name = next_file();
        if (name == nullptr) error_exit(7);
        print_name("\nProcessing file : %s.", name);
        char dest[SCRATCH_SIZE];
        char temp[SCRATCH_SIZE];
        std::snprintf(dest, sizeof dest, "%s", several ? change_extension(name, "SFX") : dest_name);
        std::snprintf(temp, sizeof temp, "%s", change_extension(dest, "TMP"));
        if (same_file(temp, name)) {
            print_name("\n%s is the input and cannot be the temporary file.", temp);
            error_exit(5);
        }
        // The output is written as the TMP file and renamed onto D once complete.
        FILE* out = delete_if_exists(temp) ? open_output(dest, temp) : nullptr;
        if (out == nullptr) error_exit(5);
        FILE* in = open_input(name);
        if (in == nullptr) error_exit(7);
        int16_t samples;
        read_library_head(in, name, header_name, &samples);
        if (copy_chunk("FXHD", in, out) == 0) error_exit(14);
        find_library_data(in);
        sfx_output sfx;
        sfx_begin_data(&sfx, out);
        for (int k = 1; k <= samples; ++k) {
            sfx_record record;
            uint32_t stream_length = 0;
            read_record(in, name, k, &record, &stream_length);
            bool was_compressed = record.compressed != 0;
            // A stream can stand for at most 64 times its length.
            if (was_compressed && record.sample_length / RLE_MAX_EXPANSION > stream_length) {
                print_name(format_scratch("\nSample %d of %%s has a bad length.", k), name);
                error_exit(14);
            }
            record.compressed = 1;
            write_record_header(record, out);
            uint8_t* data = sample_buffer(record.sample_length);
            uint32_t loaded;
            if (was_compressed) {
                loaded = rle_decode_stream(data, record.sample_length, stream_length, in);
                // A stream that ends early leaves silence, not old memory, in the rest.
                std::memset(data + loaded, 0, record.sample_length - loaded);
                con_printf("\nRecompressing sample %d, ", k);
            } else {
                read_block(data, record.sample_length, in);
                loaded = record.sample_length;
                con_printf("\nCompressing sample %d, ", k);
            }
            uint32_t encoded = rle_encode(data, record.sample_length, out);
            con_printf("%u bytes compressed to %u bytes.", loaded, encoded);
            sfx.data_length += RECORD_HEADER_SIZE + encoded;  // encoded counts S too
        }
        release_sample_buffer();
        close_input(in);
        sfx_end(&sfx);
        close_output(out);
        backup_output(dest);
        place_output(dest);
        print_name("\nFile %s written OK.\n", dest);
    }
    error_exit(0);
}
