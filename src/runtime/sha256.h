// SHA-256 (FIPS 180-4), for naming and checking native code by the exact PRG it was made from:
// a CRC-32 is easily forged, this is not.
#pragma once
#include <cstddef>
#include <cstdint>

struct sha256_t {
    uint32_t h[8];
    uint64_t length;     // bytes hashed so far
    uint8_t block[64];   // the block being filled
    uint32_t used;       // bytes in block
};

// Whether the processor's SHA instructions do the work (found at start-up; a test may clear it).
extern bool sha256_hardware;

void sha256_begin(sha256_t* s);
void sha256_add(sha256_t* s, const void* data, size_t size);
void sha256_end(sha256_t* s, uint8_t digest[32]);

// The digest of `data` as 64 lowercase hexadecimal digits and a terminating zero.
void sha256_hex(const void* data, size_t size, char hex[65]);
// The same for a digest already computed.
void sha256_digest_hex(const uint8_t digest[32], char hex[65]);
// The digest of a file's contents; false (errno set) when it cannot be read.
bool sha256_file_hex(const char* path, char hex[65]);
