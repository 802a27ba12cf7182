// SHA-256 against the standard's test vectors, fed whole and in pieces that straddle its 64-byte
// blocks, and the cache key built on it.
#include <gtest/gtest.h>

#include <string>

#include "recompiled/native.h"
#include "runtime/sha256.h"

namespace {

std::string hex_of(const std::string& data) {
    char hex[65];
    sha256_hex(data.data(), data.size(), hex);
    return hex;
}

TEST(Sha256, MatchesTheStandardVectorsWholeAndInPieces) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits in the first block's padding.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // In plain code, and through the processor's SHA instructions where it has them.
    const bool hardware = sha256_hardware;
    for (const bool use_hardware : {false, hardware}) {
        sha256_hardware = use_hardware;
        SCOPED_TRACE(use_hardware ? "with the processor's SHA instructions" : "in plain code");
        for (const auto& c : cases) {
            EXPECT_EQ(hex_of(c.message), c.digest) << c.message.size() << " bytes";
            for (size_t piece : {1u, 63u, 64u, 65u}) {
                sha256_t s;
                sha256_begin(&s);
                for (size_t at = 0; at < c.message.size(); at += piece)
                    sha256_add(&s, c.message.data() + at, std::min(piece, c.message.size() - at));
                uint8_t digest[32];
                char hex[65];
                sha256_end(&s, digest);
                sha256_digest_hex(digest, hex);
                EXPECT_EQ(std::string(hex), c.digest) << c.message.size() << " bytes in pieces of " << piece;
            }
        }
    }
    sha256_hardware = hardware;
}

// scripts/translate.sh writes the same text through sha256sum.
TEST(Sha256, TheCacheKeyIsTheHashOfItsText) {
    char key[65];
    native_cache_key("p", "r", "t", "-O2", key);
    EXPECT_EQ(std::string(key), hex_of("gloam native code 1\nprg p\nruntime r\ntranslator t\nflags -O2\n"));
}

}  // namespace
