/*
 * Runs the seal with a fixed test key and real OpenSSL calls, then checks the shared UTF-8
 * validator that open() relies on.
 */
#include "desktop/transcription/store_seal.h"

#include <gtest/gtest.h>

#include "desktop/transcription/store_test_support.h"

namespace kivo::transcription {
namespace {

CaptureSeal test_seal() {
    return CaptureSeal(*parse_device_key(testing::kTestKeyHex));
}

TEST(CaptureSeal, RoundTripsEverySize) {
    auto seal = test_seal();
    // Covers the empty payload, lengths on either side of the 16-byte AES block, and long ones
    // that are no multiple of it.
    for (std::size_t size : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 33u, 4096u, 100'003u}) {
        std::string payload;
        // Cycling through a to z keeps the payload valid UTF-8, without which open() would refuse
        // it.
        for (std::size_t i = 0; i < size; ++i)
            payload.push_back(static_cast<char>('a' + i % 26));
        auto sealed = seal.seal(payload);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->ciphertext.size(), size + kTagSize);
        auto opened = seal.open(sealed->nonce, sealed->ciphertext);
        ASSERT_TRUE(opened) << size << ": " << opened.error();
        EXPECT_EQ(*opened, payload) << size;
    }
}

TEST(CaptureSeal, EverySealHasItsOwnNonce) {
    auto seal = test_seal();
    auto a = seal.seal("same");
    auto b = seal.seal("same");
    EXPECT_NE(a->nonce, b->nonce);
    // The nonce feeds the GCM keystream, so equal payloads must differ in their sealed bytes too.
    EXPECT_NE(a->ciphertext, b->ciphertext);
}

TEST(Utf8, AcceptsOnlyWellFormedText) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The limits are tested from both sides: f4 8f bf bf is U+10FFFF, the last code point allowed,
    // and f4 90 80 80 would be U+110000. ed a0 80 would be U+D800, the first surrogate.
    for (const Case& c : {
             Case{"", true}, Case{"plain ascii text, long enough for the fast path", true},
             Case{"12345678\xc3\xa9", true},
             Case{"\xe2\x9c\x93 \xf0\x9f\x8e\x89 \xf4\x8f\xbf\xbf", true},
             Case{"12345678\xc3", false},                      // cut short after the fast path
             Case{"\xc0\xaf", false},                          // overlong "/"
             Case{"\xe0\x80\xaf", false},                      // overlong
             Case{"\xed\xa0\x80", false},                      // surrogate
             Case{"\xf4\x90\x80\x80", false},                  // above U+10FFFF
             Case{"\xff", false}, Case{"abcdefg\x80", false},  // stray continuation byte
         }) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    }
}

}  // namespace
}  // namespace kivo::transcription
