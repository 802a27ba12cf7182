// Translated code loaded at run time: a shared object made by the translator and a C++ compiler
// from one PRG, holding the bank table and what it was made from. Its bank functions keep the
// contract of recompiled.h; they reach the runtime's globals and functions through the program's
// exported symbols.
//
// An object defines (C++ names, unmangled as every namespace-scope variable):
//   native_bank_table, native_bank_count, native_game_tables  (the translator's, prefix "native_")
//   native_prg_sha256     the PRG's SHA-256 as the translator read it, 64 hex digits
//   native_cache_key      the key it is stored under (native_cache_key below)
//   native_runtime_id     SHA-256 of the program it was made for
//   native_traces_digest  "gloam-traces:" and the SHA-256 of the trace it was made with
#pragma once
#include <cstddef>
#include <cstdint>

#include "recompiled/recompiled.h"

// The compiler flags objects are made with; part of the key.
extern const char native_compile_flags[];

struct native_object_t {
    void* handle;                       // from dlopen; never closed while its code may run
    const recompiled_bank_fn_t* table;  // slot bank * 2 + window
    int count;                          // banks in the table
    bool game_tables;                   // the game's markers and cheat hooks are compiled in
    const char* traces_digest;          // "gloam-traces:" + 64 hex digits
};

// What an object must match to be used.
struct native_expect_t {
    const char* prg_sha256;  // the loaded PRG's
    const char* runtime_id;  // this program's
    const char* key;         // the cache key; null for an object named on the command line
    bool is_game;            // what start-up decided; the object's game tables must agree
};

// The cache key: SHA-256 over the PRG's hash, the program's, the translator's and the flags, as
// 64 hex digits. scripts/translate.sh computes the same text.
void native_cache_key(const char* prg_sha256, const char* runtime_id, const char* translator_sha256,
                      const char* flags, char key[65]);

// The file's own checks, before anything of it is loaded: a regular file (not a link), owned by
// this user, writable by no one else. False with the reason in `message`.
bool native_file_safe(const char* path, char* message, size_t size);

// Loads the object and checks it against `expect`. On any mismatch nothing stays loaded and
// `message` says why.
bool native_object_open(const char* path, const native_expect_t& expect, native_object_t* object, char* message,
                        size_t size);

// Makes the running machine use `object`'s table from the next block on (a deferred call at a
// block boundary is the place for it).
void native_object_use(const native_object_t& object);
