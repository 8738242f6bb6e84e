// qfile.h -- tavrix's file layer: byte I/O, chunk scanner, DOS names, backups and the file list
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int SCRATCH_BUFFERS = 8;
constexpr size_t SCRATCH_SIZE = 1025;
constexpr size_t NAME_SIZE = 128;  // source_name and dest_name
constexpr int FILE_LIST_SIZE = 512;
constexpr size_t FILE_ENTRY_SIZE = 256;

extern char source_name[NAME_SIZE];
extern char dest_name[NAME_SIZE];

// Scratch pool: eight rotating buffers, allocated once through the tracker.
void scratch_init();
char* scratch_next();
const char* format_scratch(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints a text with one "%s" standing for a file name, shown as it is on the disk.
void print_name(const char* format, const char* name);

// Files.
bool file_exists(const char* name);
bool delete_if_exists(const char* name);  // true when no file of that name is left
bool rename_file(const char* old_name, const char* new_name);
long file_length(FILE* f);
FILE* open_input(const char* name);   // mode "rb"; null when it cannot be opened
void close_input(FILE* f);

// The output file (one at a time). It is written under a temporary name (`temp_name`,
// or a hidden one in its folder), so `name` is untouched until place_output. A run
// that ends early leaves no temporary file behind.
FILE* open_output(const char* name, const char* temp_name = nullptr);  // null: cannot be created
void close_output(FILE* f);  // flushes it to the disk; a failure is a write failure
// Puts the closed output in place under `name`; a failure ends the program (code 5).
void place_output(const char* name);
// With backups on, rotates the backups of `name` and reports the copy when it was
// made; a backup that cannot be made ends the program (code 5) before anything is lost.
void backup_output(const char* name);
bool at_end(FILE* f);                 // end of file reached (or the file cannot be read)
uint64_t bytes_left(FILE* f);         // bytes between the position and the end
long file_position(FILE* f);
void set_position(FILE* f, long position);  // used when going back over a placeholder

// Byte input and output. Reads past the end give 255; write failures end the program.
inline uint8_t read_byte(FILE* f) {
    int c = std::getc(f);
    return c == EOF ? 255 : static_cast<uint8_t>(c);
}
void write_byte(uint8_t byte, FILE* f);
uint16_t read_word(FILE* f);
uint32_t read_dword(FILE* f);
uint32_t read_dword_be(FILE* f);
void write_word(uint16_t value, FILE* f);
void write_dword(uint32_t value, FILE* f);
void write_dword_be(uint32_t value, FILE* f);
void read_block(void* buffer, size_t n, FILE* f);
void write_block(const void* buffer, size_t n, FILE* f);
void skip_bytes(uint64_t n, FILE* f);
void copy_bytes(FILE* in, FILE* out, uint64_t n);

// Chunks.
uint32_t find_chunk(const char* tag, FILE* f);
bool peek_tag(const char* tag, FILE* f);
uint32_t copy_chunk(const char* tag, FILE* in, FILE* out);

// Names (results in scratch buffers).
char* change_extension(const char* name, const char* extension);
char* default_extension(const char* name, const char* extension);
bool has_wildcard(const char* name);
enum backup_result { BACKUP_NONE, BACKUP_MADE, BACKUP_FAILED };
// BACKUP_FAILED: a rename or delete failed; the rotation stopped there, having lost
// nothing but the oldest generation.
backup_result make_backup(const char* name);
char* split_name(const char* base, int sample_index, int file_index);

// Command line and file list.
void select_names(const char* source_extension, const char* dest_extension);
void file_list_clear();
int16_t build_file_list(const char* source);
const char* next_file();
const char* peek_file();
const char* file_entry(int index);  // entry by index, null when empty
// True when two DOS names lead to the same host file name.
bool same_file(const char* a, const char* b);
