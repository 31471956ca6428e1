/*
 * Checks the normaliser against fixed inputs and exact expected outputs. One table drives
 * normalize_for_redaction, and each row also ties its result to normalization_keeps; shorter tests
 * then pin that predicate, the look-alike skeleton and the compatibility fold by themselves.
 * Non-ASCII input is written as escapes, so that look-alike and invisible characters can be told
 * apart in the source.
 */
#include "desktop/processing/normalise.h"

#include <string>

#include <gtest/gtest.h>

namespace kivo::work_notes {
namespace {

TEST(NormalizeForRedaction, Cases) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // The nested percent rows pin a limit of eight passes, as each pass turns one "%25" into "%".
    // With seven "25" pairs, seven passes leave "%41" and the eighth gives "A"; with eight pairs
    // the last pass leaves "%41". The invalid UTF-8 literal is split in two because "b" is a hex
    // digit and would otherwise join the \xFF escape.
    const Case cases[] = {
        {"empty", "", ""},
        {"fullwidth letters fold to ASCII", "\uFF21\uFF42\uFF43\uFF11", "Abc1"},
        {"accented letter stays", "caf\u00e9", "caf\u00e9"},
        {"ligature stays whole", "\uFB01le", "\uFB01le"},
        {"Kelvin sign and superscript two", "\u212A\u00B2", "K2"},
        {"circled digit", "\u2460", "1"},
        {"compatibility spaces", "a\u00A0b\u2003c\u3000d\u202Fe", "a b c d e"},
        {"math bold letters", "\U0001D400\U0001D401", "AB"},
        {"joiner inside ASCII word removed", "pass\u200Dword", "password"},
        {"family emoji keeps joiners", "\U0001F468\u200D\U0001F469\u200D\U0001F467",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"joiner at start removed", "\u200D\U0001F468", "\U0001F468"},
        {"joiner at end removed", "\U0001F468\u200D", "\U0001F468"},
        {"joiner beside a letter removed", "\u00e9\u200D\U0001F468", "\u00e9\U0001F468"},
        {"soft hyphen, zero-width space, word joiner, BOM, bidi",
         "a\u00ADb\u200Bc\u2060d\uFEFFe\u202Ef", "abcdef"},
        {"percent-encoded slash", "a%2Fb", "a/b"},
        {"percent-encoded space stays", "a%20b", "a%20b"},
        {"high escapes stay", "%C3%A9 %7F %00", "%C3%A9 %7F %00"},
        {"escaped percent decodes over two passes", "%2541", "A"},
        {"nine levels keep one", "%252525252525252541", "%41"},
        {"eight levels decode fully", "%2525252525252541", "A"},
        {"lower-case hex digits", "%2f", "/"},
        {"look-alike home after slash", "/\u04BBome/alice", "/home/alice"},
        {"look-alike Users after hyphen", "-U\u0455ers-", "-Users-"},
        {"look-alike at text start stays", "\u04BBome", "\u04BBome"},
        {"look-alike after space stays", "a \u04BBome", "a \u04BBome"},
        {"run of six stays", "/\u04BBomes", "/\u04BBomes"},
        {"ASCII run never rewritten", "/HOME/x", "/HOME/x"},
        {"look-alike after backslash", "C:\\U\u0455\u0435rs\\x", "C:\\Users\\x"},
        {"invalid UTF-8 repaired",
         std::string("a\xFF"
                     "b"),
         "a\uFFFDb"},
    };
    for (const Case& c : cases) {
        // The label names the failing row, since all rows share this one assertion.
        EXPECT_EQ(normalize_for_redaction(c.in), c.out) << c.what;
        // Redaction reads a text in place when it is told normalisation keeps it.
        EXPECT_TRUE(!normalization_keeps(c.in) || c.out == c.in) << c.what;
    }
}

TEST(NormalizationKeeps, PlainAsciiOnly) {
    EXPECT_TRUE(normalization_keeps(""));
    EXPECT_TRUE(normalization_keeps("/home/alice/my notes/a b\tC:\\Users\n"));
    EXPECT_FALSE(normalization_keeps("a%2Fb"));
    EXPECT_FALSE(normalization_keeps("caf\u00e9"));
    EXPECT_FALSE(normalization_keeps(std::string("a\xFF")));
}

TEST(AsciiSkeleton, MapsLookAlikesAndMarksOthers) {
    EXPECT_EQ(ascii_skeleton("HOME"), "home");
    // The first letter has no mapping and gives "?", while the other two map to "o" and "m".
    EXPECT_EQ(ascii_skeleton("\u0434\u043E\u043C"), "?om");
    EXPECT_EQ(ascii_skeleton("\u0397\u039F\u039C\u0395"), "home");
    EXPECT_EQ(ascii_skeleton("\u0423\u0405\u0415\u0433\u0455"), "users");
    // The emoji takes four bytes in UTF-8 but gives a single "?", so the output counts characters,
    // not bytes.
    EXPECT_EQ(ascii_skeleton("\U0001F600a"), "?a");
}

TEST(FoldCompatToAscii, FoldsOnlyWholeAsciiForms) {
    EXPECT_EQ(fold_compat_to_ascii("\uFF48\uFF4F\uFF4D\uFF45"), "home");
    // NFKC of U+2474 is "(1)": several characters, so it stays.
    EXPECT_EQ(fold_compat_to_ascii("\u2474"), "\u2474");
    EXPECT_EQ(fold_compat_to_ascii("plain ascii"), "plain ascii");
}

}  // namespace
}  // namespace kivo::work_notes
