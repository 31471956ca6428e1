#pragma once
// Comparing and searching text with ASCII letters in either case; every other byte compares as it
// is. For keys, ids and fixed needles, never for words a member wrote (those need Unicode folding).
// Inline: the redaction passes call these for many tokens of a text.

#include <cstddef>
#include <string_view>

namespace kivo::base {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// The first place of `needle` in `text`, or npos; an empty needle is found at 0.
constexpr std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size())
        return std::string_view::npos;
    for (std::size_t at = 0; at + needle.size() <= text.size(); ++at)
        if (equal_ignoring_ascii_case(text.substr(at, needle.size()), needle))
            return at;
    return std::string_view::npos;
}

}  // namespace kivo::base
