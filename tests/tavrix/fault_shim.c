// fault_shim.c -- LD_PRELOAD library that makes the k-th file call of one kind fail
//
// FAULT_KIND  write | flush | close | open | link | rename | unlink
// FAULT_AT    k: the k-th call of that kind fails (1 is the first)
// FAULT_MODE  "once": only the k-th call fails; otherwise it and every later one do
// FAULT_LOG   file that gets "<calls of the kind> <failures>" when the program ends
// FAULT_OLD_FS  set: renames that must not replace are refused as unsupported (EINVAL),
//             as on file systems without them, so the link + unlink way is taken
//
// Calls are counted where the program (or its libraries, through their own calls)
// makes them: write, pwrite, fsync, fdatasync, close, fclose, open, openat, fopen,
// creat, link, linkat, rename, renameat, renameat2, unlink, unlinkat and remove.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static const char* kind;
static long fail_at = -1;
static int once;
static long calls, failures;
static int old_fs;

__attribute__((constructor)) static void shim_start(void) {
    kind = getenv("FAULT_KIND");
    const char* at = getenv("FAULT_AT");
    fail_at = at ? atol(at) : -1;
    const char* mode = getenv("FAULT_MODE");
    once = mode && strcmp(mode, "once") == 0;
    old_fs = getenv("FAULT_OLD_FS") != NULL;
}

__attribute__((destructor)) static void shim_end(void) {
    const char* log = getenv("FAULT_LOG");
    if (!log) return;
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    int fd = real_open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    char line[64];
    int n = snprintf(line, sizeof line, "%ld %ld\n", calls, failures);
    ssize_t (*real_write)(int, const void*, size_t) = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (real_write(fd, line, (size_t)n) != n) failures = -1;
    int (*real_close)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
    real_close(fd);
}

// True when this call of `k` is to fail (errno is then set to `error`).
static int fail_now(const char* k, int error) {
    if (!kind || strcmp(kind, k) != 0) return 0;
    ++calls;
    if (fail_at < 1 || calls < fail_at || (once && calls != fail_at)) return 0;
    ++failures;
    errno = error;
    return 1;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t n) {
    if (fd > 2 && fail_now("write", ENOSPC)) return -1;
    return REAL(write, ssize_t(*)(int, const void*, size_t))(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    if (fail_now("write", ENOSPC)) return -1;
    return REAL(pwrite, ssize_t(*)(int, const void*, size_t, off_t))(fd, buf, n, at);
}

int fsync(int fd) {
    if (fail_now("flush", EIO)) return -1;
    return REAL(fsync, int (*)(int))(fd);
}

int fdatasync(int fd) {
    if (fail_now("flush", EIO)) return -1;
    return REAL(fdatasync, int (*)(int))(fd);
}

// A failing close still releases the descriptor, as the kernel's does.
int close(int fd) {
    int r = REAL(close, int (*)(int))(fd);
    if (fd > 2 && fail_now("close", EIO)) return -1;
    return r;
}

int fclose(FILE* f) {
    int std = f == stdin || f == stdout || f == stderr;
    int r = REAL(fclose, int (*)(FILE*))(f);
    if (!std && fail_now("close", EIO)) return EOF;
    return r;
}

static mode_t mode_argument(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    if (fail_now("open", EACCES)) return -1;
    return REAL(open, int (*)(const char*, int, ...))(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    if (fail_now("open", EACCES)) return -1;
    return REAL(open64, int (*)(const char*, int, ...))(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    if (fail_now("open", EACCES)) return -1;
    return REAL(openat, int (*)(int, const char*, int, ...))(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    if (fail_now("open", EACCES)) return -1;
    return REAL(creat, int (*)(const char*, mode_t))(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
    if (fail_now("open", EACCES)) return NULL;
    return REAL(fopen, FILE* (*)(const char*, const char*))(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    if (fail_now("open", EACCES)) return NULL;
    return REAL(fopen64, FILE* (*)(const char*, const char*))(path, mode);
}

int link(const char* from, const char* to) {
    if (fail_now("link", EPERM)) return -1;
    return REAL(link, int (*)(const char*, const char*))(from, to);
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
    if (fail_now("link", EPERM)) return -1;
    return REAL(linkat, int (*)(int, const char*, int, const char*, int))(fd1, from, fd2, to, flags);
}

int rename(const char* from, const char* to) {
    if (fail_now("rename", EACCES)) return -1;
    return REAL(rename, int (*)(const char*, const char*))(from, to);
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
    if (fail_now("rename", EACCES)) return -1;
    return REAL(renameat, int (*)(int, const char*, int, const char*))(fd1, from, fd2, to);
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
    if (old_fs && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    if (fail_now("rename", EACCES)) return -1;
    return REAL(renameat2, int (*)(int, const char*, int, const char*, unsigned))(fd1, from, fd2, to, flags);
}

int unlink(const char* path) {
    if (fail_now("unlink", EACCES)) return -1;
    return REAL(unlink, int (*)(const char*))(path);
}

int unlinkat(int dir, const char* path, int flags) {
    if (fail_now("unlink", EACCES)) return -1;
    return REAL(unlinkat, int (*)(int, const char*, int))(dir, path, flags);
}

int remove(const char* path) {
    if (fail_now("unlink", EACCES)) return -1;
    return REAL(remove, int (*)(const char*))(path);
}
