#include "runtime/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const char* const not_regular = "not a regular file";

bool fail(file_replace_t* r, const char* error) {
    r->error = error;
    return false;
}

}  // namespace

FILE* file_open_read(const char* path, const char* mode) {
    // Non-blocking, so that opening a FIFO without a writer returns at once.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);
    if (!file) close(fd);
    return file;
}

bool file_replace_begin(file_replace_t* r, const char* path) {
    r->file = nullptr;
    r->error = nullptr;
    // The rename below would replace a symbolic link with a file of its own; write to what it
    // points to instead, as writing through the link would.
    char resolved[PATH_MAX];
    struct stat info;
    const bool exists = stat(path, &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) return fail(r, not_regular);
    if (!exists && errno != ENOENT) return fail(r, strerror(errno));
    if (exists && realpath(path, resolved)) path = resolved;
    const size_t length = strlen(path);
    if (length >= sizeof r->target) return fail(r, strerror(ENAMETOOLONG));
    memcpy(r->target, path, length + 1);
    snprintf(r->temporary, sizeof r->temporary, "%s.tmp", r->target);
    r->file = fopen(r->temporary, "wb");
    if (!r->file) return fail(r, strerror(errno));
    return true;
}

bool file_replace_end(file_replace_t* r, bool ok) {
    FILE* file = r->file;
    r->file = nullptr;
    if (!file) return fail(r, "not open");
    // errno still holds why the caller's last write failed.
    int error = ok ? 0 : errno ? errno : EIO;
    if (!error && (fflush(file) != 0 || fsync(fileno(file)) != 0)) error = errno;
    if (fclose(file) != 0 && !error) error = errno;
    if (!error && rename(r->temporary, r->target) != 0) error = errno;
    if (error) {
        remove(r->temporary);
        return fail(r, strerror(error));
    }
    return true;
}

bool file_replace_with(const char* path, const void* data, size_t size, const char** error) {
    file_replace_t r;
    bool ok = file_replace_begin(&r, path);
    if (ok) ok = file_replace_end(&r, fwrite(data, 1, size, r.file) == size);
    if (!ok && error) *error = r.error;
    return ok;
}
