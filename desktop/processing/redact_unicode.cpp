#include "desktop/processing/redact_unicode.h"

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

bool is_white_space(char32_t c) {
    if (c < 0x80)
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL))
        return true;
    switch (u_charType(u)) {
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

bool is_alphanumeric(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_letter_mark_or_number(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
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
        if (first < 0xD800 && last >= 0xD800) {
            if (last <= 0xDFFF) {
                last = 0xD7FF;
            } else {
                body += fmt::format("\\x{{{:x}}}-\\x{{d7ff}}", first);
                first = 0xE000;
            }
        } else if (first >= 0xD800 && first <= 0xDFFF) {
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
