#pragma once
// The one set of UTF-8 helpers both programs use: checking and decoding (strict: no overlong forms,
// no surrogates, nothing above U+10FFFF), white-space trimming by the Unicode White_Space property,
// counts in scalar values and UTF-16 code units, clipping that never splits a character, and lossy
// repair of invalid bytes. Where text may be invalid, each byte that starts no valid sequence
// counts as one character (U+FFFD) and is kept as it is.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::base {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// True for the control characters U+0000-U+001F and U+007F-U+009F.
bool is_control_char(char32_t c);

// One decoded character and the number of bytes it took. Bytes that start no valid sequence
// decode as U+FFFD, one byte long, so every byte is consumed.
struct Utf8Char {
    char32_t c;
    std::size_t length;
};
// The character at `pos` (pos < text.size()).
Utf8Char decode_at(std::string_view text, std::size_t pos);

// Start of the character that ends at `pos` (pos > 0); pos - 1 when no valid one ends there.
std::size_t previous_char_start(std::string_view text, std::size_t pos);

// Removes Unicode White_Space from both ends, or from the end only.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// True when the text is empty or only Unicode White_Space.
bool is_blank(std::string_view text);

// Number of characters (Unicode scalar values).
std::size_t char_count(std::string_view text);

// Number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view text);

// The first `limit` characters; never splits a character.
std::string_view first_chars(std::string_view text, std::size_t limit);

// True when the text holds Unicode White_Space or a control character.
bool has_space_or_control(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// The value of hexadecimal digits (either case), as in a "\uXXXX" escape; none when any is not one.
std::optional<std::uint32_t> hex_value(std::string_view digits);

// Length of the valid UTF-8 sequence that starts at `pos`, or 0 when none starts there.
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t pos);

// Appends a code point (not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// The code points of UTF-8 text; each invalid sequence becomes U+FFFD.
std::u32string code_points(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence (its maximal subpart) by U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace kivo::base
