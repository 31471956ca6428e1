/*
 * Pins both helpers at their edges: only A to Z fold, strings of unequal length never match, and a
 * search gives an offset or npos.
 */
#include "base/ascii_case.h"

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

TEST(AsciiCase, OnlyAsciiLettersFold) {
    EXPECT_TRUE(equal_ignoring_ascii_case("Kivo-Desktop", "kIVO-dESKTOP"));
    EXPECT_FALSE(equal_ignoring_ascii_case("@", "`"));  // one bit apart, not letters
    EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é stay apart
    EXPECT_FALSE(equal_ignoring_ascii_case("abc", "ab"));
}

TEST(AsciiCase, FindsTheFirstPlace) {
    struct Case {
        std::string_view text, needle;
        std::size_t at;
    };
    // In the first case "/Home/" fills offsets 0 to 5, so the match is at 6; "tmp tmp" also
    // matches at 4, but the first place wins.
    for (const Case& c : {Case{"/Home/TMP/x", "tmp", 6}, Case{"tmp tmp", "TMP", 0},
                          Case{"ab", "abc", std::string_view::npos}, Case{"abc", "", 0},
                          Case{"a-b", "a_b", std::string_view::npos}})
        EXPECT_EQ(find_ignoring_ascii_case(c.text, c.needle), c.at) << c.text << " / " << c.needle;
}

}  // namespace
}  // namespace kivo::base
