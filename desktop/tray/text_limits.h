#pragma once
// Text and time rules shared by everything the front end pushes into the tray: trimming by the
// Unicode White_Space property, clipping to a number of characters (scalar values, never bytes,
// with nothing appended), and millisecond sums that saturate instead of overflowing. The helpers
// themselves are the program's shared ones (base/); bytes that are not valid UTF-8 count as text.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/saturating_time.h"
#include "base/unicode_text.h"

namespace kivo::tray {

using base::char_count;
using base::first_chars;
using base::has_space_or_control;
using base::trim_white_space;
using base::trim_white_space_end;

// Trimmed, then clipped to `limit` characters.
std::string trim_and_clip(std::string_view text, std::size_t limit);

// Millisecond arithmetic on values from the front end clamps at the ends of the signed 64-bit
// range.
using base::saturating_add;
using base::saturating_sub;

}  // namespace kivo::tray
