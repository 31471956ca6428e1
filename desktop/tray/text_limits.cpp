#include "desktop/tray/text_limits.h"

#include <limits>

namespace kivo::tray {
namespace {

struct Decoded {
    char32_t code;
    std::size_t length;
};

// Decodes one character at the start of `text` (not empty). An invalid sequence decodes as one byte
// with a code that is neither white space nor a control character.
Decoded decode(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || text.size() < length)
        return {0xFFFD, 1};
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {0xFFFD, 1};
        code = (code << 6) | (byte(i) & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {0xFFFD, 1};
    return {code, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        Decoded d = decode(text);
        if (!is_white_space(d.code))
            break;
        text.remove_prefix(d.length);
    }
    return trim_white_space_end(text);
}

std::string_view trim_white_space_end(std::string_view text) {
    // Walk forward and remember where the last non-white character ended.
    std::size_t keep = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        Decoded d = decode(text.substr(at));
        at += d.length;
        if (!is_white_space(d.code))
            keep = at;
    }
    return text.substr(0, keep);
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(decode(text).length);
        ++count;
    }
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < limit && at < text.size(); ++n)
        at += decode(text.substr(at)).length;
    return text.substr(0, at);
}

std::string trim_and_clip(std::string_view text, std::size_t limit) {
    return std::string(first_chars(trim_white_space(text), limit));
}

bool has_space_or_control(std::string_view text) {
    while (!text.empty()) {
        Decoded d = decode(text);
        if (is_white_space(d.code) || is_control(d.code))
            return true;
        text.remove_prefix(d.length);
    }
    return false;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return out;
}

}  // namespace kivo::tray
