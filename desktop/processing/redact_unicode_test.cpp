/*
 * Works out the four character questions afresh from ICU properties and categories for each code
 * point, surrogates included, and compares them with the functions under test. The definitions are
 * written out a second time here, so a deliberate change to one has to be made in both places.
 */
#include "desktop/processing/redact_unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace kivo::work_notes {
namespace {

// The character questions keep ICU's answers for every code point, on both sides of the range
// answered from a table taken once.
TEST(CharacterQuestions, AgreeWithIcuForEveryCodePoint) {
    int mismatches = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        const auto type = u_charType(c);
        const bool white_space = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
        const bool alphabetic = u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
        const bool word = alphabetic || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL) ||
                          type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
                          type == U_COMBINING_SPACING_MARK || type == U_DECIMAL_DIGIT_NUMBER ||
                          type == U_CONNECTOR_PUNCTUATION;
        const bool alphanumeric = alphabetic || type == U_DECIMAL_DIGIT_NUMBER ||
                                  type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        const bool letter_mark_or_number =
            (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        const auto ch = static_cast<char32_t>(c);
        // The increment stands last in the condition, so it runs just for a code point with a
        // differing answer; the first five are printed and later ones are still counted for the
        // final check.
        if ((is_white_space(ch) != white_space || is_word_char(ch) != word ||
             is_alphanumeric(ch) != alphanumeric ||
             is_letter_mark_or_number(ch) != letter_mark_or_number) &&
            ++mismatches <= 5)
            ADD_FAILURE() << "U+" << std::hex << c;
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kivo::work_notes
