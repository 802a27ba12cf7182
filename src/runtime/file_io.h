// Reading files named by the player, and replacing files the player owns without ever leaving a
// half-written one where a good one stood.
#pragma once
#include <cstddef>
#include <cstdio>

// Opens `path` for reading (fopen `mode`) only when it is a regular file: a FIFO without a writer
// would block the open, a device such as /dev/zero would feed the reader forever, and a directory
// reads as nothing. Null otherwise, with errno EINVAL for a file that is not a regular one.
FILE* file_open_read(const char* path, const char* mode);

// A replacement in progress: the new contents go to `file`, a temporary file beside the target,
// which takes the target's place only once it is complete.
struct file_replace_t {
    FILE* file;
    char target[4096];     // the file to replace; a symbolic link's target rather than the link
    char temporary[4352];  // a fresh name in the target's folder, made by file_temporary_name
    unsigned mode;         // permission bits the finished file gets
    const char* error;     // why the last step failed
};

// Starts replacing `path`. Refuses a path that exists and is not a regular file (a device node, a
// FIFO, a directory). The temporary file is created under a name no one can guess, exclusively and
// without following a link that stands there, so a link planted in a shared folder is never
// written through. The finished file keeps the permission bits of the file it replaces; a new one
// gets `new_mode` less the umask, as open would give it. False with `error` set when it cannot
// begin.
bool file_replace_begin(file_replace_t* r, const char* path, unsigned new_mode = 0666);

// Finishes the replacement: flushes, syncs and closes the temporary file, renames it over the
// target and syncs the folder, so that after a power loss either the old or the new file is
// there. With `ok` false (the caller's writes failed), or when any step fails, the temporary file
// is removed and the target stays as it was. False with `error` set on failure.
bool file_replace_end(file_replace_t* r, bool ok);

// Writes `size` bytes as the new contents of `path` (file_replace_begin, one write, file_replace_end).
bool file_replace_with(const char* path, const void* data, size_t size, const char** error,
                       unsigned new_mode = 0666);

// Writes the name of a temporary file for `target` into `name` (`size` bytes): `target` followed
// by random letters, in the target's folder. Tests replace it to show what happens when the name
// is taken.
extern void (*file_temporary_name)(char* name, size_t size, const char* target);
void file_random_temporary_name(char* name, size_t size, const char* target);
