#include "desktop/processing/redact.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/processing/normalise.h"
#include "desktop/processing/redact_secrets.h"
#include "desktop/processing/redact_test_support.h"
#include "desktop/processing/redact_unicode.h"

namespace kivo::work_notes {
namespace {

using Counts = std::map<std::string, std::uint32_t>;

struct Case {
    const char* what;
    std::string in;
    bool mark_all;
    std::string out;
    std::vector<Span> spans;
    Counts counts;
};

void check(const Case& c, const RedactionContext& context) {
    RedactionResult r = redact_text(c.in, context, std::nullopt, c.mark_all);
    EXPECT_EQ(r.text, c.out) << c.what;
    EXPECT_EQ(r.spans, c.spans) << c.what;
    EXPECT_EQ(r.counts, c.counts) << c.what;
}

TEST(RedactText, EngineCases) {
    RedactionContext context;
    context.home = "/home/alice";
    const Case cases[] = {
        {"empty text", "", true, "", {}, {}},
        {"only an existing redaction mark",
         "\u2039redacted\u203a",
         true,
         "\u2039redacted\u203a",
         {},
         {}},
        {"only an existing client mark", "[client]", false, "[client]", {{0, 8}}, {}},
        {"existing marks unmarked except client, even with mark_all",
         "[path] \u2039redacted\u203a [link] [client] x@example.com",
         true,
         "[path] \u2039redacted\u203a [link] [client] \u2039redacted\u203a",
         {{25, 33}, {34, 44}},
         {{"email", 1}}},
        {"two e-mails, unmarked",
         "write a.b@example.com or c@d.org",
         false,
         "write \u2039redacted\u203a or \u2039redacted\u203a",
         {},
         {{"email", 2}}},
        {"two e-mails, marked",
         "write a.b@example.com or c@d.org",
         true,
         "write \u2039redacted\u203a or \u2039redacted\u203a",
         {{6, 16}, {20, 30}},
         {{"email", 2}}},
        {"URL with credentials is a secret, not a link",
         "see https://bob:hunter2@example.com/x now",
         true,
         "see \u2039redacted\u203a now",
         {{4, 14}},
         {{"url_credentials", 1}}},
        {"random-looking path goes to the high-entropy pass",
         "at /srv/x9Qz7/Ab3kW/Lm7PV/Rt2vZ/q8Wn.py done",
         true,
         "at \u2039redacted\u203a done",
         {{3, 13}},
         {{"high_entropy", 1}}},
        {"emoji outside the BMP moves a span by 2",
         "\U0001F600 x@example.com",
         true,
         "\U0001F600 \u2039redacted\u203a",
         {{3, 13}},
         {{"email", 1}}},
        {"normalisation alone changes the text",
         "\uFF48\uFF45\uFF4C\uFF4C\uFF4F",
         true,
         "hello",
         {},
         {}},
        {"non-ASCII relative path",
         "see docs/caf\u00e9/notes.md.",
         true,
         "see [path].",
         {{4, 10}},
         {{"code_path", 1}}},
        {"non-ASCII absolute path",
         "/srv/\u043f\u0440\u043e\u0435\u043a\u0442/main.py",
         true,
         "[path]",
         {{0, 6}},
         {{"code_path", 1}}},
        {"link then code path then home path",
         "https://x.io/a src/a/b.rs /home/alice/n",
         false,
         "[link] [path] [path]",
         {},
         {{"code_path", 1}, {"home_path", 1}, {"link", 1}}},
        {"percent-encoded home path is decoded first",
         "%2Fhome%2Fbob%2Fnotes",
         true,
         "[path]",
         {{0, 6}},
         {{"home_path", 1}}},
        {"look-alike home folder",
         "/\u04BBome/bob/x",
         true,
         "[path]",
         {{0, 6}},
         {{"home_path", 1}}},
        {"a token glued to punctuation takes the whole word",
         "use key=x7Kq9Lm2Vb4N, then",
         true,
         "use \u2039redacted\u203a then",
         {{4, 14}},
         {{"high_entropy", 1}}},
        {"secret split by a zero-width space",
         "ghp_\u200B0123456789abcdefABCDEF",
         true,
         "\u2039redacted\u203a",
         {{0, 10}},
         {{"provider_token", 1}}},
    };
    for (const Case& c : cases)
        check(c, context);
}

TEST(RedactText, WordListCases) {
    RedactionContext context = testing::word_list({{"acme", std::nullopt},
                                                   {"corp", std::nullopt},
                                                   {"project falcon", std::string("the project")}});
    const Case cases[] = {
        {"blocked term is marked with mark_all off",
         "Call ACME today",
         false,
         "Call [client] today",
         {{5, 13}},
         {{"glossary_block", 1}}},
        {"replacement unmarked with mark_all off",
         "Project  Falcon ships",
         false,
         "the project ships",
         {},
         {{"glossary_replace", 1}}},
        {"replacement marked with mark_all on",
         "Project-Falcon ships",
         true,
         "the project ships",
         {{0, 11}},
         {{"glossary_replace", 1}}},
        {"a mark glued inside a word splits it",
         "Acme[link]Corp",
         false,
         "[client][link][client]",
         {{0, 8}, {14, 22}},
         {{"glossary_block", 2}}},
        {"fullwidth letters are folded before matching",
         "\uFF21\uFF43\uFF4D\uFF45 now",
         false,
         "[client] now",
         {{0, 8}},
         {{"glossary_block", 1}}},
        {"words inside a link are never looked up",
         "https://acme.io/corp acme",
         false,
         "[link] [client]",
         {{7, 15}},
         {{"glossary_block", 1}, {"link", 1}}},
    };
    for (const Case& c : cases)
        check(c, context);
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        if (d.c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((d.c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((d.c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(d.c));
        }
        pos += d.length;
    }
    return out;
}

TEST(RedactText, SpansCoverExactlyTheMarksInUtf16) {
    // Every marked piece, located by its UTF-16 span in the result, must be one of the marks;
    // spans come in order and never overlap. Texts mix hits with characters of every width.
    const std::vector<std::string> parts{"a",
                                         " ",
                                         "\u00e9",
                                         "\u6f22",
                                         "\U0001F600",
                                         "\n",
                                         "x@example.com",
                                         "https://x.io/a",
                                         "/home/bob/x",
                                         "src/a/b.rs",
                                         "ghp_0123456789abcdefABCDEF",
                                         "Acme",
                                         "[client]",
                                         "[path]",
                                         "\u2039redacted\u203a",
                                         "%2F",
                                         "\uFF21",
                                         ".",
                                         "-"};
    const RedactionContext context = testing::word_list({{"acme", std::nullopt}});
    const std::u16string marks[] = {u"\u2039redacted\u203a", u"[link]", u"[path]", u"[client]"};
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        for (int k = 0; k < 12; ++k)
            text += parts[pick(random)];
        RedactionResult r = redact_text(text, context, std::nullopt, true);
        const std::u16string units = to_utf16(r.text);
        std::uint64_t previous_end = 0;
        std::uint32_t counted = 0;
        for (const auto& [kind, count] : r.counts)
            counted += count;
        for (const Span& span : r.spans) {
            ASSERT_LE(previous_end, span.start) << text;
            ASSERT_LE(span.end, units.size()) << text;
            std::u16string marked = units.substr(span.start, span.end - span.start);
            // A home path keeps its trailing , . : ; inside its replacement.
            while (!marked.empty() &&
                   std::u16string_view(u",.:;").find(marked.back()) != std::u16string_view::npos)
                marked.pop_back();
            EXPECT_NE(std::find(std::begin(marks), std::end(marks), marked), std::end(marks))
                << text << " marks " << std::string(marked.begin(), marked.end());
            previous_end = span.end;
        }
        // With mark_all every hit is marked; marks already in the text add spans only for [client].
        EXPECT_GE(r.spans.size(), counted) << text;
    }
}

TEST(RedactText, RedactingTwiceChangesNothing) {
    RedactionContext context = testing::word_list({{"acme", std::nullopt}});
    context.home = "/home/alice";
    const std::string text =
        "Acme deploy: https://ci.example.com/run/7 by bob@example.com from /home/alice/src "
        "key AKIAABCDEFGHIJKLMNOP and docs/guide/intro.md";
    RedactionResult once = redact_text(text, context, std::nullopt, true);
    RedactionResult twice = redact_text(once.text, context, std::nullopt, true);
    EXPECT_EQ(twice.text, once.text);
    EXPECT_TRUE(twice.counts.empty());
    EXPECT_EQ(twice.spans, (std::vector<Span>{{0, 8}}));  // only the kept [client]
}

// The token pass finds its words with a fast loop over ASCII; the words it tests must be the runs
// between White_Space characters, of every kind, with control bytes, DEL and letters outside ASCII
// inside a run, and runs at the very start and end of the text.
TEST(RedactText, TokenPassTestsTheRunsBetweenWhiteSpace) {
    const std::vector<std::string> words{"x7Kq9Lm2Zp4W",         "x7Kq9\x1fLm2Zp4W",
                                         "x7Kq9\x7fLm2Zp4W",     "x7Kq\u00e99Lm2Zp4W",
                                         "x7Kq9Lm2Zp4",          "short",
                                         "Zp4Wx7Kq9Lm2Rt6Yv3Bn8"};
    const std::vector<std::string> spaces{" ",      "\t",     "\n",     "\r",     "\v",
                                          "\f",     "\u00a0", "\u0085", "\u1680", "\u2003",
                                          "\u2028", "\u3000", "  \t "};
    std::mt19937 random(31);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 6) + 1;
        for (int w = 0; w < count; ++w) {
            if (w > 0 || random() % 2 == 0)
                text += spaces[random() % spaces.size()];
            text += words[random() % words.size()];
        }
        if (random() % 2 == 0)
            text += spaces[random() % spaces.size()];

        // The same pass written plainly: split the normalised text at White_Space.
        const std::string normalised = normalize_for_redaction(text);
        std::string expected;
        std::uint32_t hits = 0;
        for (std::size_t pos = 0; pos < normalised.size();) {
            std::size_t end = pos;
            while (end < normalised.size() && !is_white_space(decode_at(normalised, end).c))
                end += decode_at(normalised, end).length;
            if (end > pos) {
                const std::string_view word = std::string_view(normalised).substr(pos, end - pos);
                const bool hit = is_high_entropy_word(word, /*link_pass=*/true);
                expected += hit ? std::string(kRedactedMark) : std::string(word);
                hits += hit ? 1 : 0;
                pos = end;
            } else {
                const std::size_t length = decode_at(normalised, pos).length;
                expected += normalised.substr(pos, length);
                pos += length;
            }
        }
        const RedactionResult r = redact_text(text, {}, std::nullopt, true);
        EXPECT_EQ(r.text, expected) << text;
        const Counts counts = hits > 0 ? Counts{{"high_entropy", hits}} : Counts{};
        EXPECT_EQ(r.counts, counts) << text;
    }
}

TEST(RedactText, ManyThreadsAtOnceAgree) {
    RedactionContext context = testing::word_list({{"acme", std::nullopt}});
    const std::string text = "Acme at https://x.io/a with a@b.co and /home/bob/x, ok";
    RedactionResult expected = redact_text(text, context, std::nullopt, true);
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                RedactionResult r = redact_text(text, context, std::nullopt, true);
                if (r.text != expected.text || r.spans != expected.spans ||
                    r.counts != expected.counts)
                    ++wrong[t];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace kivo::work_notes
