#pragma once
// The non-speech segment filter: the speech service sometimes answers a segment without speech with
// a bracketed sound annotation ("[Music]", "(applause)", "[BLANK_AUDIO]") instead of words. Such a
// transcript is left out of the finished capture.

#include <string_view>

namespace kivo::transcription {

// True when `text` (UTF-8) is a bracketed sound annotation: after trimming Unicode white space and
// one trailing full stop, "(...)" or "[...]" holding at most 4 words and 40 bytes whose last word,
// lowercased with full Unicode case mapping, is a known sound word. Time stamps such as "[00:12]"
// and the elision mark "[...]" are kept.
bool is_non_speech_segment(std::string_view text);

}  // namespace kivo::transcription
