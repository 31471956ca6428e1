/*
 * Repairs the bytes before trimming and cuts last, so leading space costs nothing of the limit,
 * yet a cut may end in a space: "ab cd" cut to 3 gives "ab ".
 */
#include "desktop/shell/notice_text.h"

#include "base/unicode_text.h"

namespace kivo::shell {

std::string trim_text(std::string_view text) {
    std::string valid = base::repair_utf8(text);
    return std::string(base::trim_white_space(valid));
}

std::string trim_and_cut(std::string_view text, std::size_t limit) {
    std::string trimmed = trim_text(text);
    return std::string(base::first_chars(trimmed, limit));
}

}  // namespace kivo::shell
