// qfile.cpp -- tavrix's file layer on the platform's buffered DOS files
#include "tavrix/qfile.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "platform/console.h"
#include "platform/files.h"
#include "tavrix/command.h"
#include "tavrix/report.h"
#include "tavrix/tavrix.h"

// Both names are cleared and refilled by select_names, so these starting values only hold until it
// runs.
char source_name[NAME_SIZE] = "*.*";
char dest_name[NAME_SIZE] = "OUTPUT";

namespace {

// Ring of scratch buffers: scratch_next moves the index before handing a buffer out, so the first
// buffer used after scratch_init is slot 1.
char* scratch[SCRATCH_BUFFERS];
int scratch_index = 0;

// Entry buffers are allocated on first use by set_entry and kept for later lists. An entry that is
// null or starts with '\0' ends the list for peek_file and file_entry.
char* file_list[FILE_LIST_SIZE];
// Index of the entry next_file will hand out; build_file_list and file_list_clear reset it to 0.
uint16_t file_cursor = 0;

constexpr size_t COPY_CHUNK = 64 * 1024;
// Shared by every copy_bytes call, so those calls must not overlap.
unsigned char copy_buffer[COPY_CHUNK];

void write_failed() { report(LEVEL_ERROR, "Qfile", MSG_WRITE_FAILED); }

// Copies at most size-1 characters and always terminates.
void copy_name(char* dest, size_t size, const char* src) {
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dest, src, n);
    dest[n] = '\0';
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Where the last part of a name (after its folders) begins.
size_t last_part(const char* name, size_t len) {
    // A drive colon at index 1 counts like a separator. Examples: "C:DIR\FILE.TXT" gives 6, "C:X"
    // gives 2, "NAME" gives 0.
    size_t start = 0;
    for (size_t i = 0; i < len; ++i)
        if (is_separator(name[i]) || (i == 1 && name[1] == ':')) start = i + 1;
    return start;
}

constexpr long FOLDER_NAME = -2;

// Position of the "." among the last five characters of the name's last part, or -1.
// A name ending in a folder such as "." or ".." has no extension and gets none.
long find_extension_dot(const char* name, size_t len) {
    size_t start = last_part(name, len);
    // Covers a last part made only of dots, and also an empty last part such as "DIR\", because
    // strspn of "" is 0.
    if (std::strspn(name + start, ".") == len - start) return FOLDER_NAME;
    // Only a dot at one of the last five positions counts, so at most four characters may follow
    // it. "SAMPLE.RAW" (len 10, stop 5) finds the dot at 6. "A.LONGEXT" (len 9, stop 4) never
    // reaches the dot at 1 and gives -1.
    size_t stop = len > 5 ? len - 5 : 0;
    // Clamping to the last part keeps a dot in a folder from counting: "DIR.X/AB" has start 6 and
    // stop 3, so the search starts from 6 and gives -1.
    if (stop < start) stop = start;
    for (size_t i = len; i > stop; --i)
        if (name[i - 1] == '.') return static_cast<long>(i - 1);
    return -1;
}

// True when the name is a file (not a folder), whether or not it may be read.
bool is_file(const char* name) {
    // A negative attribute is taken to mean that no entry exists.
    int attr = dos_getattr(name);
    return attr >= 0 && !(attr & A_SUBDIR);
}

// The single output in progress; open_output discards any earlier one before it reuses this
// record.
dos_output output_file{nullptr, 0};

// Only ASCII a–z are changed; all other bytes stay as they are.
void upper_case(char* text) {
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

// Fills list entry `index`, allocating its buffer the first time it is used.
void set_entry(int index, const char* name) {
    // A reference, so that the buffer allocated below is stored in the list itself.
    char*& entry = file_list[index];
    if (entry == nullptr) {
        entry = static_cast<char*>(tracked_alloc(FILE_ENTRY_SIZE));
        if (entry == nullptr) report(LEVEL_SYSTEM, "Sys", MSG_ALLOC_FAILED);
    }
    copy_name(entry, FILE_ENTRY_SIZE, name);
}

// Names are split at control characters. Spaces and bytes of 127 and above are dropped inside a
// name: "MY FILE\r\nB.RAW" gives "MYFILE" and "B.RAW". A name longer than FILE_ENTRY_SIZE-1
// characters is split into several entries. At most FILE_LIST_SIZE entries are read.
int16_t read_list_file(const char* list_name) {
    print_name("\nUsing indirect source file : %s", list_name);
    FILE* f = open_input(list_name);
    // A list file that cannot be opened gives an empty list.
    if (f == nullptr) return 0;
    int16_t count = 0;
    char name[FILE_ENTRY_SIZE];
    while (!at_end(f) && count < FILE_LIST_SIZE) {
        size_t kept = 0;
        for (size_t n = 0; n < FILE_ENTRY_SIZE - 1; ++n) {
            int c = std::getc(f);
            if (c == EOF) break;
            if (c < 32) {
                if (kept > 0) break;
                continue;
            }
            if (c > 32 && c < 127) name[kept++] = static_cast<char>(c);
        }
        // A pass that kept nothing (only control characters, or end of file) adds no entry; at_end
        // then stops the loop.
        if (kept == 0) continue;
        name[kept] = '\0';
        set_entry(count++, name);
    }
    close_input(f);
    return count;
}

// A wildcard search lists the plain files that match: no folders, no hidden (dot)
// files, no devices. A name without wildcards may be a hidden file the user typed.
// Each entry keeps the folder of the pattern, spelt as it is on the disk.
int16_t search_pattern(const char* source) {
    if (source[0] == '\0') return 0;
    char pattern[NAME_SIZE + 8];
    copy_name(pattern, NAME_SIZE, source);
    size_t len = std::strlen(pattern);
    // len is at least 1 because source is not empty. "C:" becomes "C:*.*" and "DIR\" becomes
    // "DIR\*.*".
    if (is_separator(pattern[len - 1]) || pattern[len - 1] == ':') {
        std::strcat(pattern, "*.*");
    } else if (!has_wildcard(pattern)) {
        int attr = dos_getattr(pattern);
        // A bare folder name becomes a search of everything in that folder.
        if (attr >= 0 && (attr & A_SUBDIR)) std::strcat(pattern, "/*.*");
    }
    char folder[FILE_ENTRY_SIZE] = "";
    size_t folder_length = last_part(pattern, std::strlen(pattern));
    if (folder_length > 0) {
        char typed[NAME_SIZE + 8];
        copy_name(typed, folder_length + 1, pattern);
        if (!dos_host_path(typed, folder, sizeof folder)) return 0;
    }
    // A wildcard search takes plain files only. An exact name searches with A_HIDDEN, so a hidden
    // file typed in full is still found.
    unsigned attrib = has_wildcard(pattern) ? A_NORMAL : A_HIDDEN;
    int16_t count = 0;
    find_t f;
    // Matches beyond FILE_LIST_SIZE are not listed.
    for (int rc = dos_findfirst(pattern, attrib, &f); rc == 0 && count < FILE_LIST_SIZE; rc = dos_findnext(&f)) {
        char entry[FILE_ENTRY_SIZE * 2];
        std::snprintf(entry, sizeof entry, "%s%s", folder, f.name);
        if (std::strlen(entry) < FILE_ENTRY_SIZE) set_entry(count++, entry);  // a cut name would be another file
    }
    dos_findclose(&f);
    return count;
}

}  // namespace

// Must run before scratch_next, format_scratch or any name function, since the buffers start out
// null. A failed allocation is reported at SYSTEM level.
void scratch_init() {
    for (char*& buffer : scratch) {
        buffer = static_cast<char*>(tracked_alloc(SCRATCH_SIZE));
        if (buffer == nullptr) report(LEVEL_SYSTEM, "Sys", MSG_ALLOC_FAILED);
        std::memset(buffer, 0, SCRATCH_SIZE);
    }
    scratch_index = 0;
}

// Buffers are handed out in turn, cleared. The ninth call reuses the buffer of the first, so a
// result must be copied before eight more scratch calls.
char* scratch_next() {
    scratch_index = (scratch_index + 1) % SCRATCH_BUFFERS;
    char* buffer = scratch[scratch_index];
    std::memset(buffer, 0, SCRATCH_SIZE - 1);
    return buffer;
}

const char* format_scratch(const char* format, ...) {
    char* buffer = scratch_next();
    va_list args;
    va_start(args, format);
    // The text is cut to at most SCRATCH_SIZE-2 characters.
    std::vsnprintf(buffer, SCRATCH_SIZE - 1, format, args);
    va_end(args);
    return buffer;
}

// Only the first "%s" is replaced: the text before it, then the name through con_write_host, then
// the rest. With no "%s", the format alone is printed and the name is unused.
void print_name(const char* format, const char* name) {
    const char* at = std::strstr(format, "%s");
    if (at == nullptr) {
        con_puts(format);
        return;
    }
    con_write(format, static_cast<size_t>(at - format));
    con_write_host(name);
    con_puts(at + 2);
}

bool file_exists(const char* name) {
    // A folder, a missing name and a file that cannot be opened for reading all give false.
    if (!is_file(name)) return false;
    FILE* f = dos_fopen(name, "r");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

// True when there was no plain file to delete, including when the name is a folder, or when the
// removal succeeded.
bool delete_if_exists(const char* name) { return !is_file(name) || dos_remove(name) == 0; }

bool rename_file(const char* old_name, const char* new_name) {
    return dos_rename(old_name, new_name) == 0;
}

long file_length(FILE* f) { return dos_filelength(f); }

FILE* open_input(const char* name) {
    int attr = dos_getattr(name);
    if (attr >= 0 && (attr & A_SUBDIR)) return nullptr;  // DOS cannot open a directory
    return dos_fopen(name, "rb");
}

FILE* open_output(const char* name, const char* temp_name) {
    // Any output left unfinished from an earlier open is discarded first, so only one output
    // exists at a time.
    dos_output_discard(&output_file);
    if (dos_output_open(name, temp_name, &output_file) != 0) return nullptr;
    return output_file.file;
}

void close_input(FILE* f) {
    if (f) std::fclose(f);
}

void close_output(FILE* f) {
    // Any FILE other than the one open_output returned is reported as a write failure, as is a
    // failed close.
    if (f != output_file.file || dos_output_close(&output_file) != 0) write_failed();
}

void place_output(const char* name) {
    // Must follow close_output, which completes the temporary file.
    if (dos_output_commit(&output_file) != 0) {
        print_name("\n%s could not be put in place.", name);
        error_exit(5);
    }
}

void backup_output(const char* name) {
    // With backups off nothing happens. BACKUP_NONE (no existing file) prints nothing.
    if (!make_backups) return;
    backup_result r = make_backup(name);
    if (r == BACKUP_MADE) print_name("\nBackup copy of %s made.", name);
    if (r == BACKUP_FAILED) {
        print_name("\nBackup copy of %s could not be made.", name);
        error_exit(5);
    }
}

// feof is set only after a read tries to pass the end. Right after the last byte is read this is
// still false; one more read makes it true.
bool at_end(FILE* f) { return std::feof(f) || std::ferror(f); }

uint64_t bytes_left(FILE* f) {
    long length = file_length(f);
    long position = std::ftell(f);
    // Example: length 100 and position 40 give 60. A position at or past the end, or a failed
    // query, gives 0.
    if (length < 0 || position < 0 || position >= length) return 0;
    return static_cast<uint64_t>(length - position);
}

long file_position(FILE* f) { return std::ftell(f); }

void set_position(FILE* f, long position) {
    if (std::fseek(f, position, SEEK_SET) != 0) write_failed();
}

void write_byte(uint8_t byte, FILE* f) {
    if (std::putc(byte, f) == EOF) write_failed();
}

uint16_t read_word(FILE* f) {
    // Low byte first: bytes 0x34 0x12 give 0x1234. Past the end the result is 0xFFFF.
    uint16_t lo = read_byte(f);
    return static_cast<uint16_t>(lo | (read_byte(f) << 8));
}

uint32_t read_dword(FILE* f) {
    // Low word first, so the four bytes are little-endian.
    uint32_t lo = read_word(f);
    return lo | (static_cast<uint32_t>(read_word(f)) << 16);
}

uint32_t read_dword_be(FILE* f) {
    uint32_t value = 0;
    // High byte first: bytes 00 00 01 00 give 256.
    for (int i = 0; i < 4; ++i) value = (value << 8) | read_byte(f);
    return value;
}

void write_word(uint16_t value, FILE* f) {
    write_byte(static_cast<uint8_t>(value), f);
    write_byte(static_cast<uint8_t>(value >> 8), f);
}

void write_dword(uint32_t value, FILE* f) {
    write_word(static_cast<uint16_t>(value), f);
    write_word(static_cast<uint16_t>(value >> 16), f);
}

void write_dword_be(uint32_t value, FILE* f) {
    // Shifts 24, 16, 8 and 0 write the bytes high to low.
    for (int shift = 24; shift >= 0; shift -= 8) write_byte(static_cast<uint8_t>(value >> shift), f);
}

// Same bytes as n calls of read_byte, in one request.
void read_block(void* buffer, size_t n, FILE* f) {
    size_t got = std::fread(buffer, 1, n, f);
    // Bytes that are missing become 255, as read_byte gives past the end.
    if (got < n) std::memset(static_cast<unsigned char*>(buffer) + got, 255, n - got);
}

void write_block(const void* buffer, size_t n, FILE* f) {
    // n of 0 writes nothing and cannot fail.
    if (n > 0 && std::fwrite(buffer, 1, n, f) != n) write_failed();
}

void skip_bytes(uint64_t n, FILE* f) {
    uint64_t left = bytes_left(f);
    // Skipping exactly the bytes that are left only seeks to the end, and at_end stays false until
    // the next read.
    if (n > left) {
        std::fseek(f, 0, SEEK_END);
        std::getc(f);  // enter the end-of-file state, as reading that far would
        return;
    }
    std::fseek(f, static_cast<long>(n), SEEK_CUR);
}

void copy_bytes(FILE* in, FILE* out, uint64_t n) {
    while (n > 0) {
        // Pieces of at most 64 KiB: 70000 bytes go as 65536 and then 4464. Input that runs short
        // is copied as 255 bytes.
        size_t part = n < COPY_CHUNK ? static_cast<size_t>(n) : COPY_CHUNK;
        read_block(copy_buffer, part, in);
        write_block(copy_buffer, part, out);
        n -= part;
    }
}

// Reads four-byte tags from the current position. "EXHD" is followed by 16 bytes and "FORM" by 8,
// and both are passed over. "END " stops the search. Any other tag has a big-endian length and a
// body, which is skipped unless the tag matches. A match returns the length with the file at the
// body. 0 means not found, so a chunk of length 0 reads as missing too.
uint32_t find_chunk(const char* tag, FILE* f) {
    while (!at_end(f)) {
        char item[4];
        for (char& c : item) c = static_cast<char>(read_byte(f));
        // A tag cut short by the end of the file ends the search.
        if (at_end(f)) return 0;
        if (std::memcmp(item, "EXHD", 4) == 0) {
            for (int i = 0; i < 16; ++i) read_byte(f);
        } else if (std::memcmp(item, "FORM", 4) == 0) {
            for (int i = 0; i < 8; ++i) read_byte(f);
        } else if (std::memcmp(item, "END ", 4) == 0) {
            return 0;
        } else {
            uint32_t length = read_dword_be(f);
            if (at_end(f)) return 0;
            if (std::memcmp(item, tag, 4) == 0) return length;
            // A failed seek past a body ends the search.
            if (std::fseek(f, static_cast<long>(length), SEEK_CUR) != 0) return 0;
        }
    }
    return 0;
}

bool peek_tag(const char* tag, FILE* f) {
    long position = std::ftell(f);
    char item[4];
    for (char& c : item) c = static_cast<char>(read_byte(f));
    bool same = !at_end(f) && std::memcmp(item, tag, 4) == 0;
    // Seeking back also clears any end-of-file state the four reads set. A tag cut short by the
    // end gives false.
    std::fseek(f, position, SEEK_SET);
    return same;
}

uint32_t copy_chunk(const char* tag, FILE* in, FILE* out) {
    // Rewinding makes the search start at the beginning of the input, whatever its position was.
    std::rewind(in);
    uint32_t length = find_chunk(tag, in);
    // A chunk that runs past the end of the input is treated as missing.
    if (length == 0 || length > bytes_left(in)) return 0;
    write_block(tag, 4, out);
    write_dword_be(length, out);
    copy_bytes(in, out, length);
    // Only the body length is returned, without the eight header bytes written.
    return length;
}

// Writes "." and at most three characters of the extension at `at`, ending the name.
static void put_extension(char* name, size_t at, const char* extension) {
    name[at] = '.';
    size_t i = 0;
    for (; i < 3 && extension[i]; ++i) name[at + 1 + i] = extension[i];
    name[at + 1 + i] = '\0';
}

// A scratch copy of the name with room for an extension, its length, and where its
// extension's dot is (-1: none).
static char* copy_for_extension(const char* name, size_t* len, long* dot) {
    char* result = scratch_next();
    // The five bytes held back leave room for the dot, three extension characters and the
    // terminator past the copied name.
    copy_name(result, SCRATCH_SIZE - 5, name);
    *len = std::strlen(result);
    *dot = *len > 0 ? find_extension_dot(result, *len) : -1;
    return result;
}

// Replaces the extension or appends one: "A.TXT" and "BAK" give "A.BAK"; "A" gives "A.BAK".
char* change_extension(const char* name, const char* extension) {
    size_t len;
    long dot;
    char* result = copy_for_extension(name, &len, &dot);
    // An empty name, or a name ending in a folder such as "..", comes back unchanged.
    if (len == 0 || dot == FOLDER_NAME) return result;
    put_extension(result, dot >= 0 ? static_cast<size_t>(dot) : len, extension);
    return result;
}

char* default_extension(const char* name, const char* extension) {
    size_t len;
    long dot;
    char* result = copy_for_extension(name, &len, &dot);
    // Only a name with no extension, or one that ends in a bare dot, gets one: "A" and "A." become
    // "A.RAW", while "A.WAV" stays as it is.
    if (len == 0 || dot == FOLDER_NAME || (dot >= 0 && static_cast<size_t>(dot) != len - 1)) return result;
    put_extension(result, dot >= 0 ? static_cast<size_t>(dot) : len, extension);
    return result;
}

bool has_wildcard(const char* name) { return std::strpbrk(name, "*?") != nullptr; }

backup_result make_backup(const char* name) {
    if (!is_file(name)) return BACKUP_NONE;
    static const char* const generations[] = {"BK9", "BK8", "BK7", "BK6", "BK5", "BK4",
                                              "BK3", "BK2", "BK1", "BK0", "BAK"};
    // Local copies keep each name stable while later change_extension calls take more scratch
    // buffers.
    char older[SCRATCH_SIZE];
    char newer[SCRATCH_SIZE];
    for (int i = 0; i + 1 < 11; ++i) {
        copy_name(older, sizeof older, change_extension(name, generations[i]));
        copy_name(newer, sizeof newer, change_extension(name, generations[i + 1]));
        if (!delete_if_exists(older)) return BACKUP_FAILED;
        // A generation that does not exist is passed over.
        if (is_file(newer) && !rename_file(newer, older)) return BACKUP_FAILED;
    }
    copy_name(older, sizeof older, change_extension(name, "BAK"));
    if (!delete_if_exists(older) || !rename_file(name, older)) return BACKUP_FAILED;
    return BACKUP_MADE;
}

// The folder of the base is kept; the rest is built from its last part.
char* split_name(const char* base, int sample_index, int file_index) {
    char* result = scratch_next();
    size_t out = last_part(base, std::strlen(base));
    // A folder too long to leave room for the rest is dropped.
    if (out > SCRATCH_SIZE - 16) out = 0;
    std::memcpy(result, base, out);
    const char* p = base + out;
    for (int i = 0; i < 4; ++i) {
        if (*p == '\0' || *p == '.') {
            result[out++] = '_';
        } else {
            result[out++] = *p++;
        }
    }
    while (sample_index > 999) sample_index -= 999;
    if (sample_index < 0) sample_index = 0;
    while (file_index > 26) file_index -= 26;
    if (file_index < 0) file_index = 0;
    // Size 4 allows three digits and the terminator; %03d always writes three for 0–999.
    out += static_cast<size_t>(std::snprintf(result + out, 4, "%03d", sample_index));
    result[out++] = static_cast<char>('a' + file_index);
    const char* dot = std::strchr(p, '.');
    // With no dot the name ends at the letter, because scratch_next gave a cleared buffer.
    if (dot) copy_name(result + out, SCRATCH_SIZE - 1 - out, dot);
    return result;
}

// The first two non-empty arguments that are not switches become source and destination. With
// extensions "RAW" and "SFX", "drum" gives "DRUM.RAW" and "DRUM.SFX". A wildcard source such as
// "*.raw" keeps its pattern, and the destination becomes "OUTPUT.SFX".
void select_names(const char* source_extension, const char* dest_extension) {
    source_name[0] = '\0';
    dest_name[0] = '\0';
    int found = 0;
    for (int i = 1; i < argument_count() && found < 2; ++i) {
        const char* arg = argument(i);
        if (arg[0] == '\0' || is_switch(arg)) continue;
        copy_name(found == 0 ? source_name : dest_name, NAME_SIZE, arg);
        ++found;
    }
    if (source_name[0] && !has_wildcard(source_name))
        copy_name(source_name, NAME_SIZE, default_extension(source_name, source_extension));
    if (dest_name[0]) copy_name(dest_name, NAME_SIZE, default_extension(dest_name, dest_extension));
    // This derivation only runs when no destination was given, and it takes the source's extension
    // out for the destination's.
    if (!dest_name[0] && !has_wildcard(source_name))
        copy_name(dest_name, NAME_SIZE, change_extension(source_name, dest_extension));
    if (!dest_name[0]) copy_name(dest_name, NAME_SIZE, change_extension("OUTPUT", dest_extension));
    // Only the names are upper-cased: folders stay as typed, since a Linux folder may
    // have a twin that differs only in case.
    upper_case(source_name + last_part(source_name, std::strlen(source_name)));
    upper_case(dest_name + last_part(dest_name, std::strlen(dest_name)));
}

void file_list_clear() {
    // Pointers are forgotten, so the next list allocates new entry buffers.
    for (char*& entry : file_list) entry = nullptr;
    file_cursor = 0;
}

int16_t build_file_list(const char* source) {
    // Blanking old entries keeps a shorter new list from showing names left from a longer one.
    for (char*& entry : file_list)
        if (entry) entry[0] = '\0';
    file_cursor = 0;
    // "@NAME" reads the entries from the file NAME; anything else is a search pattern.
    if (source[0] == '@') return read_list_file(source + 1);
    return search_pattern(source);
}

const char* next_file() {
    const char* entry = peek_file();
    // The cursor only moves when an entry is returned, so once the list is done every later call
    // gives null.
    if (entry) ++file_cursor;
    return entry;
}

const char* peek_file() {
    // The first null or empty entry ends the list.
    if (file_cursor >= FILE_LIST_SIZE) return nullptr;
    const char* entry = file_list[file_cursor];
    return entry && entry[0] ? entry : nullptr;
}

const char* file_entry(int index) {
    if (index < 0 || index >= FILE_LIST_SIZE) return nullptr;
    const char* entry = file_list[index];
    return entry && entry[0] ? entry : nullptr;
}

// Names that cannot be converted count as different. A leading "./" is ignored, so "./A.RAW" and
// "A.RAW" match. The rest must match byte for byte.
bool same_file(const char* a, const char* b) {
    char host_a[1024];
    char host_b[1024];
    if (!dos_host_path(a, host_a, sizeof host_a) || !dos_host_path(b, host_b, sizeof host_b))
        return false;
    const char* pa = std::strncmp(host_a, "./", 2) == 0 ? host_a + 2 : host_a;
    const char* pb = std::strncmp(host_b, "./", 2) == 0 ? host_b + 2 : host_b;
    return std::strcmp(pa, pb) == 0;
}
