#pragma once
// Texts the front end hands to the recorder window and to notices: trimmed of Unicode white space
// and cut to a number of characters (scalar values, never bytes). Bytes that are not UTF-8 become
// U+FFFD first, so a cut never splits a character and the result can always be written as JSON.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::shell {

// `text` without Unicode White_Space at either end.
std::string trim_text(std::string_view text);

// trim_text, then the first `limit` characters.
std::string trim_and_cut(std::string_view text, std::size_t limit);

}  // namespace kivo::shell
