#include "desktop/transcription/realtime_text.h"

#include "base/unicode_text.h"

namespace kivo::transcription {
namespace {

// Byte length of the White_Space character starting at `at`, or 0 when none starts there. A byte
// that does not begin a valid UTF-8 sequence is not white space.
std::size_t space_at(std::string_view text, std::size_t at) {
    const base::Utf8Char d = base::decode_at(text, at);
    return base::is_unicode_white_space(d.c) ? d.length : 0;
}

}  // namespace

std::vector<std::string_view> split_on_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t word_start = 0;
    while (i < text.size()) {
        std::size_t n = space_at(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        if (i > word_start)
            words.push_back(text.substr(word_start, i - word_start));
        i += n;
        word_start = i;
    }
    if (text.size() > word_start)
        words.push_back(text.substr(word_start));
    return words;
}

std::string first_scalar_values(std::string_view text, std::size_t count) {
    return std::string(base::first_chars(text, count));
}

}  // namespace kivo::transcription
