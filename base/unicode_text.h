#pragma once
// Small UTF-8 helpers the stories code and the companion share: white-space trimming by the Unicode
// White_Space property, character counts in scalar values, and lossy repair of invalid bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::stories {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `limit` scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit);

bool is_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence that starts at `pos`, or 0 when none starts there.
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t pos);

// Appends a code point (not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// The code points of UTF-8 text; each invalid sequence becomes U+FFFD.
std::u32string code_points(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence (its maximal subpart) by U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace kivo::stories
