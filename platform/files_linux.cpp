// files_linux.cpp -- DOS names, directory search and file calls on a POSIX file system
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/system.h"

namespace {

// Maps a POSIX errno to the DOS code the calls below return; every errno not listed, EEXIST
// included, becomes DOSERR_ACCESS_DENIED.
int dos_error_from_errno(int e) {
    switch (e) {
    case ENOENT: return DOSERR_FILE_NOT_FOUND;
    case ENOTDIR: return DOSERR_PATH_NOT_FOUND;
    case EEXIST: return DOSERR_ACCESS_DENIED;
    case EBADF: return DOSERR_INVALID_HANDLE;
    case EXDEV: return DOSERR_NOT_SAME_DEVICE;
    default: return DOSERR_ACCESS_DENIED;
    }
}

// Uses lstat, so a symbolic link counts as existing even when what it points to is missing;
// append_part then keeps the link's own spelling instead of searching for another.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Case-insensitive order with a byte comparison as tie-break, so "BOOM.WAV" and "Boom.wav" always
// sort the same way; this order decides which name append_part picks and the order dos_findnext
// returns.
bool names_less(const std::string& a, const std::string& b) {
    int c = strcasecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
}

// An empty dir stands for the current directory. A folder that cannot be opened gives an empty
// list, so callers see no match rather than an error.
std::vector<std::string> list_directory(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end(), names_less);
    return names;
}

// Appends one name part to a host path, matching it case-insensitively when it does
// not exist as given.
void append_part(std::string& path, const std::string& part) {
    // The root "/" already ends in a slash and is used as it is, so it never becomes "//"; an
    // empty path means the current directory.
    std::string prefix = path.empty() ? "" : (path.back() == '/' ? path : path + "/");
    std::string exact = prefix + part;
    // "." and ".." are taken as given, because list_directory drops them and the search below
    // could never find them.
    if (part == "." || part == ".." || exists(exact)) {
        path = exact;
        return;
    }
    // First case-insensitive match in sorted order wins: with "BOOM.WAV" and "Boom.wav" both on
    // disk and part "boom.wav", names_less puts "BOOM.WAV" first ('O' sorts before 'o'), so that
    // one is chosen.
    for (const std::string& name : list_directory(path.empty() ? "." : path)) {
        if (strcasecmp(name.c_str(), part.c_str()) == 0) {
            path = prefix + name;
            return;
        }
    }
    path = exact;
}

// Example: "C:\\SOUNDS\\BOOM.WAV" loses "C:", becomes "/SOUNDS/BOOM.WAV", starts at the root and
// resolves "SOUNDS" and then "BOOM.WAV" one part at a time, each against the folder found for the
// part before it.
std::string host_path(const char* dos_name) {
    std::string name(dos_name ? dos_name : "");
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        name.erase(0, 2);
    std::replace(name.begin(), name.end(), '\\', '/');
    std::string path = (!name.empty() && name[0] == '/') ? "/" : "";
    size_t start = 0;
    // The <= lets the part after the last slash be handled; empty parts from doubled or trailing
    // slashes fail end > start and are skipped, so "a//b/" gives the parts "a" and "b".
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (end > start) append_part(path, name.substr(start, end - start));
        start = end + 1;
    }
    // A trailing slash in the DOS name survives, so a folder prefix such as the one dos_findfirst
    // passes still reads as a directory path.
    if (!name.empty() && name.back() == '/' && !path.empty() && path.back() != '/') path += '/';
    return path;
}

// DOS wildcard match, case-insensitive: "*" any run, "?" any one character. A mismatch
// goes back only to the last "*", giving it one more character: time grows with the
// pattern times the name, never exponentially with the number of stars.
bool wild_match(const char* p, const char* s) {
    const char* star = nullptr;   // the pattern just after the last "*" met
    const char* resume = nullptr;  // the name position that "*" has swallowed up to
    while (*s) {
        // A run of stars counts as one. It first matches nothing and records where to retry: just
        // after it in the pattern, and the current name position.
        if (*p == '*') {
            while (*p == '*') ++p;
            star = p;
            resume = s;
            continue;
        }
        if (*p && (*p == '?' || std::tolower(static_cast<unsigned char>(*p)) == std::tolower(static_cast<unsigned char>(*s)))) {
            ++p;
            ++s;
            continue;
        }
        // Example: pattern "*.WAV", name "a.b.wav". The star starts empty; "." fails against "a",
        // so it swallows "a"; ".b" fails at "b"; each retry moves resume one further, and at
        // ".wav" the rest matches.
        if (!star) return false;
        p = star;
        s = ++resume;
    }
    while (*p == '*') ++p;
    // Once the name is used up only stars may remain: "A*" matches "A", "A?" does not.
    return *p == 0;
}

// "NAME.*" also matches NAME without any extension, as a DOS search does ("*.*" is all).
bool dos_match(const std::string& pattern, const std::string& name) {
    if (wild_match(pattern.c_str(), name.c_str())) return true;
    size_t n = pattern.size();
    // Example: "BOOM.*" against "boom" fails the plain match since "." has nothing to meet; the
    // name has no dot, so "BOOM" is tried and matches. "*.*" needs no second try: its star already
    // matches "README".
    if (n >= 2 && pattern.compare(n - 2, 2, ".*") == 0 && name.find('.') == std::string::npos)
        return wild_match(pattern.substr(0, n - 2).c_str(), name.c_str());
    return false;
}

// Directories get A_SUBDIR, everything else A_ARCH; a leading dot sets A_HIDDEN; anything neither
// a directory nor a regular file (device, pipe, dangling link) gets A_SYSTEM; A_RDONLY comes from
// access(), so it depends on this process's rights.
unsigned host_attributes(const std::string& path, const std::string& name, const struct stat& st) {
    unsigned a = 0;
    if (S_ISDIR(st.st_mode)) a |= A_SUBDIR;
    else a |= A_ARCH;
    if (!name.empty() && name[0] == '.') a |= A_HIDDEN;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) a |= A_SYSTEM;
    if (access(path.c_str(), W_OK) != 0) a |= A_RDONLY;
    return a;
}

// One search result, copied when the search starts, so later changes on disk do not alter a search
// in progress.
struct Entry {
    std::string name;
    uint8_t attrib;
    uint16_t time, date;
    uint32_t size;
};

// A search slot: every match in sorted order and the index of the next one to hand out.
struct Search {
    bool used = false;
    std::vector<Entry> entries;
    size_t next = 0;
};

constexpr int kSearches = 16;  // concurrent open searches; the oldest is reused beyond that
std::array<Search, kSearches> searches;
// Picks the slot taken over when all are in use, cycling through them in turn.
int search_rotor = 0;

// Example: 14:37:59 packs to (14 << 11) | (37 << 5) | 29 = 30045; seconds keep only even values.
// The date holds years since 1980 in 7 bits.
void pack_time(time_t t, uint16_t* dos_time, uint16_t* dos_date) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    *dos_time = static_cast<uint16_t>((tmv.tm_hour << 11) | (tmv.tm_min << 5) | (tmv.tm_sec / 2));
    int year = std::clamp(tmv.tm_year + 1900 - 1980, 0, 127);
    *dos_date = static_cast<uint16_t>((year << 9) | ((tmv.tm_mon + 1) << 5) | tmv.tm_mday);
}

// f->search holds slot + 1, 0 meaning none. When the entries run out the slot is freed here, so a
// search read to its end needs no dos_findclose.
int deliver(find_t* f) {
    int slot = f->search - 1;
    if (slot < 0 || slot >= kSearches || !searches[slot].used) return DOSERR_NO_MORE_FILES;
    Search& s = searches[slot];
    if (s.next >= s.entries.size()) {
        dos_findclose(f);
        return DOSERR_NO_MORE_FILES;
    }
    const Entry& e = s.entries[s.next++];
    f->attrib = e.attrib;
    f->wr_time = e.time;
    f->wr_date = e.date;
    f->size = e.size;
    // Names longer than 255 bytes are cut to fit name[256].
    std::snprintf(f->name, sizeof f->name, "%s", e.name.c_str());
    return 0;
}

// Over the file size limit a write should fail and be reported, not kill the program.
void ignore_file_size_signal() {
    // The disposition is set once per process.
    static bool done = false;
    if (!done) std::signal(SIGXFSZ, SIG_IGN);
    done = true;
}

// ---- outputs written under a temporary name ----------------------------------------

constexpr int kOutputs = 4;            // outputs open at once
// 64 KiB stdio buffer, given to each output stream in dos_output_open.
constexpr size_t kOutputBuffer = 1 << 16;

struct Output {
    // A sig_atomic_t, read by remove_open_outputs, which runs from fatal signals too.
    volatile sig_atomic_t active;      // the temporary file exists and is ours to remove
    int fd;
    // Set by output_close once fclose has closed fd, so drop_output does not close it again.
    bool closed;
    char temp[PATH_MAX];
    char target[PATH_MAX];             // the DOS name, resolved again when committing
};
Output outputs[kOutputs];

// Removes the temporary files still open; runs at exit and on fatal signals.
void remove_open_outputs() {
    // Uses only unlink and the fixed arrays in outputs, so it can run inside a signal handler.
    for (Output& o : outputs)
        if (o.active) {
            unlink(o.temp);
            o.active = 0;
        }
}

// Write hook for fopencookie: repeats until all n bytes are written, retrying on EINTR. An error
// or a zero-byte write answers -1, which sets the stream's error flag that dos_output_close
// checks.
ssize_t output_write(void* cookie, const char* data, size_t n) {
    Output* o = static_cast<Output*>(cookie);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(o->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += static_cast<size_t>(w);
    }
    return static_cast<ssize_t>(n);
}

// Seek hook: passes the request to lseek and gives the new offset back to stdio.
int output_seek(void* cookie, off64_t* position, int whence) {
    Output* o = static_cast<Output*>(cookie);
    off_t r = ::lseek(o->fd, *position, whence);
    if (r < 0) return -1;
    *position = r;
    return 0;
}

// Close hook, run by fclose.
int output_close(void* cookie) {
    Output* o = static_cast<Output*>(cookie);
    o->closed = true;
    return ::close(o->fd);
}

// out->slot is slot + 1, 0 for none; a discarded or committed output is no longer active and
// answers null.
Output* output_slot(const dos_output* out) {
    int slot = out ? out->slot - 1 : -1;
    return slot >= 0 && slot < kOutputs && outputs[slot].active ? &outputs[slot] : nullptr;
}

// Closes through the stream when one is open, else the raw descriptor unless fclose already closed
// it, then removes the temporary file and resets both records.
void drop_output(Output* o, dos_output* out) {
    if (out->file) std::fclose(out->file);
    else if (!o->closed) ::close(o->fd);
    unlink(o->temp);
    o->active = 0;
    out->file = nullptr;
    out->slot = 0;
}

// The host path a DOS name stands for, through a symbolic link to the file it names,
// so that writing a linked library replaces the library and keeps the link.
std::string output_path(const char* dos_name) {
    std::string p = host_path(dos_name);
    struct stat st;
    // When realpath fails (a link pointing nowhere) the link's own path is kept, so the rename
    // would put the file in place of the link.
    if (lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        if (realpath(p.c_str(), real)) return real;
    }
    return p;
}

// Creates a new hidden file beside `target`: ".NAME.XXXXXX".
int create_temp(const std::string& target, char* temp) {
    // Example: target "/data/a.pvs" gives temp "/data/.a.pvs." plus six hex digits. The name is
    // cut to 200 bytes, keeping the temporary name well under the usual 255-byte limit.
    size_t cut = target.find_last_of('/');
    std::string dir = cut == std::string::npos ? "" : target.substr(0, cut + 1);
    std::string base = cut == std::string::npos ? target : target.substr(cut + 1);
    if (base.size() > 200) base.resize(200);
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned mix = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr)) ^
                       (++counter * 40503u);
        if (std::snprintf(temp, PATH_MAX, "%s.%s.%06x", dir.c_str(), base.c_str(), mix & 0xFFFFFF) >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // O_EXCL fails with EEXIST when the name is taken, and the loop tries another; any other
        // error returns at once with errno set.
        int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    // After 100 taken names errno is still EEXIST, which the caller reports as
    // DOSERR_ACCESS_DENIED.
    return -1;
}

}  // namespace

bool dos_host_path(const char* dos_name, char* host, size_t host_size) {
    std::string p = host_path(dos_name);
    // host_size must hold the terminator too: a 10-byte path needs 11.
    if (p.size() + 1 > host_size) return false;
    std::memcpy(host, p.c_str(), p.size() + 1);
    return true;
}

// Only the folder part is resolved case-insensitively; the name part stays a pattern for
// dos_match.
int dos_findfirst(const char* pattern, unsigned attrib, find_t* f) {
    std::string pat(pattern ? pattern : "");
    std::replace(pat.begin(), pat.end(), '\\', '/');
    size_t cut = pat.find_last_of('/');
    std::string dir_part, name_part;
    if (cut != std::string::npos) {
        dir_part = pat.substr(0, cut + 1);
        name_part = pat.substr(cut + 1);
    } else if (pat.size() >= 2 && pat[1] == ':') {
        dir_part = pat.substr(0, 2);
        name_part = pat.substr(2);
    } else {
        name_part = pat;
    }
    std::string dir = dir_part.empty() ? "" : host_path(dir_part.c_str());
    // Cleared first, so an early error leaves f pointing at no slot.
    f->search = 0;

    struct stat dst;
    // The current directory (empty dir) is not checked; a folder part that is missing or names a
    // file fails here.
    if (!dir.empty() && (stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)))
        return DOSERR_PATH_NOT_FOUND;

    int slot = -1;
    for (int i = 0; i < kSearches && slot < 0; ++i)
        if (!searches[i].used) slot = i;
    if (slot < 0) slot = search_rotor++ % kSearches;
    Search& s = searches[slot];
    // Wipes whatever a reused slot held before filling it.
    s = Search{};
    s.used = true;

    std::string prefix = dir.empty() ? "" : (dir.back() == '/' ? dir : dir + "/");
    for (const std::string& name : list_directory(dir)) {
        if (!dos_match(name_part, name)) continue;
        struct stat st;
        std::string full = prefix + name;
        // stat follows links; a dangling link falls back to lstat, so it is still listed, as
        // A_SYSTEM.
        if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) continue;
        unsigned a = host_attributes(full, name, st);
        // Normal files always pass; hidden, system and directory entries pass only when attrib
        // holds each bit they carry. With attrib A_NORMAL, ".profile" and any folder are skipped.
        if ((a & (A_HIDDEN | A_SYSTEM | A_SUBDIR)) & ~attrib) continue;
        Entry e;
        e.name = name;
        e.attrib = static_cast<uint8_t>(a);
        pack_time(st.st_mtime, &e.time, &e.date);
        // Sizes of 4 GiB and above are capped at UINT32_MAX.
        e.size = static_cast<uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
        s.entries.push_back(std::move(e));
    }
    f->search = slot + 1;
    // Hands out the first match, or frees the slot and answers DOSERR_NO_MORE_FILES when nothing
    // matched.
    return deliver(f);
}

int dos_findnext(find_t* f) { return deliver(f); }

// Resets the slot and zeroes f->search; a second call finds slot -1 and changes nothing.
void dos_findclose(find_t* f) {
    int slot = f->search - 1;
    if (slot >= 0 && slot < kSearches) searches[slot] = Search{};
    f->search = 0;
}

int dos_getattr(const char* name) {
    const std::string p = host_path(name);
    struct stat st;
    // The empty path is the current directory; stat follows links, so a link reports what it
    // points to.
    if (stat(p.empty() ? "." : p.c_str(), &st) != 0) return -1;
    size_t cut = p.find_last_of('/');
    return static_cast<int>(host_attributes(p, cut == std::string::npos ? p : p.substr(cut + 1), st));
}

FILE* dos_fopen(const char* name, const char* mode) {
    if (!name || !*name) return nullptr;
    // Any writing mode ("w", "a", "r+") ignores SIGXFSZ, so a write past the size limit fails with
    // an error instead of ending the process.
    if (std::strpbrk(mode, "wa+")) ignore_file_size_signal();
    std::string p = host_path(name);
    struct stat st;
    // A directory is not a file to DOS.
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return std::fopen(p.c_str(), mode);
}

int dos_remove(const char* name) {
    std::string p = host_path(name);
    // unlink removes files only; a directory fails and its errno is mapped.
    return unlink(p.c_str()) == 0 ? 0 : dos_error_from_errno(errno);
}

int dos_rename(const char* old_name, const char* new_name) {
    std::string from = host_path(old_name);
    std::string to = host_path(new_name);
    if (!exists(from)) return DOSERR_FILE_NOT_FOUND;
    if (exists(to)) return DOSERR_ACCESS_DENIED;
    // RENAME_NOREPLACE refuses an existing target within the rename itself, even one created after
    // the checks above.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These errors mean the flag is not supported here; other failures are final.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return dos_error_from_errno(errno);
    // File systems without the no-replace rename: link + unlink refuses an existing
    // target too. If the old name cannot go, the new one goes again, so that the file
    // never keeps two names (writing one would change the other).
    if (link(from.c_str(), to.c_str()) == 0) {
        if (unlink(from.c_str()) == 0) return 0;
        int e = errno;
        unlink(to.c_str());
        return dos_error_from_errno(e);
    }
    if (errno == EEXIST || exists(to)) return DOSERR_ACCESS_DENIED;
    // Last fallback, when link fails for a reason other than an existing target.
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : dos_error_from_errno(errno);
}

// Seeks to the end and back; an unseekable stream answers -1.
long dos_filelength(FILE* f) {
    if (!f) return -1;
    long pos = std::ftell(f);
    if (pos < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
    long len = std::ftell(f);
    std::fseek(f, pos, SEEK_SET);
    return len;
}

int dos_open(const char* name, int* handle) {
    std::string p = host_path(name);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *handle = -1;
        return dos_error_from_errno(errno);
    }
    struct stat st;
    // Opening a directory read-only succeeds on POSIX, so it is refused here.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        *handle = -1;
        return DOSERR_ACCESS_DENIED;
    }
    *handle = fd;
    return 0;
}

// Reads until count bytes or end of file, retrying on EINTR; a short *got with 0 returned means
// end of file, and on error *got still holds what was read.
int dos_read(int handle, void* buffer, unsigned count, unsigned* got) {
    unsigned total = 0;
    char* out = static_cast<char*>(buffer);
    while (total < count) {
        ssize_t n = ::read(handle, out + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            *got = total;
            return dos_error_from_errno(errno);
        }
        if (n == 0) break;
        total += static_cast<unsigned>(n);
    }
    *got = total;
    return 0;
}

// position may be null when only the move is wanted.
int dos_seek(int handle, long offset, int whence, long* position) {
    off_t r = ::lseek(handle, offset, whence);
    if (r < 0) return dos_error_from_errno(errno);
    if (position) *position = static_cast<long>(r);
    return 0;
}

int dos_close(int handle) { return ::close(handle) == 0 ? 0 : DOSERR_INVALID_HANDLE; }

// Order: a free slot, the resolved target, the temporary file, copied permissions, then the
// stream; each failure after the file exists goes through drop_output.
int dos_output_open(const char* target, const char* temp_name, dos_output* out) {
    out->file = nullptr;
    out->slot = 0;
    if (!target || !*target) return DOSERR_FILE_NOT_FOUND;
    ignore_file_size_signal();
    // Registered before any temporary file exists, so none can outlive the program unnoticed.
    platform_add_cleanup(remove_open_outputs);
    int slot = -1;
    for (int i = 0; i < kOutputs && slot < 0; ++i)
        if (!outputs[i].active) slot = i;
    // All kOutputs slots in use answers DOSERR_ACCESS_DENIED.
    if (slot < 0) return DOSERR_ACCESS_DENIED;
    Output& o = outputs[slot];
    std::string host = output_path(target);
    struct stat st;
    if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return DOSERR_ACCESS_DENIED;
    // The DOS name is kept in o.target and resolved again at commit, so it must fit PATH_MAX too.
    if (host.size() >= PATH_MAX || std::strlen(target) >= PATH_MAX) return DOSERR_PATH_NOT_FOUND;
    int fd;
    if (temp_name) {
        std::string t = host_path(temp_name);
        if (t.size() >= PATH_MAX) return DOSERR_PATH_NOT_FOUND;
        std::memcpy(o.temp, t.c_str(), t.size() + 1);
        // A given name is opened without O_EXCL, so an existing file under it is truncated and
        // reused.
        fd = ::open(o.temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else {
        fd = create_temp(host, o.temp);
    }
    if (fd < 0) return dos_error_from_errno(errno);
    // A replaced file keeps its permissions.
    if (stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, st.st_mode & 07777);
    std::memcpy(o.target, target, std::strlen(target) + 1);
    o.fd = fd;
    o.closed = false;
    // Set only after temp is filled, so the cleanup never unlinks a half-written name.
    o.active = 1;
    out->slot = slot + 1;
    // No read hook and mode "w": the stream only writes and seeks.
    out->file = fopencookie(&o, "w", cookie_io_functions_t{nullptr, output_write, output_seek, output_close});
    if (!out->file) {
        drop_output(&o, out);
        return DOSERR_ACCESS_DENIED;
    }
    std::setvbuf(out->file, nullptr, _IOFBF, kOutputBuffer);
    return 0;
}

// On success the slot stays active with file null, the state dos_output_commit requires.
int dos_output_close(dos_output* out) {
    Output* o = output_slot(out);
    if (!o || !out->file) return DOSERR_INVALID_HANDLE;
    // fsync before the rename makes sure the data is on disk before the file takes the target's
    // name.
    bool failed = std::fflush(out->file) != 0 || std::ferror(out->file);
    if (!failed && fsync(o->fd) != 0) failed = true;
    // out->file is cleared before fclose, so drop_output on failure does not close the stream
    // twice.
    FILE* f = out->file;
    out->file = nullptr;
    if (std::fclose(f) != 0) failed = true;
    if (failed) {
        drop_output(o, out);
        return DOSERR_WRITE_FAULT;
    }
    return 0;
}

int dos_output_commit(dos_output* out) {
    Output* o = output_slot(out);
    if (!o || out->file) return DOSERR_INVALID_HANDLE;
    // Resolved again by name, so a link at the target is followed as it stands now; rename
    // replaces the target in one step.
    std::string host = output_path(o->target);
    if (::rename(o->temp, host.c_str()) != 0) {
        int e = errno;
        drop_output(o, out);
        return dos_error_from_errno(e);
    }
    // The temporary name is gone, so the exit cleanup must no longer unlink it.
    o->active = 0;
    out->slot = 0;
    // The new name is on the disk once its folder is: best effort, as some file
    // systems refuse to sync a folder and the file itself is already safe.
    size_t cut = host.find_last_of('/');
    // Example: "a.pvs" gives ".", "/a.pvs" gives "/", "/x/a.pvs" gives "/x".
    std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : host.substr(0, cut));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

// Works on an open or a closed output; out is reset even when its slot is not active.
void dos_output_discard(dos_output* out) {
    if (Output* o = output_slot(out)) drop_output(o, out);
    out->file = nullptr;
    out->slot = 0;
}

// Open, write, close, commit: each step removes the temporary file when it fails, so the old file
// stays until the final rename.
int dos_replace_file(const char* name, const void* data, size_t size) {
    dos_output out;
    int err = dos_output_open(name, nullptr, &out);
    if (err) return err;
    // size 0 writes nothing, and the file is replaced by an empty one.
    if (size && std::fwrite(data, 1, size, out.file) != size) {
        dos_output_discard(&out);
        return DOSERR_WRITE_FAULT;
    }
    err = dos_output_close(&out);
    return err ? err : dos_output_commit(&out);
}
