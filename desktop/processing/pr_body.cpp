/*
 * Turns the Markdown body of a pull request into sections of plain sentences, and from those into
 * a short summary. clean_pr_body walks the body line by line with a few skip flags, drops fences,
 * comments, process sections and footers, then strips the markup of what is left. Each remaining
 * line is cut by split_sentences, and is_prose decides which sentences stay. pr_body_summary joins
 * the kept sentences up to a length limit. The order of the steps matters, because later checks
 * rely on markers that earlier steps leave in place.
 */
#include "desktop/processing/pr_body.h"

#include <algorithm>
#include <array>

#include "desktop/processing/text_case.h"
#include "base/unicode_text.h"
#include "base/record_text.h"
#include "desktop/processing/redact_regex.h"

namespace kivo::processing {

namespace {

using work_notes::UnicodeRegex;

// Matches a numbering label at the start of a heading: "2. Setup" and "(a) Setup" both lose it. A
// number needs a separator after it, so "3 files" stays whole. The static is built on the first
// call and then reused.
const UnicodeRegex& label_pattern() {
    static const UnicodeRegex re(
        "^(?:[A-Z]{0,2}\\d+[a-z]?(?:\\s*\\([^)]*\\))?\\s*[:.)\\-\u2013]\\s*|\\([a-z0-9]\\)\\s*)",
        "valid label pattern");
    return re;
}
// Matches a leading type with optional scope and "!", such as "feat(api)!: ".
const UnicodeRegex& prefix_pattern() {
    static const UnicodeRegex re("^[A-Za-z]+(?:\\([^)]*\\))?!?:\\s*", "valid prefix pattern");
    return re;
}
// The group repeats, so "Fixes #12, refs #13" is matched as a whole, while "Fixes #12 by caching"
// leaves "by caching".
const UnicodeRegex& refs_pattern() {
    static const UnicodeRegex re(
        "(?i)^((closes|fixes|resolves|refs|ref|part of|related to)\\s+#\\d+[.,;:]?\\s*)+",
        "valid refs pattern");
    return re;
}

// Matched in lower case at the start of a word, so "verif" covers "Verification" and "verified".
// The space in "ci " keeps "circuit" from matching.
constexpr std::array<std::string_view, 12> kProcessWords = {
    "test",   "verif",       "blast radius", "qa",  "checklist",    "screenshot",
    "review", "how to test", "ci ",          "not verified", "judgment call", "self-review"};
// Found anywhere in a sentence, but they count only together with a "#" and a digit; see is_prose.
constexpr std::array<std::string_view, 9> kRelationWords = {
    "builds on", "branch",        "merged in",  "rebase",  "stacked",
    "depends on", "follow-up to", "supersedes", "cut from"};
constexpr std::string_view kTrimPunctuation = ",.;:!?\"'()[]{}*";

std::string_view trim(std::string_view text) { return base::trim_white_space(text); }

// Works on bytes, so `chars` must be ASCII: a multi-byte character in it would remove single bytes
// of other characters.
std::string remove_chars(std::string_view text, std::string_view chars) {
    std::string out;
    for (char c : text)
        if (chars.find(c) == std::string_view::npos)
            out += c;
    return out;
}

std::string remove_first_match(std::string_view text, const UnicodeRegex& re) {
    auto match = re.find_at(text, 0);
    if (!match)
        return std::string(text);
    std::string out(text.substr(0, match->start));
    out.append(text.substr(match->end));
    return out;
}

// "![text](target)" and "[text](target)" become "text".
std::string replace_links(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = i;
        if (text[i] == '!' && i + 1 < text.size() && text[i + 1] == '[')
            open = i + 1;
        if (text[open] == '[') {
            auto close = text.find(']', open + 1);
            if (close != std::string_view::npos && close + 1 < text.size() &&
                text[close + 1] == '(') {
                auto end = text.find(')', close + 2);
                if (end != std::string_view::npos) {
                    out.append(text.substr(open + 1, close - open - 1));
                    // Continues after the closing parenthesis, which drops the target; the link
                    // text is not scanned again.
                    i = end + 1;
                    continue;
                }
            }
        }
        // A bracket that opens no complete link is copied as it is, and the scan moves on by one
        // byte, so a link later in the text is still found.
        out += text[i];
        ++i;
    }
    return out;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool looks_like_code(std::string_view word) {
    // Must run before the trimming below, which would cut "run()" down to "run".
    if (word.find("()") != std::string_view::npos)
        return true;
    auto start = word.find_first_not_of(kTrimPunctuation);
    if (start == std::string_view::npos)
        return false;
    auto end = word.find_last_not_of(kTrimPunctuation);
    auto w = word.substr(start, end - start + 1);
    for (std::string_view mark : {"::", "->", "=>", "()"})
        if (w.find(mark) != std::string_view::npos)
            return true;
    if (w.starts_with('$'))
        return true;
    if (w.find('_') != std::string_view::npos &&
        std::all_of(w.begin(), w.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; }))
        return true;
    if (std::all_of(w.begin(), w.end(), is_ascii_alnum)) {
        // The first letter is left out of the count: "GitHub" has one further capital and passes
        // as prose, "getUserName" has two and is code. All-capital words have no small letter and
        // stay prose. `w` is not empty here, so begin() + 1 is valid.
        auto capitals = std::count_if(w.begin() + 1, w.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        bool small = std::any_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (capitals >= 2 && small)
            return true;
    }
    // A slash with a dot marks a file path; words starting with "http" are exempt. Since outer
    // punctuation is already gone, "and/or." at the end of a sentence does not count.
    if (w.find('/') != std::string_view::npos && w.find('.') != std::string_view::npos &&
        (w.size() < 4 || !w.starts_with("http")))
        return true;
    for (std::string_view ext : {".php", ".rs", ".js", ".ts", ".mjs", ".json", ".yml", ".blade"})
        if (w.ends_with(ext))
            return true;
    return false;
}

// The returned views point into `text`, which must outlive them. A sequence length of zero is
// stepped over as one byte, so the scan moves forward on malformed input too.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size()) {
            auto len = base::utf8_sequence_at(text, i);
            auto cps = base::code_points(text.substr(i, len ? len : 1));
            if (cps.empty() || !base::is_unicode_white_space(cps[0]))
                break;
            i += len ? len : 1;
        }
        std::size_t start = i;
        while (i < text.size()) {
            auto len = base::utf8_sequence_at(text, i);
            auto cps = base::code_points(text.substr(i, len ? len : 1));
            if (!cps.empty() && base::is_unicode_white_space(cps[0]))
                break;
            i += len ? len : 1;
        }
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

bool is_prose(std::string_view s) {
    auto ticks = static_cast<std::size_t>(std::count(s.begin(), s.end(), '`'));
    if (ticks > 3)
        return false;
    std::string prose;
    std::size_t piece = 0, start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '`') {
            // Splitting at backticks puts the text outside code spans in the even pieces: "Use
            // `foo` now" gives "Use ", "foo", " now", and pieces 0 and 2 are kept. The added space
            // keeps the words on both sides of a span apart.
            if (piece % 2 == 0) {
                prose.append(s.substr(start, i - start));
                prose += ' ';
            }
            ++piece;
            start = i + 1;
        }
    }
    auto words = words_of(prose);
    auto code = static_cast<std::size_t>(std::count_if(words.begin(), words.end(), looks_like_code));
    auto pairs = ticks / 2;
    auto total = words.size() + pairs;
    // Code words and spans may make up at most a fifth of all words. Four plain words and one span
    // give 5 * 1 > 5, which is false, so the sentence stays; with three plain words 5 > 4 drops
    // it. Text without words is dropped too.
    if (total == 0 || 5 * (code + pairs) > total)
        return false;
    auto lower = lower_text(s);
    // Drops sentences about how pull requests relate, such as "Builds on #41".
    if (lower.find('#') != std::string::npos &&
        std::any_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::any_of(kRelationWords.begin(), kRelationWords.end(),
                    [&](std::string_view w) { return lower.find(w) != std::string::npos; }))
        return false;
    // The space after "this pr" spares sentences that start with "This problem" or "This process".
    return !lower.starts_with("this branch") && !lower.starts_with("this pr ");
}

bool is_rule(std::string_view t) {
    return !t.empty() && t.find_first_not_of("*-_") == std::string_view::npos;
}

}  // namespace

bool is_process_heading(std::string_view heading) {
    // The added space lets "ci " match a heading that is just "CI" or ends in it.
    auto h = lower_text(trim(heading)) + " ";
    for (auto word : kProcessWords) {
        std::string w(word);
        if (h.starts_with(w) || h.find(" " + w) != std::string::npos ||
            h.find("/" + w) != std::string::npos || h.find("(" + w) != std::string::npos)
            return true;
    }
    return false;
}

std::vector<std::string> split_sentences(std::string_view text) {
    auto cps = base::code_points(text);
    std::vector<std::string> out;
    std::u32string current;
    auto flush = [&] {
        std::string piece;
        for (char32_t c : current)
            base::append_utf8(piece, c);
        auto trimmed = trim(piece);
        if (!trimmed.empty())
            out.emplace_back(trimmed);
        current.clear();
    };
    auto starts_sentence = [](char32_t c) {
        if (c >= 'A' && c <= 'Z')
            return true;
        if (c == '"' || c == U'\u201C' || c == '*' || c == '(' || c == '`')
            return true;
        if (c >= 0xC0) {
            std::string one;
            base::append_utf8(one, c);
            // A capital is a character that upper_first leaves alone and lower_text changes. A
            // small letter fails the first test and a character without case fails the second.
            return upper_first(lower_text(one)) == one && lower_text(one) != one;
        }
        return false;
    };
    for (std::size_t i = 0; i < cps.size(); ++i) {
        // Splits at one space between an end mark and a likely sentence start, and drops that
        // space. "e.g. foo" stays together because "f" is a small letter.
        bool split = i > 0 && i + 1 < cps.size() && cps[i] == ' ' &&
                     (cps[i - 1] == '.' || cps[i - 1] == '!' || cps[i - 1] == '?') &&
                     starts_sentence(cps[i + 1]);
        if (split) {
            flush();
            continue;
        }
        current += cps[i];
    }
    flush();
    return out;
}

std::vector<BodySection> clean_pr_body(std::string_view body) {
    // The first section has no heading and takes the text before any heading, so sections.back()
    // is valid from the start.
    std::vector<BodySection> sections(1);
    bool in_fence = false, in_comment = false, skip_paragraph = false;
    // The level of the process heading whose section is being left out; npos when none is.
    std::size_t skip_level = std::string_view::npos;
    std::vector<std::string_view> lines;
    // The lines are views into `body`; a trailing carriage return is cut so that both line endings
    // read alike.
    for (std::size_t start = 0; start < body.size();) {
        auto nl = body.find('\n', start);
        auto line = body.substr(start, nl == std::string_view::npos ? body.size() - start : nl - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    for (auto raw : lines) {
        auto t = trim(raw);
        if (t.starts_with("```")) {
            in_fence = !in_fence;
            continue;
        }
        if (in_fence)
            continue;
        if (t.starts_with("<!--") || in_comment) {
            // A comment opened and closed on one line resets the flag at once; otherwise lines are
            // dropped up to and including the one with "-->".
            in_comment = t.find("-->") == std::string_view::npos;
            continue;
        }
        if (t.empty()) {
            // A blank line ends a skipped paragraph, but a skipped section runs on until a heading
            // ends it.
            if (skip_level == std::string_view::npos)
                skip_paragraph = false;
            continue;
        }
        if (t.starts_with('#')) {
            auto level = t.find_first_not_of('#');
            if (level == std::string_view::npos)
                level = t.size();
            // Deeper headings belong to the skipped section: after a skipped "## Testing", "###
            // Steps" is ignored and "## Why" is looked at again.
            if (skip_level != std::string_view::npos && level > skip_level)
                continue;
            // Emphasis goes first, so that the label in "**2. Setup**" stands at the start, where
            // label_pattern is anchored.
            auto text = remove_chars(trim(t.substr(level)), "*`");
            text = std::string(trim(remove_first_match(text, label_pattern())));
            while (text.ends_with(':'))
                text.pop_back();
            text = upper_first(trim(text));
            if (is_process_heading(text)) {
                skip_level = level;
                skip_paragraph = false;
                continue;
            }
            BodySection section;
            if (!text.empty())
                section.heading = text;
            sections.push_back(std::move(section));
            skip_level = std::string_view::npos;
            skip_paragraph = false;
            continue;
        }
        if (skip_level != std::string_view::npos)
            continue;
        if (t.starts_with("\U0001F916") || lower_text(t).starts_with("co-authored-by"))
            continue;
        if (is_rule(t))
            continue;
        std::string r(t);
        // A line holding nothing but references is dropped; "Fixes #12. Adds paging" goes on as
        // "Adds paging".
        if (auto refs = refs_pattern().find_at(t, 0); refs && refs->end > refs->start) {
            auto rest = t.substr(refs->end);
            if (trim(rest).empty())
                continue;
            r = std::string(rest);
        }
        if (r.starts_with("**")) {
            // The bold text is tested as a heading of its own, or the whole rest of the line when
            // the bold is never closed. A process label such as "**Testing**" skips lines up to
            // the next blank line or heading.
            auto close = r.find("**", 2);
            auto label = std::string_view(r).substr(2, close == std::string::npos ? std::string::npos : close - 2);
            if (skip_paragraph || is_process_heading(label)) {
                skip_paragraph = true;
                continue;
            }
        } else if (skip_paragraph) {
            continue;
        }
        std::string_view rest = r;
        // Only the leading run of markers goes, so in "- **Done.** Next" the bold marks after the
        // space survive for the check further down. The min covers a line made only of markers,
        // where the search gives npos.
        rest.remove_prefix(std::min(rest.find_first_not_of("-*>+"), rest.size()));
        rest = base::trim_white_space(rest);
        for (std::string_view box : {"[ ]", "[x]", "[X]"})
            if (rest.starts_with(box)) {
                rest.remove_prefix(box.size());
                break;
            }
        std::string text(trim(rest));
        // Removes a list number only if all before the first ". " is digits: "12. Add tabs"
        // becomes "Add tabs".
        if (auto dot = text.find(". "); dot != std::string::npos && dot > 0 &&
                                        std::all_of(text.begin(), text.begin() + static_cast<long>(dot),
                                                    [](char c) { return c >= '0' && c <= '9'; }))
            text = text.substr(dot + 2);
        // Has to come before is_prose, which would take a link target with a slash and a dot for
        // code.
        text = replace_links(text);
        std::vector<std::string> candidates;
        if (text.starts_with("**")) {
            auto close = text.find("**", 2);
            if (close != std::string::npos) {
                std::string_view bold = std::string_view(text).substr(2, close - 2);
                while (!bold.empty() && (bold.back() == ' ' || bold.back() == '\t'))
                    bold.remove_suffix(1);
                auto bold_trimmed = base::trim_white_space(bold);
                // Bold text that ends like a sentence becomes a candidate by itself, since
                // split_sentences does not split where "*" stands between the end mark and the
                // space. Other bold text stays part of its line and is split below.
                if (!bold_trimmed.empty() && (bold_trimmed.back() == '.' || bold_trimmed.back() == '!' ||
                                              bold_trimmed.back() == '?')) {
                    candidates.emplace_back(bold_trimmed);
                    auto after = split_sentences(trim(std::string_view(text).substr(close + 2)));
                    candidates.insert(candidates.end(), after.begin(), after.end());
                }
            }
        }
        if (candidates.empty())
            candidates = split_sentences(text);
        for (const auto& candidate : candidates) {
            // is_prose needs the backticks to find code spans, so they are removed only
            // afterwards.
            if (!is_prose(candidate))
                continue;
            auto kept = std::string(trim(remove_chars(candidate, "*`")));
            if (!kept.empty())
                sections.back().sentences.push_back(std::move(kept));
        }
        skip_paragraph = false;
        in_comment = false;
    }
    return sections;
}

std::string pr_body_summary(std::string_view body, std::size_t max) {
    std::string acc;
    for (const auto& section : clean_pr_body(body))
        for (const auto& sentence : section.sentences) {
            auto candidate = acc.empty() ? sentence : acc + " " + sentence;
            // Stops at the first sentence that does not fit, even if a later one would. With a
            // limit of 20, sentences of 12 and 9 characters need 22 with the space, so only the
            // first is returned. Only a first sentence that is too long gets clipped.
            if (base::char_count(candidate) > max)
                return acc.empty() ? base::clip_words(sentence, max) : acc;
            acc = std::move(candidate);
        }
    return acc;
}

std::string strip_title_prefix(std::string_view title) {
    auto t = trim(title);
    auto s = std::string(trim(remove_first_match(t, prefix_pattern())));
    // A title that is nothing but a prefix, such as "fix:", is kept rather than returned empty.
    if (s.empty())
        return std::string(t);
    return upper_first(s);
}

// Removes the whole run of dots, so "Done..." becomes "Done" and a text of dots alone becomes
// empty.
std::string strip_trailing_dots(std::string text) {
    while (text.ends_with('.'))
        text.pop_back();
    return text;
}

}  // namespace kivo::processing
