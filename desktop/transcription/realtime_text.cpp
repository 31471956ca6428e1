#include "desktop/transcription/realtime_text.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kivo::transcription {
namespace {

const std::uint8_t* bytes_of(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Byte length of the White_Space character starting at `at`, or 0 when none starts there. A byte
// that does not begin a valid UTF-8 sequence is not white space.
std::size_t space_at(std::string_view text, std::size_t at) {
    auto i = static_cast<std::int32_t>(at);
    UChar32 c = 0;
    U8_NEXT(bytes_of(text), i, static_cast<std::int32_t>(text.size()), c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
        return 0;
    return static_cast<std::size_t>(i) - at;
}

// Byte length of the White_Space character ending just before `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
    auto i = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(bytes_of(text), 0, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
        return 0;
    return end - static_cast<std::size_t>(i);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t n = space_at(text, start);
        if (n == 0)
            break;
        start += n;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t n = space_before(text, end);
        if (n == 0)
            break;
        end -= n;
    }
    return text.substr(start, end - start);
}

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
    auto i = std::int32_t{0};
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::size_t taken = 0; taken < count && i < length; ++taken) {
        UChar32 c = 0;
        U8_NEXT(bytes_of(text), i, length, c);
    }
    return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

}  // namespace kivo::transcription
