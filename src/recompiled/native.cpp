/*
 * Derives the cache key for translated shared objects, vets a candidate file on disk, loads it
 * with dlopen and checks its exported identity before switching the running machine to its bank
 * table. native_file_safe looks at the path before anything is loaded, native_object_open loads
 * and verifies, and native_object_use installs the table. Failures fill the caller's message
 * buffer.
 */
#include "recompiled/native.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/run_internal.h"
#include "runtime/sha256.h"

#ifndef GLOAM_NATIVE_FLAGS
// Can be set at build time; since the flags text is hashed into the cache key, other flags give
// objects a different key.
#define GLOAM_NATIVE_FLAGS "-std=c++20 -O2 -fPIC -Wno-unused-label"
#endif
const char native_compile_flags[] = GLOAM_NATIVE_FLAGS;

void native_cache_key(const char* prg_sha256, const char* runtime_id, const char* translator_sha256,
                      const char* flags, char key[65]) {
    char text[1024];
    const int n = snprintf(text, sizeof text, "gloam native code 1\nprg %s\nruntime %s\ntranslator %s\nflags %s\n",
                           prg_sha256, runtime_id, translator_sha256, flags);
    // snprintf returns the length the whole text would have had, so when that reaches the buffer
    // size only the sizeof text - 1 bytes actually written are hashed.
    sha256_hex(text, n < (int)sizeof text ? (size_t)n : sizeof text - 1, key);
}

bool native_file_safe(const char* path, char* message, size_t size) {
    struct stat info;
    // lstat rather than stat: a symbolic link is examined itself and then fails the regular-file
    // test instead of being followed.
    if (lstat(path, &info) != 0) {
        snprintf(message, size, "%s: %s", path, strerror(errno));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        snprintf(message, size, "%s is not a regular file", path);
        return false;
    }
    if (info.st_uid != getuid()) {
        snprintf(message, size, "%s belongs to another user", path);
        return false;
    }
    // 022 holds the group-write and other-write bits; either one set rejects the file.
    if (info.st_mode & 022) {
        snprintf(message, size, "%s is writable by others", path);
        return false;
    }
    return true;
}

bool native_object_open(const char* path, const native_expect_t& expect, native_object_t* object, char* message,
                        size_t size) {
    *object = {};
    // RTLD_NOW resolves every symbol at load, so an object needing a symbol the program lacks
    // fails here rather than mid-run; RTLD_LOCAL keeps its symbols out of later lookups.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        snprintf(message, size, "cannot load %s: %s", path, why ? why : "unknown error");
        return false;
    }
    auto symbol = [&](const char* name) { return dlsym(handle, name); };
    const auto* table = static_cast<const recompiled_bank_fn_t*>(symbol("native_bank_table"));
    const auto* count = static_cast<const int*>(symbol("native_bank_count"));
    const auto* game = static_cast<const bool*>(symbol("native_game_tables"));
    const auto* prg = static_cast<const char*>(symbol("native_prg_sha256"));
    const auto* key = static_cast<const char*>(symbol("native_cache_key"));
    const auto* runtime = static_cast<const char*>(symbol("native_runtime_id"));
    const auto* traces = static_cast<const char*>(symbol("native_traces_digest"));
    const char* why = nullptr;
    // Checks run in order and only the first failure is reported; strncmp with 65 covers 64 hex
    // digits plus the terminator.
    if (!table || !count || !game || !prg || !key || !runtime || !traces)
        why = "it is not native code of this program (a symbol is missing)";
    else if (*count < 1 || *count > 256)
        why = "its bank count is out of range";
    else if (strncmp(prg, expect.prg_sha256, 65) != 0)
        why = "it was made from another PRG (its SHA-256 differs)";
    else if (strncmp(runtime, expect.runtime_id, 65) != 0)
        why = "it was made for another build of the program";
    else if (expect.key && strncmp(key, expect.key, 65) != 0)
        why = "it is stored under another key";
    else if (*game != expect.is_game)
        why = expect.is_game ? "it lacks the game's markers and cheats, which this ROM has"
                             : "it has the game's markers and cheats compiled in, which this ROM does not take";
    // The handle is closed on any failure and object stays as zeroed at entry, so nothing of the
    // file remains in use.
    if (why) {
        snprintf(message, size, "%s: %s", path, why);
        dlclose(handle);
        return false;
    }
    object->handle = handle;
    object->table = table;
    object->count = *count;
    object->game_tables = *game;
    object->traces_digest = traces;
    return true;
}

void native_object_use(const native_object_t& object) {
    // From here blocks dispatch through the object's table, and the reset options no longer ask
    // for the interpreter.
    run_bank_table = object.table;
    run_bank_count = object.count;
    run_reset_options.interpret = false;
}
