/*
 * Builds the title and text of cards from coding sessions, unfinished branch work and chats, and
 * reads labelled card text back into sections. Session and branch cards fill a set of parts that
 * one renderer writes as labelled lines, while chat cards write their own lines. The reader finds
 * sections by the same labels at the start of a line, so the renderer's labels and the reader's
 * must change together. The rest derives the keys that tie a session to its branches and cuts
 * small pieces out of strings.
 */
#include "desktop/processing/card_texts.h"

#include <fmt/format.h>

#include "desktop/processing/pr_body.h"
#include "desktop/processing/narrative.h"
#include "base/unicode_text.h"
#include "desktop/stories/git_refs.h"
#include "base/record_text.h"

namespace kivo::processing {

namespace {

std::string first_line(std::string_view text) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A carriage return is dropped only as part of a "\r\n" ending; one at the very end of a text
    // without a line break stays.
    if (nl != std::string_view::npos && line.ends_with('\r'))
        line.remove_suffix(1);
    return std::string(line);
}

// The lines are views into `text`, which must outlive them, and `parse_card_sections` depends on
// that to work out offsets.
std::vector<std::string_view> card_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The `<=` lets a final empty line through: "a\n" gives "a" and "", and an empty text gives
    // one empty line.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    return lines;
}

std::optional<std::string> labelled_rest(const std::vector<std::string_view>& lines,
                                         std::string_view label, std::size_t limit) {
    for (auto line : lines)
        if (line.starts_with(label)) {
            auto rest = line.substr(label.size());
            // The first line with the label decides. If nothing follows the label, the section is
            // absent even when a later line repeats the label with text.
            if (base::is_blank(rest))
                return std::nullopt;
            return std::string(base::first_chars(rest, limit));
        }
    return std::nullopt;
}

}  // namespace

stories::CardText render_card_text(const CardParts& parts) {
    // The order here is the order of lines in the card. The table holds pointers into `parts`, so
    // nothing is copied before it is known to be needed.
    const std::pair<std::string_view, const std::optional<std::string>*> sections[] = {
        {"The problem: ", &parts.problem},     {"What was built: ", &parts.built},
        {"The result: ", &parts.result},       {"What I asked for: ", &parts.asked},
        {"Why it mattered: ", &parts.why},     {"What others can reuse: ", &parts.reuse},
    };
    std::string text;
    for (const auto& [label, section] : sections) {
        if (!*section || base::is_blank(**section))
            continue;
        if (!text.empty())
            text += '\n';
        text += label;
        // Collapsing white space keeps a section on one line, which the line-by-line reading in
        // `parse_card_sections` needs: a problem of "a\nb" becomes "The problem: a b".
        text += ingestion::collapse_white_space(**section);
    }
    return {base::clip_words(parts.title, kCardTitleChars), base::clip_chars(text, kCardTextChars)};
}

// Quotes the first three distinct, non-blank texts. For "a", "", "a", "b", "c", "d" it quotes a, b
// and c: the blank and the repeat are skipped without using up a place. Repeats are matched on the
// full text, before clipping.
std::optional<std::string> what_happened_paragraph(const std::vector<std::string>& texts) {
    std::vector<const std::string*> kept;
    for (const auto& text : texts) {
        if (kept.size() == 3)
            break;
        if (base::is_blank(text))
            continue;
        bool repeated = false;
        for (const auto* earlier : kept)
            repeated = repeated || *earlier == text;
        if (!repeated)
            kept.push_back(&text);
    }
    if (kept.empty())
        return std::nullopt;
    std::string out;
    for (const auto* text : kept) {
        if (!out.empty())
            out += " \u00B7 ";
        out += "\u201C" + base::clip_words(*text, 200) + "\u201D";
    }
    return out;
}

std::optional<std::string> changes_line(const std::vector<std::string>& subjects) {
    std::vector<std::string> kept;
    for (const auto& subject : subjects) {
        if (classify_subject(subject, "") != SubjectClass::substantive)
            continue;
        // The prefix goes before the clip so it does not use up the 100 characters. Trailing dots
        // go because the join adds its own punctuation: "Fix login." and "Add search", both kept,
        // read "Fix login; Add search."
        auto headline = strip_trailing_dots(base::clip_words(processing::strip_title_prefix(subject), 100));
        if (!headline.empty())
            kept.push_back(std::move(headline));
    }
    if (kept.empty())
        return std::nullopt;
    return fmt::format("{}.", fmt::join(kept, "; "));
}

stories::CardText session_card(const ingestion::SessionScan& scan, const std::vector<std::string>& commits) {
    CardParts parts;
    if (scan.title)
        parts.title = base::clip_words(first_line(*scan.title), kLineTitleChars);
    // Tested after the cut, not on `scan.title`, because a title that starts with a line break has
    // an empty first line and needs the fallback too.
    if (parts.title.empty())
        parts.title = "A coding session";
    parts.built = changes_line(commits);
    if (scan.last_reply)
        parts.result = base::clip_words(*scan.last_reply, 900);
    std::vector<std::string> asked;
    // The session title goes in ahead of the asks. When it equals the first ask,
    // `what_happened_paragraph` quotes it once.
    if (scan.title)
        asked.push_back(*scan.title);
    for (const auto& ask : scan.asks)
        asked.push_back(ask.text);
    parts.asked = what_happened_paragraph(asked);
    return render_card_text(parts);
}

stories::CardText branch_work_card(const stories::PendingWork& work, bool no_pr_within_week) {
    CardParts parts;
    // Commits supply the title only when there are no asks at all. A first ask that clips to
    // nothing leads to "Work in progress", not to the first commit.
    if (!work.asks.empty())
        parts.title = base::clip_words(work.asks.front(), kLineTitleChars);
    else if (!work.commits.empty())
        parts.title = base::clip_words(processing::strip_title_prefix(work.commits.front()), kLineTitleChars);
    if (parts.title.empty())
        parts.title = "Work in progress";
    parts.built = changes_line(work.commits);
    if (no_pr_within_week)
        parts.result = "No pull request for it was merged within a week.";
    parts.asked = what_happened_paragraph(work.asks);
    return render_card_text(parts);
}

stories::CardText chat_card(const ChatCardInput& chat) {
    std::string title;
    // The first ask wins over the chat's own title, and a blank first ask leads straight to the
    // vendor fallback without trying that title.
    if (chat.first_ask)
        title = base::clip_words(first_line(*chat.first_ask), kLineTitleChars);
    else if (chat.title)
        title = base::clip_words(first_line(*chat.title), kLineTitleChars);
    if (title.empty())
        title = fmt::format("A chat in {}", chat.vendor);
    std::vector<std::string> lines;
    if (chat.first_ask)
        lines.push_back("What I set out to do: " + base::clip_words(*chat.first_ask, 600));
    if (!chat.asks.empty()) {
        std::vector<std::string> asks;
        for (const auto& ask : chat.asks)
            asks.push_back(base::clip_words(ask, 300));
        lines.push_back(fmt::format("What I asked for along the way: {}", fmt::join(asks, "; ")));
    }
    if (chat.last_reply)
        lines.push_back("How it ended: " + base::clip_words(*chat.last_reply, 900));
    // Added unconditionally, so a chat with no asks and no reply still gets a text.
    lines.push_back(fmt::format("{} messages from me in {}.", chat.prompt_count, chat.vendor));
    return {base::clip_words(title, kCardTitleChars),
            base::clip_chars(fmt::format("{}", fmt::join(lines, "\n")), kCardTextChars)};
}

// Reads a card's text back into sections, or none when no section has content. `what` keeps its
// labels because it is a stretch of the original text, while the other three sections hold only
// what follows their label.
std::optional<stories::NoteSections> parse_card_sections(std::string_view text) {
    auto lines = card_lines(text);
    stories::NoteSections sections;
    // `what`: from the start of the first line of the problem, what was built or the result to
    // the end of the last one.
    std::optional<std::size_t> first_at;
    std::size_t last_end = 0;
    for (auto line : lines) {
        if (line.starts_with("The problem: ") || line.starts_with("What was built: ") ||
            line.starts_with("The result: ")) {
            // Both pointers lie in the same buffer, so their difference is the line's offset. For
            // "The problem: a\nnote\nThe result: b" the stretch runs from 0 to 20 + 13 = 33 and
            // includes the unlabelled "note" in between.
            auto at = static_cast<std::size_t>(line.data() - text.data());
            // An optional is needed because offset 0 is a real position, the usual one for a card
            // that opens with its problem.
            if (!first_at)
                first_at = at;
            last_end = at + line.size();
        }
    }
    if (first_at) {
        auto stretch = text.substr(*first_at, last_end - *first_at);
        if (!base::is_blank(stretch))
            sections.what = std::string(base::first_chars(stretch, 2000));
    }
    sections.why = labelled_rest(lines, "Why it mattered: ", 1000);
    sections.decision = labelled_rest(lines, "What I asked for: ", 1000);
    sections.reuse = labelled_rest(lines, "What others can reuse: ", 400);
    if (!sections.any())
        return std::nullopt;
    return sections;
}

// Cuts at the last dash: "a-b-c" gives "a-b", "-x" gives an empty string, and a text without a
// dash comes back whole.
std::string text_before_dash(std::string_view text) {
    auto dash = text.rfind('-');
    return std::string(dash == std::string_view::npos ? text : text.substr(0, dash));
}

// Takes the first ten bytes, so "2024-05-06T07:08:09Z" gives "2024-05-06". A missing or shorter
// timestamp gives an empty string, and the bytes are not checked to be a date.
std::string date_of_timestamp(const std::optional<std::string>& ts) {
    if (!ts || ts->size() < 10)
        return {};
    // Byte 10 must begin a character (or be the end) so the cut never splits one.
    if (ts->size() > 10 && (static_cast<unsigned char>((*ts)[10]) & 0xC0) == 0x80)
        return {};
    return ts->substr(0, 10);
}

// Gives two keys for each branch that is not a trunk, pushed together so the same index in both
// lists means the same branch. Without a repo both lists are empty.
SessionBranchKeys session_branch_keys(const stories::Salt& salt,
                                      const ingestion::SessionScan& scan) {
    SessionBranchKeys keys;
    if (!scan.repo)
        return keys;
    auto day = date_of_timestamp(scan.first_ts);
    for (const auto& branch : scan.branches) {
        if (stories::is_trunk_branch(branch))
            continue;
        // This key includes the day the session began, so the same branch on another day gets
        // different key text; the work key uses only repo and branch. An unusable timestamp leaves
        // the day part empty but still yields a key.
        keys.branch_keys.push_back(stories::derive_story_key(
            salt, fmt::format("branch:{}|{}|{}", *scan.repo, branch, day)));
        keys.work_keys.push_back(
            stories::derive_story_key(salt, stories::branchwork_key_text(*scan.repo, branch)));
    }
    return keys;
}

}  // namespace kivo::processing
