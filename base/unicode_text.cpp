/*
 * Decodes and checks UTF-8 by hand around one function, sequence_length, which tests a sequence
 * against the well-formed byte ranges and builds its code point. decode_at wraps it and takes a
 * bad byte as one character; trimming, character counts, clipping and the search for spaces step
 * through text that way. code_points and repair_utf8 call sequence_length directly and turn a
 * whole maximal subpart into one U+FFFD. So a cut-off E2 82 is two characters to char_count but
 * one U+FFFD after repair_utf8.
 */
#include "base/unicode_text.h"

#include <cstdint>
#include <cstring>

namespace kivo::base {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when the bytes there do not start one. On 0,
// `maximal` is the length of the maximal subpart of an ill-formed sequence (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& maximal, char32_t& cp) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range checks below
    // without this cast.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t b0 = byte(pos);
    // Set before any return, so a caller that skips `maximal` bytes after a failure moves forward
    // by at least one.
    maximal = 1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need = 0;
    // These bounds apply to the second byte only; the later ones may be anything from 80 to BF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only spell values below 0x80, which must take one
    // byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // A smaller second byte would spell a value below U+0800, an overlong form.
        if (b0 == 0xE0) lo = 0xA0;
        // ED A0 80 would be U+D800, the first surrogate, so the second byte stops at 9F.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // Below 90 the value would fit in three bytes; after F4, anything above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC. When a
    // byte is missing or out of range, `maximal` already holds the count of good bytes before it:
    // 2 for E2 82 followed by "A".
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) return 0;
        const std::uint8_t b = byte(pos + k);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        cp = (cp << 6) | (b & 0x3F);
        maximal = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

Utf8Char decode_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<std::uint8_t>(text[pos]);
    if (lead < 0x80) return {lead, 1};
    std::size_t maximal = 0;
    char32_t cp = 0;
    const std::size_t n = sequence_length(text, pos, maximal, cp);
    // A U+FFFD that really stands in the text has length 3, so the length tells it from a bad
    // byte.
    if (n == 0) return {U'\uFFFD', 1};
    return {cp, n};
}

std::size_t previous_char_start(std::string_view text, std::size_t pos) {
    // Walks back over continuation bytes, to pos - 4 at the furthest, since no sequence is longer
    // than four bytes.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
        --start;
    // Only a lead byte that really decodes to a character ending at `pos` starts it.
    if (start + decode_at(text, start).length == pos) return start;
    // Reached for a stray continuation byte: with "A" then 82 and pos 2, the walk stops at the A,
    // which ends at 1, so the 82 stands alone.
    return pos - 1;
}

// The result is a view into the caller's bytes and lives no longer than they do. An invalid byte
// decodes as U+FFFD, which is not white space, so trimming stops there.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char d = decode_at(text, begin);
        if (!is_unicode_white_space(d.c)) break;
        begin += d.length;
    }
    return trim_white_space_end(text.substr(begin));
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = previous_char_start(text, end);
        if (!is_unicode_white_space(decode_at(text, start).c)) break;
        end = start;
    }
    return text.substr(0, end);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        pos += static_cast<std::uint8_t>(text[pos]) < 0x80 ? 1 : decode_at(text, pos).length;
    return count;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        // Counts every byte that is not a continuation byte: C3 A9 gives 1, and F0 9F 98 80 gives
        // 2 with the line below.
        if ((byte & 0xC0) != 0x80) ++units;
        if (byte >= 0xF0) ++units;  // a four-byte sequence is a surrogate pair in UTF-16
    }
    return units;
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n)
        pos += static_cast<std::uint8_t>(text[pos]) < 0x80 ? 1 : decode_at(text, pos).length;
    return text.substr(0, pos);
}

bool has_space_or_control(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char d = decode_at(text, pos);
        if (is_unicode_white_space(d.c) || is_control_char(d.c)) return true;
        pos += d.length;
    }
    return false;
}

std::size_t utf8_sequence_at(std::string_view bytes, std::size_t pos) {
    std::size_t maximal = 0;
    char32_t cp = 0;
    return pos < bytes.size() ? sequence_length(bytes, pos, maximal, cp) : 0;
}

void append_utf8(std::string& out, char32_t cp) {
    // Example: U+00E9 takes two bytes, C0 | 3 = C3 and 80 | 29 = A9.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        // Most text is ASCII: skip eight such bytes at a time.
        if (bytes.size() - pos >= 8) {
            std::uint64_t word;
            // memcpy because `pos` may not be aligned for a 64-bit read.
            std::memcpy(&word, bytes.data() + pos, 8);
            // The mask picks the top bit of each byte, so the machine's byte order does not
            // matter.
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t maximal = 0;
        char32_t cp = 0;
        const std::size_t n = sequence_length(bytes, pos, maximal, cp);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::u32string code_points(std::string_view bytes) {
    std::u32string out;
    // Each step consumes at least one byte, so there are never more code points than bytes and the
    // string does not grow again.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t maximal = 0;
        char32_t cp = 0;
        const std::size_t n = sequence_length(bytes, pos, maximal, cp);
        out.push_back(n == 0 ? U'\uFFFD' : cp);
        pos += n == 0 ? maximal : n;
    }
    return out;
}

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess: a single bad byte such as FF becomes three bytes, so the result can be
    // longer than the input.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Copy runs of ASCII quickly; they are most of every line.
        std::size_t run = pos;
        while (run < bytes.size() && static_cast<std::uint8_t>(bytes[run]) < 0x80) ++run;
        out.append(bytes.substr(pos, run - pos));
        pos = run;
        if (pos >= bytes.size()) break;
        std::size_t maximal = 0;
        char32_t cp = 0;
        const std::size_t n = sequence_length(bytes, pos, maximal, cp);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            pos += maximal;
        } else {
            out.append(bytes.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

std::optional<std::uint32_t> hex_value(std::string_view digits) {
    // Each digit shifts in four bits: "e9" gives 0xE, then 0xE9. No digits give 0, and the value
    // holds eight digits at most.
    std::uint32_t value = 0;
    for (char c : digits) {
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return value;
}

}  // namespace kivo::base
