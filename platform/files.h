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
// `attrib` asks for them; "." and ".." are never returned. Answers 0, or a DOS error
// (DOSERR_NO_MORE_FILES when nothing or nothing more matches).
int dos_findfirst(const char* pattern, unsigned attrib, find_t* f);
int dos_findnext(find_t* f);
void dos_findclose(find_t* f);  // safe to call twice; searches also close at their end

// Attributes of an existing name, or -1 when it does not exist.
int dos_getattr(const char* name);

// Buffered files: fopen with DOS name resolution.
FILE* dos_fopen(const char* name, const char* mode);
int dos_remove(const char* name);                     // 0 or a DOS error
int dos_rename(const char* old_name, const char* new_name);  // fails if new_name exists
long dos_filelength(FILE* f);                         // -1 on error; position kept

// Handle files (read-only opens are what the programs need).
int dos_open(const char* name, int* handle);                       // 0 or DOS error
int dos_read(int handle, void* buffer, unsigned count, unsigned* got);  // 0 or DOS error
int dos_seek(int handle, long offset, int whence, long* position);  // whence as SEEK_*
int dos_close(int handle);

// Replaces a file's contents whole: the data goes to a new file beside it, which then
// takes the old one's name (a symbolic link's target is replaced, the link stays), so a
// failure at any step leaves the old file as it was. The file keeps its permissions.
// 0 or a DOS error.
int dos_replace_file(const char* name, const void* data, size_t size);
