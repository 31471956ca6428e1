#pragma once
// Small Unicode text helpers of the live transcription code (UTF-8 in and out).

#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_text.h"

namespace kivo::transcription {

// Without characters of the Unicode White_Space property at both ends.
using base::trim_white_space;
// Pieces between runs of White_Space, empty pieces left out.
std::vector<std::string_view> split_on_white_space(std::string_view text);
// The first `count` Unicode scalar values of `text` (an invalid byte counts as one).
std::string first_scalar_values(std::string_view text, std::size_t count);

}  // namespace kivo::transcription
