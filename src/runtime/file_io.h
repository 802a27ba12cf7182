// Reading files named by the player, and replacing files the player owns without ever leaving a
// half-written one where a good one stood.
#pragma once
#include <cstdio>

// Opens `path` for reading (fopen `mode`) only when it is a regular file: a FIFO without a writer
// would block the open, a device such as /dev/zero would feed the reader forever, and a directory
// reads as nothing. Null otherwise.
FILE* file_open_read(const char* path, const char* mode);

// A replacement in progress: the new contents go to `file`, a temporary file beside the target,
// which takes the target's place only once it is complete.
struct file_replace_t {
    FILE* file;
    char target[4096];     // the file to replace; a symbolic link's target rather than the link
    char temporary[4104];  // target + ".tmp"
    const char* error;     // why the last step failed
};

// Starts replacing `path`. Refuses a path that exists and is not a regular file (a device node, a
// FIFO, a directory). False with `error` set when it cannot begin.
bool file_replace_begin(file_replace_t* r, const char* path);

// Finishes the replacement: flushes, syncs and closes the temporary file and renames it over the
// target. With `ok` false (the caller's writes failed), or when any step fails, the temporary file
// is removed and the target stays as it was. False with `error` set on failure.
bool file_replace_end(file_replace_t* r, bool ok);

// Writes `size` bytes as the new contents of `path` (file_replace_begin, one write, file_replace_end).
bool file_replace_with(const char* path, const void* data, size_t size, const char** error);
