/*
 * Decides whether a transcript is just a bracketed sound annotation by peeling it down: outer
 * white space, one full stop, the brackets, then the last word, which is looked up in a fixed
 * list. A check that fails returns false, so doubtful text counts as speech and is kept.
 */
#include "desktop/transcription/segments.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "desktop/transcription/realtime_text.h"

namespace kivo::transcription {
namespace {

constexpr std::size_t kMaxWords = 4;
constexpr std::size_t kMaxInnerBytes = 40;

constexpr std::array<std::string_view, 49> kSoundWords{
    "crying",      "laughter",  "laughing",  "applause",  "growling", "music",     "sobbing",
    "cheering",    "sighing",   "clapping",  "coughing",  "sneezing", "gasping",   "whispering",
    "mumbling",    "humming",   "breathing", "silence",   "snoring",  "yelling",   "screaming",
    "blank_audio", "inaudible", "noise",     "crosstalk", "typing",   "static",    "beep",
    "ringing",     "śmiech",    "risas",     "musik",     "musique",  "musica",    "música",
    "muzyka",      "applaus",   "aplausos",  "applausi",  "oklaski",  "ruido",     "geräusch",
    "stille",      "silencio",  "cisza",     "rires",     "rire",     "gelächter", "weeping",
};

// Uses ICU because the list holds words such as "śmiech" and "geräusch", whose capitals a
// byte-wise lowering would miss. The root locale keeps the result independent of the user's
// language settings.
std::string lowercase(std::string_view word) {
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
        icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())));
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

}  // namespace

bool is_non_speech_segment(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty())
        return false;
    if (trimmed.starts_with("[...]"))
        return false;
    if (trimmed.ends_with('.')) {
        trimmed.remove_suffix(1);
        if (trimmed.empty())
            return false;
    }
    // A lone "(" stops here; below two bytes, the size() - 2 further down would wrap around.
    if (trimmed.size() < 2)
        return false;
    const char open = trimmed.front();
    const char close = trimmed.back();
    if (!((open == '(' && close == ')') || (open == '[' && close == ']')))
        return false;
    std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
    // Rejects time stamps such as "12:30". all_of is true for an empty range, so "()" and "[]"
    // leave here too.
    if (std::all_of(inner.begin(), inner.end(),
                    [](char c) { return (c >= '0' && c <= '9') || c == ':'; }))
        return false;
    auto words = split_on_white_space(inner);
    // The byte limit applies to the untrimmed inside of the brackets, so padding counts towards
    // the 40.
    if (words.size() > kMaxWords || inner.size() > kMaxInnerBytes || words.empty())
        return false;
    std::string last = lowercase(words.back());
    return std::find(kSoundWords.begin(), kSoundWords.end(), last) != kSoundWords.end();
}

}  // namespace kivo::transcription
