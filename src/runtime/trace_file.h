// The trace file: block entry points the interpreter had to run, one "BB:AAAA" line each (bank and
// CPU address in hexadecimal) after a header line. The execution loop writes it; the translator
// reads it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The key of an entry: bit 31 set, the bank in bits 16-30, the address in bits 0-15.
inline uint32_t trace_key(int32_t bank, uint16_t address) {
    return 0x80000000u | (uint32_t)bank << 16 | address;
}

// One line of a trace file (without or with its newline). Returns 1 with the key for an entry
// (a bank of 1-4 hex digits up to 7FFF, ":", an address of 1-4 hex digits from 8000, blanks around
// allowed), 0 for a line that holds nothing (blank, or a "#" comment such as the header), and -1
// for anything else, which is no entry and must not be taken for one.
int trace_parse_line(const char* line, uint32_t* key);

// Appends the keys of every entry of the file at `path` to `keys`, in file order, and counts the
// lines that are neither entries nor empty in `skipped`. Lines of any length are read whole.
// False when the file cannot be opened or read (errno says why; ENOENT when there is none), or is
// not a regular file.
bool trace_file_read(const char* path, std::vector<uint32_t>* keys, size_t* skipped);

// Writes the header and one line per key, `keys` sorted without repeats, as the new contents of
// `path` (through a temporary file, so a failed write leaves the old file whole). False with a
// reason in `error` on failure.
bool trace_file_write(const char* path, const uint32_t* keys, size_t count, const char** error);
