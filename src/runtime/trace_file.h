// Reading the trace file of interpreted block entries ("BB:AAAA" lines of hexadecimal bank and
// address, a '#' header line): the one reader for everything that takes a trace in.
#pragma once
#include <cstddef>
#include <cstdint>

// One line: 1 with *key = 0x80000000 | bank << 16 | address for an entry, 0 for a comment or
// blank line, -1 for anything else (garbage: no entry, a bank above $FF, an address below $8000
// or above $FFFF, trailing text).
int trace_parse_line(const char* line, uint32_t* key);

// Calls add(key, context) for each entry line of the file at `path`. *garbage counts the lines
// that were neither entries nor comments. False with a message when the file cannot be read.
bool trace_read_file(const char* path, void (*add)(uint32_t key, void* context), void* context,
                     uint64_t* garbage, char* message, size_t message_size);
