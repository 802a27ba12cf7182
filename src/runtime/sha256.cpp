/*
 * Computes SHA-256 over data given in pieces: sha256_begin sets the state, sha256_add gathers
 * bytes into a 64-byte block and compresses each full block, and sha256_end pads, adds the bit
 * length and writes the digest. Calls must go in that order: begin, any number of adds, then one
 * end. Each compression goes through compress_blocks, which reads sha256_hardware at every call
 * and picks the SHA-instruction path or the portable one. The hex and file helpers are built on
 * these three calls.
 */
#include "runtime/sha256.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

// Folds one 64-byte block into h. The first 16 schedule words are read big-endian, so bytes 01 02
// 03 04 become 0x01020304. The other 48 are expanded from earlier words.
void compress(uint32_t h[8], const uint8_t* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // k plays the part of the eighth working word and starts from h[7].
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    // Each round moves the working words down by one place. Only a and e take new values, and all
    // sums wrap modulo 2^32.
    for (int i = 0; i < 64; i++) {
        const uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + round_constants[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adds the block's result to the running state, so the next block continues from it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same compression through the processor's SHA instructions, some ten times faster: checking a
// native object hashes the whole program. The state is held as the instructions want it, the words
// A, B, E, F in one register and C, D, G, H in the other.
__attribute__((target("sha,sse4.1"))) void compress_hardware(uint32_t h[8], const uint8_t* p) {
    const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)h), 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)(h + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8), cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i w[4];  // the message words of four groups of four rounds, group g in w[g % 4]
    for (int g = 0; g < 4; g++) w[g] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16 * g)), byte_order);
    // Each pass runs four rounds as two sha256rnds2 calls of two rounds each. The second call
    // takes the other two of the four summed words.
    for (int g = 0; g < 16; g++) {
        const __m128i k = _mm_add_epi32(w[g & 3], _mm_loadu_si128((const __m128i*)&round_constants[4 * g]));
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0E));
        // Groups 4 to 15 are built from the four groups before them. Group g + 4 reuses slot g &
        // 3, because group g is no longer needed.
        if (g < 12) {  // the words of group g + 4
            const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]),
                                            _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
            w[g & 3] = _mm_sha256msg2_epu32(t, w[(g + 3) & 3]);
        }
    }
    // The same feed-forward as compress's h[i] += steps, done in the ABEF/CDGH layout before it is
    // turned back.
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B), dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128((__m128i*)h, _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128((__m128i*)(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Runs while sha256_hardware is being initialised, possibly before the library's own CPU
// detection, so __builtin_cpu_init must come before the supports tests.
bool hardware_present() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
}
#else
// Without the x86 intrinsics the hardware path is the portable one, and hardware_present reports
// false.
void compress_hardware(uint32_t h[8], const uint8_t* p) { compress(h, p); }
bool hardware_present() { return false; }
#endif

// A count of zero compresses nothing. p must hold blocks * 64 bytes.
void compress_blocks(uint32_t h[8], const uint8_t* p, size_t blocks) {
    if (sha256_hardware)
        for (; blocks; blocks--, p += 64) compress_hardware(h, p);
    else
        for (; blocks; blocks--, p += 64) compress(h, p);
}

}  // namespace

bool sha256_hardware = hardware_present();

void sha256_begin(sha256_t* s) {
    static constexpr uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(s->h, initial, sizeof initial);
    s->length = 0;
    s->used = 0;
}

// A partly filled block is completed first. For example, with used 60 and size 10, four bytes
// finish the block, it is compressed, and the other six are buffered.
void sha256_add(sha256_t* s, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    s->length += size;
    if (s->used) {
        const size_t take = size < 64 - s->used ? size : 64 - s->used;
        memcpy(s->block + s->used, p, take);
        s->used += (uint32_t)take;
        p += take;
        size -= take;
        if (s->used < 64) return;
        compress_blocks(s->h, s->block, 1);
        s->used = 0;
    }
    // Whole blocks are hashed straight from the caller's memory, without copying.
    compress_blocks(s->h, p, size / 64);
    p += size / 64 * 64;
    size %= 64;
    memcpy(s->block, p, size);
    s->used = (uint32_t)size;
}

void sha256_end(sha256_t* s, uint8_t digest[32]) {
    // The bit count is taken before padding, because the sha256_add calls below also raise length.
    const uint64_t bits = s->length * 8;
    const uint8_t pad = 0x80, zero[64] = {};
    sha256_add(s, &pad, 1);
    // Pads until 56 bytes sit in the block, leaving room for the 8-byte length. With 55 data bytes
    // the 0x80 makes 56, so no zeros follow. With 56 it makes 57, so 63 zeros go in: 7 finish that
    // block and 56 start the next. At most 63 are needed, so zero[64] is enough.
    sha256_add(s, zero, (s->used <= 56 ? 56 : 120) - s->used);
    uint8_t tail[8];
    // The length is added most significant byte first.
    for (int i = 0; i < 8; i++) tail[i] = (uint8_t)(bits >> (56 - 8 * i));
    sha256_add(s, tail, 8);
    // Each state word goes into the digest big-endian.
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++) digest[4 * i + j] = (uint8_t)(s->h[i] >> (24 - 8 * j));
}

void sha256_digest_hex(const uint8_t digest[32], char hex[65]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
    hex[64] = 0;
}

void sha256_hex(const void* data, size_t size, char hex[65]) {
    sha256_t s;
    uint8_t digest[32];
    sha256_begin(&s);
    sha256_add(&s, data, size);
    sha256_end(&s, digest);
    sha256_digest_hex(digest, hex);
}

// When fopen fails, errno is left as fopen set it. The 64 KiB buffer is static, so it does not sit
// on the stack, and thread_local, so threads do not share it.
bool sha256_file_hex(const char* path, char hex[65]) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    sha256_t s;
    sha256_begin(&s);
    static thread_local uint8_t buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) sha256_add(&s, buffer, n);
    // fread returns 0 both at end of file and on error, so ferror tells the two apart.
    const bool failed = ferror(f);
    fclose(f);
    if (failed) {
        errno = EIO;
        return false;
    }
    uint8_t digest[32];
    sha256_end(&s, digest);
    sha256_digest_hex(digest, hex);
    return true;
}
