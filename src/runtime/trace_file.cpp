#include "runtime/trace_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/file_io.h"

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Up to `max` hexadecimal digits at *p; -1 when there are none or more.
static long hex_field(const char** p, int max) {
    long value = 0;
    int digits = 0;
    for (int d; (d = hex_digit(**p)) >= 0; (*p)++) {
        if (++digits > max) return -1;
        value = value << 4 | d;
    }
    return digits ? value : -1;
}

int trace_parse_line(const char* line, uint32_t* key) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '#' || *p == '\n' || *p == '\r' || *p == 0) return 0;
    const long bank = hex_field(&p, 2);
    if (bank < 0 || *p++ != ':') return -1;
    const long address = hex_field(&p, 4);
    if (address < 0x8000) return -1;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (*p) return -1;
    *key = trace_key((int32_t)bank, (uint16_t)address);
    return 1;
}

// The message for a file that cannot be read, keeping errno for the caller.
static bool read_failed(char* message, size_t message_size, const char* path, const char* why, int error) {
    snprintf(message, message_size, "cannot read %s: %s", path, why);
    errno = error;
    return false;
}

bool trace_read_file(const char* path, void (*add)(uint32_t key, void* context), void* context,
                     uint64_t* garbage, char* message, size_t message_size) {
    *garbage = 0;
    // A FIFO or a device would block or never end.
    struct stat info;
    if (stat(path, &info) != 0) return read_failed(message, message_size, path, strerror(errno), errno);
    FILE* in = S_ISREG(info.st_mode) ? file_open_read(path, "r") : nullptr;
    if (!in)
        return read_failed(message, message_size, path, S_ISREG(info.st_mode) ? strerror(errno) : "not a regular file",
                           EINVAL);
    char* line = nullptr;
    size_t capacity = 0;
    for (ssize_t length; (length = getline(&line, &capacity, in)) >= 0;) {
        uint32_t key;
        // A NUL byte would hide the rest of the line from the parser.
        const int kind = strlen(line) == (size_t)length ? trace_parse_line(line, &key) : -1;
        if (kind > 0) add(key, context);
        if (kind < 0) ++*garbage;
    }
    free(line);
    const bool failed = ferror(in);
    fclose(in);
    if (failed) return read_failed(message, message_size, path, "read error", EIO);
    return true;
}

bool trace_file_write(const char* path, const uint32_t* keys, size_t count, const char** error) {
    file_replace_t r;
    if (!file_replace_begin(&r, path)) {
        *error = r.error;
        return false;
    }
    bool ok = fputs("# Block entry points executed by the interpreter (bank:address).\n", r.file) >= 0;
    for (size_t i = 0; ok && i < count; i++)
        ok = fprintf(r.file, "%02X:%04X\n", (keys[i] >> 16) & 0x7FFF, keys[i] & 0xFFFF) > 0;
    if (!file_replace_end(&r, ok)) {
        *error = r.error;
        return false;
    }
    return true;
}
