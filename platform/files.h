// files.h -- DOS files and directory search on the host file system
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// DOS error codes returned by the calls below.
constexpr int DOSERR_FILE_NOT_FOUND = 0x02;
constexpr int DOSERR_PATH_NOT_FOUND = 0x03;
constexpr int DOSERR_ACCESS_DENIED = 0x05;
constexpr int DOSERR_INVALID_HANDLE = 0x06;
constexpr int DOSERR_WRITE_FAULT = 0x1D;
constexpr int DOSERR_NOT_SAME_DEVICE = 0x11;
constexpr int DOSERR_NO_MORE_FILES = 0x12;
constexpr int DOSERR_FILE_EXISTS = 0x50;

// Attribute bits of a directory entry.
constexpr unsigned A_NORMAL = 0x00;
constexpr unsigned A_RDONLY = 0x01;
constexpr unsigned A_HIDDEN = 0x02;
constexpr unsigned A_SYSTEM = 0x04;
constexpr unsigned A_SUBDIR = 0x10;
constexpr unsigned A_ARCH = 0x20;

// One directory-search record. `name` is the bare name as it stands on disk.
struct find_t {
    uint8_t attrib;
    uint16_t wr_time;
    uint16_t wr_date;
    uint32_t size;
    char name[256];
    int search;  // search slot; owned by the platform
};

// Resolves a DOS name ("C:\\SOUNDS\\BOOM.WAV", "..\\tracks\\x\\a.pvs") to a host
// path: backslashes become slashes, a drive is dropped, and each part that does not
// exist as given is matched case-insensitively against the disk (first match in
// sorted order). Parts that match nothing are kept as given, so new files are
// created with the name the program gave. Returns false if the result does not fit.
bool dos_host_path(const char* dos_name, char* host, size_t host_size);

// DOS directory search with "*" and "?" wildcards, case-insensitive, results sorted
// by name. Entries with hidden, system or directory attributes are returned only when
// `attrib` asks for them (names beginning with "." are hidden, as Linux users expect);
// "." and ".." are never returned. Answers 0, or a DOS error
// (DOSERR_NO_MORE_FILES when nothing or nothing more matches).
int dos_findfirst(const char* pattern, unsigned attrib, find_t* f);
int dos_findnext(find_t* f);
void dos_findclose(find_t* f);  // safe to call twice; searches also close at their end

// Attributes of an existing name, or -1 when it does not exist.
int dos_getattr(const char* name);

// Buffered files: fopen with DOS name resolution.
FILE* dos_fopen(const char* name, const char* mode);
int dos_remove(const char* name);                     // 0 or a DOS error
// 0 or a DOS error; refuses an existing new_name, and on any failure both names stay
// as they were.
int dos_rename(const char* old_name, const char* new_name);
long dos_filelength(FILE* f);                         // -1 on error; position kept

// Handle files (read-only opens are what the programs need).
int dos_open(const char* name, int* handle);                       // 0 or DOS error
int dos_read(int handle, void* buffer, unsigned count, unsigned* got);  // 0 or DOS error
int dos_seek(int handle, long offset, int whence, long* position);  // whence as SEEK_*
int dos_close(int handle);

// Output files that never stand half-written under their own name. The data goes to a
// temporary file in the target's folder; dos_output_close flushes it to the disk and
// closes it, dos_output_commit renames it onto the target (replacing a file there, in
// one step). Every failure removes the temporary file and leaves the target as it was.
// A temporary file still open when the program ends, normally or on a fatal signal, is
// removed too. Writes beyond the file size limit fail as writes (SIGXFSZ is ignored).
struct dos_output {
    FILE* file;  // write and seek through this; null when not open
    int slot;    // owned by the platform
};
// Creates the temporary file for the DOS name `target`: `temp_name` when given (created
// or truncated, in the manner of mode "wb"), else a new hidden name in the target's
// folder. 0 or a DOS error.
int dos_output_open(const char* target, const char* temp_name, dos_output* out);
// Flushes the buffers and the file to the disk and closes it: 0, or DOSERR_WRITE_FAULT
// (the temporary file is then gone).
int dos_output_close(dos_output* out);
// Puts the closed file in place under the target name: 0 or a DOS error (the temporary
// file is then gone and the target untouched).
int dos_output_commit(dos_output* out);
// Closes and removes the temporary file, leaving the target untouched.
void dos_output_discard(dos_output* out);

// Replaces a file's contents whole through the output service above: a failure at any
// step leaves the old file as it was. 0 or a DOS error.
int dos_replace_file(const char* name, const void* data, size_t size);
