/*
 * Checks trimming, clipping and saturating sums on inputs where counting bytes or wrapping around
 * would give another result: wide spaces, four-byte characters, broken UTF-8 and the ends of the
 * signed 64-bit range.
 */
#include "desktop/tray/text_limits.h"

#include <gtest/gtest.h>

#include <limits>

namespace kivo::tray {
namespace {

TEST(TextLimits, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space("  two words  "), "two words");
    EXPECT_EQ(trim_white_space("\u00a0\u3000\u2028x\u0085\t"), "x");
    EXPECT_EQ(trim_white_space("   "), "");
    // Zero-width space is not White_Space.
    EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");
    EXPECT_EQ(trim_white_space_end("a b  "), "a b");
}

TEST(TextLimits, ClipsByCharactersNeverSplittingOne) {
    std::string four_byte_120;
    for (int i = 0; i < 120; ++i)
        four_byte_120 += "\U0001F600";
    // These 120 characters take 480 bytes, so a limit counted in bytes would keep only 30 of them.
    EXPECT_EQ(trim_and_clip(four_byte_120, 120), four_byte_120);
    EXPECT_EQ(char_count(first_chars(four_byte_120, 7)), 7u);
    EXPECT_EQ(first_chars(four_byte_120, 7).size(), 28u);
    EXPECT_EQ(trim_and_clip("  " + std::string(130, 'a') + "  ", 120), std::string(120, 'a'));
}

TEST(TextLimits, InvalidBytesCountAsCharacters) {
    EXPECT_EQ(char_count("\xff\xfe"
                         "a"),
              3u);
    // A cut-off three-byte sequence counts one character for each byte, so a limit of 1 keeps the
    // lead byte alone.
    EXPECT_EQ(first_chars("\xe2\x82", 1), "\xe2");
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");
}

TEST(TextLimits, ArithmeticSaturatesAtTheEnds) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(saturating_add(kMax, 120'000), kMax);
    EXPECT_EQ(saturating_add(kMin, -1), kMin);
    EXPECT_EQ(saturating_sub(kMin, 60'000), kMin);
    // The true result is 2^63, one more than the largest value.
    EXPECT_EQ(saturating_sub(0, kMin), kMax);
    EXPECT_EQ(saturating_sub(5, 7), -2);
}

}  // namespace
}  // namespace kivo::tray
