#pragma once
// Text and time rules shared by everything the front end pushes into the tray: trimming by the
// Unicode White_Space property, clipping to a number of characters (scalar values, never bytes,
// with nothing appended), and millisecond sums that saturate instead of overflowing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::tray {

// Removes Unicode White_Space from both ends. Bytes that are not valid UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Number of characters (Unicode scalar values; an invalid byte counts as one).
std::size_t char_count(std::string_view text);

// The first `limit` characters; never splits a character.
std::string_view first_chars(std::string_view text, std::size_t limit);

// Trimmed, then clipped to `limit` characters.
std::string trim_and_clip(std::string_view text, std::size_t limit);

// True when the text holds Unicode White_Space or a control character (U+0000-U+001F,
// U+007F-U+009F).
bool has_space_or_control(std::string_view text);

// Millisecond arithmetic on values from the front end: clamps at the ends of the signed 64-bit
// range.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

}  // namespace kivo::tray
