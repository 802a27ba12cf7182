#include "runtime/trace_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/file_io.h"

namespace {

// Up to four hex digits at *p; false when there are none or more than four.
bool hex_field(const char*& p, uint32_t* value) {
    uint32_t v = 0;
    int digits = 0;
    for (; isxdigit((unsigned char)*p); p++, digits++) {
        if (digits == 4) return false;
        v = v << 4 | (uint32_t)(isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10));
    }
    *value = v;
    return digits > 0;
}

const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    return p;
}

}  // namespace

int trace_parse_line(const char* line, uint32_t* key) {
    const char* p = skip_blanks(line);
    if (*p == 0 || *p == '#') return 0;
    uint32_t bank, address;
    if (!hex_field(p, &bank) || *p++ != ':' || !hex_field(p, &address)) return -1;
    if (*skip_blanks(p) != 0 || bank > 0x7FFF || address < 0x8000) return -1;
    *key = trace_key((int32_t)bank, (uint16_t)address);
    return 1;
}

bool trace_file_read(const char* path, std::vector<uint32_t>* keys, size_t* skipped) {
    FILE* in = file_open_read(path, "r");
    if (!in) return false;
    char* line = nullptr;
    size_t capacity = 0;
    for (ssize_t length; (length = getline(&line, &capacity, in)) >= 0;) {
        uint32_t key;
        // A NUL byte would hide the rest of the line from the parser.
        const int kind = strlen(line) == (size_t)length ? trace_parse_line(line, &key) : -1;
        if (kind > 0) keys->push_back(key);
        if (kind < 0) ++*skipped;
    }
    free(line);
    const bool ok = !ferror(in);
    if (!ok) errno = EIO;
    fclose(in);
    return ok;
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
