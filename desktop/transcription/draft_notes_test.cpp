#include "desktop/transcription/draft_notes.h"

#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "base/unicode_text.h"

namespace kivo::transcription {
namespace {

bool high_half(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_half(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-16 text as the page holds it (pairs whole), in UTF-8.
std::string utf8(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (high_half(units[i]) && i + 1 < units.size() && low_half(units[i + 1]))
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        base::append_utf8(out, c);
    }
    return out;
}

TEST(DraftNotes, AnEditReplacesTheCodeUnitsThePageNamesAndNeverSplitsACharacter) {
    struct Case {
        const char* name;
        std::u16string start;
        std::size_t from, to;
        std::u16string text;
        std::optional<std::u16string> after;  // none: refused, the notes stay as they were
    };
    const Case cases[] = {
        {"a two-byte letter in the middle", u"héllo wörld", 1, 2, u"e", u"hello wörld"},
        {"typed at the start, before an emoji", u"😀 hi", 0, 0, u"x", u"x😀 hi"},
        {"typed right after an emoji", u"😀 hi", 2, 2, u"!", u"😀! hi"},
        {"an emoji deleted", u"a😀b", 1, 3, u"", u"ab"},
        {"an emoji typed into three-byte text", u"€€", 1, 1, u"🎉", u"€🎉€"},
        {"typed at the end", u"ab€", 3, 3, u"c😀", u"ab€c😀"},
        {"the first words of empty notes", u"", 0, 0, u"Agenda:", u"Agenda:"},
        {"everything replaced", u"old 😀 notes", 0, 12, u"new", u"new"},
        {"starts between the halves of a pair", u"a😀b", 2, 3, u"x", std::nullopt},
        {"ends between the halves of a pair", u"a😀b", 0, 2, u"", std::nullopt},
        {"ends past the text", u"abc", 2, 4, u"x", std::nullopt},
        {"starts past the text", u"abc", 4, 4, u"x", std::nullopt},
        {"ends before it starts", u"abc", 2, 1, u"x", std::nullopt},
    };
    for (const Case& c : cases) {
        DraftNotes notes;
        notes.assign(utf8(c.start));
        bool applied = notes.replace(c.from, c.to, utf8(c.text));
        EXPECT_EQ(applied, c.after.has_value()) << c.name;
        const std::u16string& expected = c.after ? *c.after : c.start;
        EXPECT_EQ(notes.text(), utf8(expected)) << c.name;
        EXPECT_EQ(notes.size(), expected.size()) << c.name;
    }
}

// Many edits of every size over a note of many pieces, against the same edits on the page's own
// UTF-16 text: typing, deleting, pasting blocks that span pieces, and cutting most of it away.
TEST(DraftNotes, ALongRunOfEditsOverManyPiecesLeavesThePagesText) {
    const std::u16string alphabet[] = {u"a", u"Z", u" ", u"\n", u"é", u"€", u"😀", u"🎉"};
    std::mt19937 random(20261216);
    auto some_text = [&](std::size_t chars) {
        std::u16string text;
        for (std::size_t i = 0; i < chars; ++i)
            text += alphabet[random() % std::size(alphabet)];
        return text;
    };
    // A position that does not split a pair.
    auto position = [&](const std::u16string& text) {
        std::size_t at = random() % (text.size() + 1);
        if (at > 0 && at < text.size() && low_half(text[at]) && high_half(text[at - 1]))
            --at;
        return at;
    };
    std::u16string page = some_text(40'000);
    DraftNotes notes;
    notes.assign(utf8(page));
    for (int step = 0; step < 1500; ++step) {
        std::size_t a = position(page);
        std::size_t b = position(page);
        if (a > b)
            std::swap(a, b);
        std::size_t kind = random() % 10;
        std::size_t length = 0;
        if (kind < 6) {  // a key typed, or one or two code units deleted
            b = std::min(b, a + random() % 3);
            length = random() % 2;
        } else if (kind < 8) {  // a block pasted over a few characters
            b = std::min(b, a + random() % 8);
            length = random() % 12'000;
        } else if (kind == 8) {  // a stretch deleted
            b = std::min(b, a + 5'000);
        } else if (page.size() > 150'000) {  // most of the note cut away
            a = std::min<std::size_t>(a, 100);
            b = page.size() - 100;
        }
        for (std::size_t* end : {&a, &b})
            if (*end > 0 && *end < page.size() && low_half(page[*end]) && high_half(page[*end - 1]))
                --*end;
        std::u16string text = some_text(length);
        ASSERT_TRUE(notes.replace(a, b, utf8(text))) << "step " << step;
        page.replace(a, b - a, text);
        ASSERT_EQ(notes.size(), page.size()) << "step " << step;
        if (step % 250 == 0) {
            ASSERT_EQ(notes.text(), utf8(page)) << "step " << step;
        }
    }
    EXPECT_EQ(notes.text(), utf8(page));
    // A position inside a pair is refused wherever the pair lies.
    std::size_t pair = page.find(u"😀", page.size() / 2);
    ASSERT_NE(pair, std::u16string::npos);
    EXPECT_FALSE(notes.replace(pair + 1, pair + 1, "x"));
    EXPECT_EQ(notes.text(), utf8(page));
}

}  // namespace
}  // namespace kivo::transcription
