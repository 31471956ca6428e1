#pragma once
// Character questions the redaction passes ask, answered from ICU so that every pass (and the
// regular-expression classes built for RE2) agrees on one Unicode version. All text is UTF-8;
// functions that take a byte position expect it on a character boundary.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/unicode_text.h"

namespace kivo::work_notes {

// Decoding, checking, repairing, counting and trimming UTF-8 are the program's shared helpers
// (base/): one decoded character and the number of bytes it took, invalid bytes as U+FFFD, one byte.
using Decoded = base::Utf8Char;
using base::append_utf8;
using base::char_count;
using base::decode_at;
using base::is_valid_utf8;
using base::previous_char_start;
using base::repair_utf8;
using base::trim_white_space;
using base::utf16_length;

// Unicode White_Space property.
bool is_white_space(char32_t c);
// The Unicode meaning of \w: Alphabetic, marks, decimal digits, connector punctuation, joiners.
bool is_word_char(char32_t c);
// Unicode Alphabetic or Numeric (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// General category L*, M* or N* (letters, marks, numbers).
bool is_letter_mark_or_number(char32_t c);

// Full, language-independent lower-casing.
std::string to_lower(std::string_view text);

// The members of an ICU set expression ("[[:Alphabetic:][:Nd:]]", "\\p{Cf}") written as the
// inside of an RE2 character class: "\x{41}-\x{5a}\x{61}-\x{7a}...". Aborts on an invalid
// expression, which is a programming error.
std::string re2_class_body(std::string_view icu_set);

}  // namespace kivo::work_notes
