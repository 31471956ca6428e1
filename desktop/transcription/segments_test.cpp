/*
 * Runs is_non_speech_segment over one table of accepted and rejected texts, covering letter case,
 * Unicode white space, the size limits, time stamps and malformed UTF-8.
 */
#include "desktop/transcription/segments.h"

#include <string>

#include <gtest/gtest.h>

namespace kivo::transcription {
namespace {

TEST(NonSpeechSegment, Table) {
    struct Case {
        std::string text;
        bool expected;
    };
    // The limits are probed from both sides: 34 letters, a space and "music" make 40 bytes and
    // pass, 35 letters make 41 and fail. A broken byte is harmless in an earlier word, but
    // attached to the last word it spoils the match, as does the "!" in "[music!]".
    const Case cases[] = {
        {"[Music]", true},
        {"[MUSIC]", true},
        {"[music]", true},
        {"(applause)", true},
        {"(applause).", true},
        {"[upbeat music]", true},
        {"[BLANK_AUDIO]", true},
        {"(Risas)", true},
        {"(MÚSICA)", true},
        {"[Geräusch]", true},
        {"[GERÄUSCH]", true},
        {"(ŚMIECH)", true},
        {"  [Music]\n", true},
        {"\u00a0\u3000(applause)\u2029", true},
        {"[  music  ]", true},
        {"(one two three music)", true},
        {"[" + std::string(34, 'x') + " music]", true},  // 40 bytes inside
        {"(laughs)", false},
        {"[Music playing]", false},
        {"[music!]", false},
        {"(applause)..", false},
        {"(one two three four music)", false},
        {"[" + std::string(35, 'x') + " music]", false},  // 41 bytes inside
        {"()", false},
        {"[]", false},
        {"[12:30]", false},
        {"[00:12]", false},
        {"[...]", false},
        {"[...] music", false},
        {"[...][music]", false},
        {"(music]", false},
        {"music", false},
        {"", false},
        {".", false},
        {"   ", false},
        {"(", false},
        {"[Musik]", true},
        {"[weeping]", true},
        {"[\xff music]", true},
        {"[music\xff]", false},
    };
    // The text is printed on failure because the rows have no names.
    for (const Case& c : cases)
        EXPECT_EQ(is_non_speech_segment(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kivo::transcription
