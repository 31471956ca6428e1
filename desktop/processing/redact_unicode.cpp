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

Decoded decode_at(std::string_view text, std::size_t pos) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80)
        return {byte, 1};
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    if (c < 0)
        return {0xFFFD, 1};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - pos};
}

std::size_t previous_char_start(std::string_view text, std::size_t pos) {
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    // Only accept the lead byte when it really decodes to a character ending at `pos`.
    if (start + decode_at(text, start).length == pos)
        return start;
    return pos - 1;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Position of the first invalid sequence at or after `pos`, or the text's size when there is none.
std::size_t first_invalid(std::string_view bytes, std::size_t pos) {
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        int32_t i = static_cast<int32_t>(pos);
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), i,
                static_cast<int32_t>(bytes.size()), c);
        if (c < 0)
            return pos;
        pos = static_cast<std::size_t>(i);
    }
    return bytes.size();
}

bool is_valid_utf8(std::string_view bytes) {
    return first_invalid(bytes, 0) == bytes.size();
}

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t bad = first_invalid(bytes, pos);
        out.append(bytes.substr(pos, bad - pos));
        if (bad == bytes.size())
            break;
        append_utf8(out, 0xFFFD);
        pos = bad + decode_at(bytes, bad).length;
    }
    return out;
}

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

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80)
            ++units;
        if (byte >= 0xF0)
            ++units;  // a four-byte sequence is a surrogate pair in UTF-16
    }
    return units;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80)
            ++count;
    return count;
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

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        Decoded d = decode_at(text, start);
        if (!is_white_space(d.c))
            break;
        start += d.length;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t prev = previous_char_start(text, end);
        if (!is_white_space(decode_at(text, prev).c))
            break;
        end = prev;
    }
    return text.substr(start, end - start);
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
