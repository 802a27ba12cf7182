#include "runtime/file_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

void (*file_temporary_name)(char* name, size_t size, const char* target) = file_random_temporary_name;

namespace {

const char* const not_regular = "not a regular file";

bool fail(file_replace_t* r, const char* error) {
    r->error = error;
    return false;
}

// The umask, read without changing it: umask() can only be read by setting it, which would give
// a file another thread creates meanwhile the wrong bits.
unsigned current_umask() {
    if (FILE* status = fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask;
        while (fgets(line, sizeof line, status))
            if (sscanf(line, "Umask: %o", &mask) == 1) {
                fclose(status);
                return mask & 0777;
            }
        fclose(status);
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask & 0777;
}

// The rename is only durable once the folder that holds the name is on the disk too. The new file
// is in place whatever happens here, so a folder that cannot be opened or synced (some file
// systems refuse) is not a failed write.
void sync_folder(const char* target) {
    const char* slash = strrchr(target, '/');
    char folder[sizeof file_replace_t::target];
    if (!slash) {
        memcpy(folder, ".", 2);
    } else {
        const size_t length = slash == target ? 1 : (size_t)(slash - target);
        memcpy(folder, target, length);
        folder[length] = 0;
    }
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

void file_random_temporary_name(char* name, size_t size, const char* target) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t random[12];
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != (ssize_t)sizeof random) {
        // No entropy yet (very early boot): the clock and the process still make a name that
        // differs from the last one; the exclusive create keeps a guessed one harmless.
        static uint64_t counter;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t x = (uint64_t)now.tv_nsec ^ (uint64_t)now.tv_sec << 30 ^ (uint64_t)getpid() << 40 ^ ++counter;
        for (uint8_t& byte : random) {
            x += 0x9E3779B97F4A7C15ull;
            uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
            byte = (uint8_t)((z ^ (z >> 31)) >> 24);
        }
    }
    char suffix[] = ".XXXXXXXXXXXX.tmp";
    for (size_t i = 0; i < sizeof random; i++) suffix[1 + i] = letters[random[i] % (sizeof letters - 1)];
    // A long file name is shortened so that the temporary one still fits in a folder entry.
    const char* slash = strrchr(target, '/');
    const size_t folder_length = slash ? (size_t)(slash + 1 - target) : 0;
    size_t base_length = strlen(target + folder_length);
    const size_t room = NAME_MAX - (sizeof suffix - 1);
    if (base_length > room) base_length = room;
    snprintf(name, size, "%.*s%.*s%s", (int)folder_length, target, (int)base_length, target + folder_length, suffix);
}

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

bool file_replace_begin(file_replace_t* r, const char* path, unsigned new_mode) {
    r->file = nullptr;
    r->error = nullptr;
    r->temporary[0] = 0;
    // The rename below would replace a symbolic link with a file of its own; write to what it
    // points to instead, as writing through the link would, beside that file.
    char resolved[PATH_MAX];
    struct stat info;
    const bool exists = stat(path, &info) == 0;
    if (!exists && errno != ENOENT) return fail(r, strerror(errno));
    if (exists && !S_ISREG(info.st_mode)) return fail(r, not_regular);
    if (exists) {
        if (!realpath(path, resolved)) return fail(r, strerror(errno));
        path = resolved;
    }
    const size_t length = strlen(path);
    if (length >= sizeof r->target) return fail(r, strerror(ENAMETOOLONG));
    memcpy(r->target, path, length + 1);
    r->mode = exists ? info.st_mode & 0777 : new_mode & ~current_umask() & 0777;

    // Private until complete; a name that is taken, by anything, even a link, is never opened.
    int fd = -1;
    for (int attempt = 0; attempt < 16; attempt++) {
        file_temporary_name(r->temporary, sizeof r->temporary, r->target);
        fd = open(r->temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        r->temporary[0] = 0;
        return fail(r, strerror(errno));
    }
    r->file = fdopen(fd, "wb");
    if (!r->file) {
        const int error = errno;
        close(fd);
        unlink(r->temporary);
        r->temporary[0] = 0;
        return fail(r, strerror(error));
    }
    return true;
}

bool file_replace_end(file_replace_t* r, bool ok) {
    FILE* file = r->file;
    r->file = nullptr;
    if (!file) return fail(r, "not open");
    // errno still holds why the caller's last write failed.
    int error = ok ? 0 : errno ? errno : EIO;
    if (!error && fflush(file) != 0) error = errno;
    // The bits go with the contents to the disk. A file system without permission bits leaves
    // the file private, the safe side, so a refusal here is no failure.
    if (!error && fchmod(fileno(file), r->mode) != 0) errno = 0;
    if (!error && fsync(fileno(file)) != 0) error = errno;
    if (fclose(file) != 0 && !error) error = errno;
    if (!error && rename(r->temporary, r->target) != 0) error = errno;
    if (error) {
        unlink(r->temporary);
        return fail(r, strerror(error));
    }
    sync_folder(r->target);
    return true;
}

bool file_replace_with(const char* path, const void* data, size_t size, const char** error, unsigned new_mode) {
    file_replace_t r;
    bool ok = file_replace_begin(&r, path, new_mode);
    if (ok) ok = file_replace_end(&r, fwrite(data, 1, size, r.file) == size);
    if (!ok && error) *error = r.error;
    return ok;
}
