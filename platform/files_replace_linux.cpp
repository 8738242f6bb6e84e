// files_replace_linux.cpp -- replacing a file whole through a temporary file and a rename
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"

namespace {

// ENOENT means a missing folder here; every other error is DOSERR_ACCESS_DENIED.
int dos_error(int e) { return e == ENOENT ? DOSERR_PATH_NOT_FOUND : DOSERR_ACCESS_DENIED; }

// Retries EINTR; a zero-byte write counts as failure so the loop cannot spin; size 0 succeeds at
// once.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int dos_replace_file(const char* name, const void* data, size_t size) {
    char host[PATH_MAX];
    // A null, empty or too long name answers DOSERR_PATH_NOT_FOUND.
    if (!name || !*name || !dos_host_path(name, host, sizeof host)) return DOSERR_PATH_NOT_FOUND;
    std::string target = host;
    char resolved[PATH_MAX];
    // realpath fails when the file does not exist yet; the resolved name is then used as it is.
    if (realpath(host, resolved)) target = resolved;  // through symbolic links
    struct stat st;
    const bool existed = ::stat(target.c_str(), &st) == 0;
    // Only a regular file, or no file, may be replaced.
    if (existed && !S_ISREG(st.st_mode)) return DOSERR_ACCESS_DENIED;

    const size_t slash = target.rfind('/');
    std::string temp = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    // Example: "/d/a.pvs" gives "/d/.~a.pvs.XXXXXX"; mkostemp replaces the X's and creates the
    // file exclusively.
    temp += ".~" + target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return dos_error(errno);
    // An existing file keeps its permission bits; a new one gets 0666 less the umask, which can be
    // read only by setting it and putting it back.
    const mode_t mode = existed ? st.st_mode & 07777 : 0666 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
    }();
    bool ok = write_all(fd, static_cast<const char*>(data), size) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // Saved before close can overwrite errno.
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    // rename replaces the target in one step, so readers see the old file or the new, never a
    // partial one.
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    // Any failure removes the temporary file; the target was never touched.
    if (!ok) {
        ::unlink(temp.c_str());
        return dos_error(e);
    }
    return 0;
}
