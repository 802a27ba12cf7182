/*
 * Parses trace lines into keys and reads a trace file line by line. trace_read_file rejects
 * anything but a regular file and reads through a 64-byte buffer. A line longer than that buffer
 * is skipped as garbage. Each complete line goes to trace_parse_line, and every entry it accepts
 * is passed to the caller's add callback.
 */
#include "runtime/trace_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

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
    // A line that is empty, whitespace only or begins with '#' after blanks is a comment.
    if (*p == '#' || *p == '\n' || *p == '\r' || *p == 0) return 0;
    const long bank = hex_field(&p, 2);
    if (bank < 0 || *p++ != ':') return -1;
    const long address = hex_field(&p, 4);
    // hex_field returns -1 for no digits or more than four, which also fails this test. For
    // example, "0F:C000" gives the key 0x800FC000.
    if (address < 0x8000) return -1;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (*p) return -1;
    *key = 0x80000000u | (uint32_t)bank << 16 | (uint32_t)address;
    return 1;
}

bool trace_read_file(const char* path, void (*add)(uint32_t key, void* context), void* context,
                     uint64_t* garbage, char* message, size_t message_size) {
    *garbage = 0;
    // A FIFO or a device would block or never end.
    struct stat info;
    if (stat(path, &info) != 0) {
        snprintf(message, message_size, "cannot read %s: %s", path, strerror(errno));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        snprintf(message, message_size, "cannot read %s: not a regular file", path);
        return false;
    }
    FILE* in = fopen(path, "r");
    if (!in) {
        snprintf(message, message_size, "cannot read %s: %s", path, strerror(errno));
        return false;
    }
    char line[64];
    bool cut = false;  // inside a line longer than the buffer: all of it is garbage
    while (fgets(line, sizeof line, in)) {
        // A final line without a newline still counts as whole.
        const bool whole = strchr(line, '\n') != nullptr || feof(in);
        if (cut) {
            cut = !whole;
            continue;
        }
        if (!whole) {
            cut = true;
            // A long line is counted once, not once per buffer, and a long '#' line is not
            // garbage.
            if (line[strspn(line, " \t")] != '#') ++*garbage;
            continue;
        }
        uint32_t key;
        const int kind = trace_parse_line(line, &key);
        if (kind > 0) add(key, context);
        // Comment and blank lines (kind 0) count as neither entries nor garbage.
        if (kind < 0) ++*garbage;
    }
    // fgets returns null both at end of file and on error, so the error is checked here.
    const bool failed = ferror(in);
    fclose(in);
    if (failed) {
        snprintf(message, message_size, "cannot read %s: read error", path);
        return false;
    }
    return true;
}
