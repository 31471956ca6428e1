#pragma once
// Unicode case mapping of whole texts and of a text's first character (ICU's root rules), for the
// headings, titles and keywords the pull-request cleanup and the card texts compare and show.

#include <string>
#include <string_view>

namespace kivo::processing {

// Full lower-casing; ASCII texts skip ICU.
std::string lower_text(std::string_view text);
// The first character upper-cased (all the characters of a multi-character upper case), the rest
// unchanged.
std::string upper_first(std::string_view text);

}  // namespace kivo::processing
