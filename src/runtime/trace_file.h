// The trace file of interpreted block entries ("BB:AAAA" lines of hexadecimal bank and address, a
// '#' header line): the one reader and writer for everything that takes a trace in or writes one.
#pragma once
#include <cstddef>
#include <cstdint>

// The key of an entry: bit 31 set, the bank in bits 16-30, the address in bits 0-15.
inline uint32_t trace_key(int32_t bank, uint16_t address) {
    return 0x80000000u | (uint32_t)bank << 16 | address;
}

// One line: 1 with *key = 0x80000000 | bank << 16 | address for an entry, 0 for a comment or
// blank line, -1 for anything else (garbage: no entry, a bank above $FF, an address below $8000
// or above $FFFF, trailing text).
int trace_parse_line(const char* line, uint32_t* key);

// Calls add(key, context) for each entry line of the file at `path`, lines of any length read
// whole. *garbage counts the lines that were neither entries nor comments. False with a message
// when the file cannot be read or is not a regular file (errno is ENOENT when it does not exist).
bool trace_read_file(const char* path, void (*add)(uint32_t key, void* context), void* context,
                     uint64_t* garbage, char* message, size_t message_size);

// Writes the header and one line per key, `keys` sorted without repeats, as the new contents of
// `path` (through a temporary file, so a failed write leaves the old file whole). False with a
// reason in `error` on failure.
bool trace_file_write(const char* path, const uint32_t* keys, size_t count, const char** error);
