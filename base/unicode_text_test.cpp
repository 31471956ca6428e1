/*
 * Checks trimming, counting, clipping and repair on short texts whose bytes are spelled as hex
 * escapes, so that invalid sequences can be written too.
 */
#include "base/unicode_text.h"

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\xC2\xA0\t\n"), "a b");
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // \x8B escape.
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not White_Space
    EXPECT_EQ(trim_white_space(" \xE2\x80\xA8 "), "");
}

TEST(UnicodeText, BlankMeansEmptyOrOnlyUnicodeWhiteSpace) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank("\xE3\x80\x80 \xC2\xA0\t\n"));
    EXPECT_FALSE(is_blank(" \xE2\x80\x8B "));  // zero-width space is not White_Space
    EXPECT_FALSE(is_blank(" a "));
}

TEST(UnicodeText, CountsScalarValues) {
    // Three letters, a two-byte character and a four-byte one: five characters in nine bytes.
    EXPECT_EQ(char_count("caf\xC3\xA9\xF0\x9F\x98\x80"), 5u);
    EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(UnicodeText, RepairsEachInvalidSequence) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // E2 82 is the start of a valid sequence and becomes one U+FFFD. In ED A0 80 the A0 may not
    // follow ED, so each of the three bytes is replaced alone.
    for (const Case& c : {Case{"ok", "ok"}, Case{"a\xFF" "b", "a" + r + "b"}, Case{"\xE2\x82", r},
                          Case{"\xE2\x82" "A", r + "A"}, Case{"\xED\xA0\x80", r + r + r},
                          Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, Case{"\xC0\xAF", r + r}}) {
        EXPECT_EQ(repair_utf8(c.in), c.out);
        // Text is valid exactly when repair leaves it unchanged.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

}  // namespace
}  // namespace kivo::base
