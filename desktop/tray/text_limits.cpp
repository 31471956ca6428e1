/*
 * Cuts pushed text to length, trimming first so that outer white space uses none of the limit.
 */
#include "desktop/tray/text_limits.h"

namespace kivo::tray {

std::string trim_and_clip(std::string_view text, std::size_t limit) {
    return std::string(first_chars(trim_white_space(text), limit));
}

}  // namespace kivo::tray
