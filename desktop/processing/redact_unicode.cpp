/*
 * Answers four yes/no questions about a character, lower-cases UTF-8 text and turns an ICU set
 * expression into the inside of an RE2 character class. A character question takes one of three
 * routes: plain comparisons below 0x80, a bit table up to U+2FFF, and a direct ICU call from
 * U+3000 on. The table is filled by the same functions that serve the last route, so a definition
 * changed there reaches both, while the ASCII comparisons have to be kept in step by hand.
 */
#include "desktop/processing/redact_unicode.h"

#include <bitset>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace kivo::work_notes {

namespace {

// The questions as ICU answers them, for any character.
bool icu_white_space(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Numbers other than decimal digits are not covered by the categories here: U+00BD (one half) is
// no word character though icu_alphanumeric accepts it, while the combining accent U+0301 is one
// though icu_alphanumeric rejects it.
bool icu_word_char(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL))
        return true;
    switch (u_charType(c)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

bool icu_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Goes by general category alone, so U+24B6 (circled A), a symbol with the Alphabetic property, is
// rejected here but accepted by the two functions above.
bool icu_letter_mark_or_number(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// ICU's answers for the characters below U+3000 (the alphabets of Europe, the Middle East and
// South Asia, and general punctuation), taken once: every pass asks about nearly every character
// of a text, and a lookup here is many times cheaper than asking ICU.
constexpr char32_t kTableEnd = 0x3000;
struct CharTable {
    std::bitset<kTableEnd> white_space, word_char, alphanumeric, letter_mark_or_number;
};

// Built on the first question about a character from U+0080 to U+2FFF. A local static is
// initialised once even when several threads arrive together, and the table is only read
// afterwards.
const CharTable& char_table() {
    static const CharTable table = [] {
        CharTable t;
        for (char32_t c = 0; c < kTableEnd; ++c) {
            auto u = static_cast<UChar32>(c);
            t.white_space[c] = icu_white_space(u);
            t.word_char[c] = icu_word_char(u);
            t.alphanumeric[c] = icu_alphanumeric(u);
            t.letter_mark_or_number[c] = icu_letter_mark_or_number(u);
        }
        return t;
    }();
    return table;
}

}  // namespace

bool is_white_space(char32_t c) {
    if (c < 0x80)
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return c < kTableEnd ? char_table().white_space[c] : icu_white_space(static_cast<UChar32>(c));
}

bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    return c < kTableEnd ? char_table().word_char[c] : icu_word_char(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return c < kTableEnd ? char_table().alphanumeric[c] : icu_alphanumeric(static_cast<UChar32>(c));
}

bool is_letter_mark_or_number(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return c < kTableEnd ? char_table().letter_mark_or_number[c]
                         : icu_letter_mark_or_number(static_cast<UChar32>(c));
}

std::string to_lower(std::string_view text) {
    bool ascii = true;
    for (unsigned char byte : text)
        if (byte >= 0x80) {
            ascii = false;
            break;
        }
    std::string out(text);
    if (ascii) {
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    // toUTF8String appends, so the copy of the input has to go first.
    out.clear();
    u.toUTF8String(out);
    return out;
}

std::string re2_class_body(std::string_view icu_set) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString::fromUTF8(
                            icu::StringPiece(icu_set.data(), static_cast<int32_t>(icu_set.size()))),
                        status);
    if (U_FAILURE(status)) {
        std::fprintf(stderr, "[redact] invalid Unicode set %.*s\n",
                     static_cast<int>(icu_set.size()), icu_set.data());
        std::abort();
    }
    std::string body;
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        UChar32 first = set.getRangeStart(i);
        UChar32 last = set.getRangeEnd(i);
        // RE2 refuses surrogate code points in classes; they never occur in valid UTF-8 anyway.
        if (first >= 0xD800 && last <= 0xDFFF)
            continue;
        // A range reaching across the surrogates is cut around them: U+0000 to U+10FFFF comes out
        // as \x{0}-\x{d7ff} followed by \x{e000}-\x{10ffff}.
        if (first < 0xD800 && last >= 0xD800) {
            if (last <= 0xDFFF) {
                last = 0xD7FF;
            } else {
                body += fmt::format("\\x{{{:x}}}-\\x{{d7ff}}", first);
                first = 0xE000;
            }
        } else if (first >= 0xD800 && first <= 0xDFFF) {
            // Ranges wholly inside the surrogates were skipped above, so this one ends beyond them
            // and keeps its upper part.
            first = 0xE000;
        }
        if (first == last)
            body += fmt::format("\\x{{{:x}}}", first);
        else
            body += fmt::format("\\x{{{:x}}}-\\x{{{:x}}}", first, last);
    }
    return body;
}

}  // namespace kivo::work_notes
