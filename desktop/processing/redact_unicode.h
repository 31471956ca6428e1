#pragma once
// Character questions the redaction passes ask, answered from ICU so that every pass (and the
// regular-expression classes built for RE2) agrees on one Unicode version. All text is UTF-8;
// functions that take a byte position expect it on a character boundary.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::work_notes {

// One decoded character and the number of bytes it took. Invalid bytes decode as U+FFFD, one byte.
struct Decoded {
    char32_t c;
    std::size_t length;
};
Decoded decode_at(std::string_view text, std::size_t pos);
// Start of the character that ends at `pos` (pos > 0).
std::size_t previous_char_start(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid UTF-8 sequence by U+FFFD; valid text comes back unchanged.
std::string repair_utf8(std::string_view bytes);

// Unicode White_Space property.
bool is_white_space(char32_t c);
// The Unicode meaning of \w: Alphabetic, marks, decimal digits, connector punctuation, joiners.
bool is_word_char(char32_t c);
// Unicode Alphabetic or Numeric (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// General category L*, M* or N* (letters, marks, numbers).
bool is_letter_mark_or_number(char32_t c);

// Number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view text);
// Number of Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// Full, language-independent lower-casing.
std::string to_lower(std::string_view text);

// Removes Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view text);

// The members of an ICU set expression ("[[:Alphabetic:][:Nd:]]", "\\p{Cf}") written as the
// inside of an RE2 character class: "\x{41}-\x{5a}\x{61}-\x{7a}...". Aborts on an invalid
// expression, which is a programming error.
std::string re2_class_body(std::string_view icu_set);

}  // namespace kivo::work_notes
