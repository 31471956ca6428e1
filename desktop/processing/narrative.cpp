/*
 * Sorts commit and pull-request subjects into merges, upkeep and real work, and turns a merged
 * pull request into the parts of a card. The sorting runs on fixed patterns, each compiled once on
 * first use. For a card, the cleaned description arrives as sections; each heading picks the part
 * its sentences go to, and text before the first heading is placed once it is known whether a
 * problem was stated elsewhere. Each part is then joined from whole sentences up to its own limit,
 * with the issue, the title and the merge data filling gaps.
 */
#include "desktop/processing/narrative.h"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "desktop/processing/pr_body.h"
#include "desktop/processing/text_case.h"
#include "base/unicode_text.h"
#include "base/record_text.h"
#include "base/saturating_time.h"
#include "desktop/processing/redact_regex.h"

namespace kivo::processing {

namespace {

using work_notes::UnicodeRegex;

// The card part a headed section feeds; a heading the table does not know counts as built.
enum class Kind { problem, built, result, why, reuse };

// The word boundaries stand after a one-letter class: the expression layer decides a trailing \b
// only after a class of ASCII letters, and splitting the alternatives to the top level keeps the
// patterns' meaning.
const UnicodeRegex& merge_pattern() {
    // The last alternative must fill the whole subject: "staging -> main" matches, "staging ->
    // main: fix login" does not. The boundary after "promotion" keeps "Promotional banner" out.
    static const UnicodeRegex re(
        "(?i)^merge (branch|pull request|remote-tracking)|^merge '|^promot[e]\\b|^promotio[n]\\b|"
        "^back-?merg[e]\\b|^(dev|develop|staging)\\s*(\u2192|->|to|into)\\s*(main|master|prod|"
        "production)$",
        "valid merge pattern");
    return re;
}
const UnicodeRegex& user_impact_pattern() {
    // The m flag lets ^ match at each line start, so the phrase is found anywhere in a body as
    // long as it opens a line. Hashes or asterisks before it are optional.
    static const UnicodeRegex re(
        "(?im)^\\s*(#{1,6}\\s*|\\*\\*)?user[- ]facin[g]\\b|"
        "^\\s*(#{1,6}\\s*|\\*\\*)?user impac[t]\\b|"
        "^\\s*(#{1,6}\\s*|\\*\\*)?impact on user[s]\\b|"
        "^\\s*(#{1,6}\\s*|\\*\\*)?who it help[s]\\b|"
        "^\\s*(#{1,6}\\s*|\\*\\*)?why it matter[s]\\b",
        "valid user-impact pattern");
    return re;
}
const UnicodeRegex& upkeep_pattern() {
    // One group anchored at both ends, so upkeep has to be the entire subject, apart from a
    // closing dot: "Bump lodash from 4.17.20 to 4.17.21" matches, but the same text followed by
    // "and fix login" does not. A bare version needs at least two numbers, so "v2" is not one.
    static const UnicodeRegex re(
        "(?i)^(bump(s|ed)?( the)?( desktop| app)?( version)?( to)? v?\\d+(\\.\\d+)+|(release )?"
        "v?\\d+\\.\\d+(\\.\\d+)?|desktop-v\\d+(\\.\\d+)+|bumps? [\\w@/.-]+ from [\\w.-]+ to "
        "[\\w.-]+( in [\\w/.-]+)?|bump the [\\w-]+ group .+|update (dependency|dependencies|rust "
        "crate|module|docker tag|github action|actions/[\\w.-]+) [\\w@/.-]+ to v?[\\w.-]+|update "
        "[\\w@/.-]+ to v?\\d[\\w.-]*|lock file maintenance|pin dependencies)\\.?$",
        "valid upkeep pattern");
    return re;
}
const UnicodeRegex& attribution_pattern() {
    // A tool's name counts after "generated with" or "generated by", or in a co-author trailer
    // that opens a line. A sentence that merely mentions the tool does not match.
    static const UnicodeRegex re(
        "(?im)generated (with|by) \\[?(claude|codex|cursor|copilot|chatgpt|openai|gemini|devin|"
        "aider)|^\\s*co-authored-by:\\s*([^\\n]*(claude|codex|cursor|copilot|chatgpt|openai|"
        "gemini|devin|aider)|[^\\n]*noreply@anthropic\\.com|[^\\n]*\\[bot\\])",
        "valid attribution pattern");
    return re;
}

// The type word of a conventional-commit subject ("feat(ui)!: ..." -> "feat"), or none.
std::optional<std::string> conventional_type(std::string_view subject) {
    // Walks the subject once: letters, an optional scope in brackets, an optional "!", then a
    // colon that must follow directly. In "feat(ui)!: add" the index goes from 4 at the bracket to
    // 8 at the "!" and finds the colon at 9.
    std::size_t i = 0;
    while (i < subject.size() && ((subject[i] >= 'a' && subject[i] <= 'z') ||
                                  (subject[i] >= 'A' && subject[i] <= 'Z')))
        ++i;
    if (i == 0)
        return std::nullopt;
    // Taken before the index moves past the scope, so the type never includes it.
    auto type = subject.substr(0, i);
    if (i < subject.size() && subject[i] == '(') {
        auto close = subject.find(')', i);
        if (close == std::string_view::npos)
            return std::nullopt;
        i = close + 1;
    }
    if (i < subject.size() && subject[i] == '!')
        ++i;
    if (i < subject.size() && subject[i] == ':')
        return processing::lower_text(type);
    return std::nullopt;
}

Kind heading_kind(std::string_view heading) {
    // The first matching prefix wins, so the longer "why it matter" has to stand before "why":
    // "Why it matters" goes to why, "Why now" to problem. The array size must equal the number of
    // rows; a spare row would hold an empty prefix, which matches any heading and would send
    // unknown ones to problem instead of built.
    static constexpr std::array<std::pair<std::string_view, Kind>, 25> kTable = {{
        {"why it matter", Kind::why},       {"why this matter", Kind::why},
        {"user impact", Kind::why},         {"user-facing", Kind::why},
        {"user facing", Kind::why},         {"who it helps", Kind::why},
        {"impact", Kind::why},              {"problem", Kind::problem},
        {"the problem", Kind::problem},     {"why", Kind::problem},
        {"context", Kind::problem},         {"background", Kind::problem},
        {"motivation", Kind::problem},      {"the bug", Kind::problem},
        {"root cause", Kind::problem},      {"result", Kind::result},
        {"outcome", Kind::result},          {"before and after", Kind::result},
        {"before / after", Kind::result},   {"numbers", Kind::result},
        {"reuse", Kind::reuse},             {"lesson", Kind::reuse},
        {"takeaway", Kind::reuse},          {"what others can reuse", Kind::reuse},
        {"pattern", Kind::reuse},
    }};
    auto lower = processing::lower_text(base::trim_white_space(heading));
    for (const auto& [prefix, kind] : kTable)
        if (lower.starts_with(prefix))
            return kind;
    return Kind::built;
}

// "4 Mar 2025": the calendar date of an RFC 3339 time in its own offset.
std::optional<std::string> date_in_own_offset(std::string_view text) {
    text = base::trim_white_space(text);
    auto secs = base::parse_rfc3339(text);
    if (!secs)
        return std::nullopt;
    // Stays zero for a time ending in Z. Otherwise the last six characters are read as "+hh:mm";
    // their digits are not checked here because parse_rfc3339 has already accepted the text.
    std::int64_t offset = 0;
    if (!text.ends_with('Z') && !text.ends_with('z') && text.size() >= 6) {
        auto zone = text.substr(text.size() - 6);
        if ((zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
            int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
            int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
            offset = (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
        }
    }
    // Shifting the instant by its offset makes gmtime_r give the date as written:
    // 2025-03-04T23:30:00-08:00 is 07:30 UTC on the 5th, and taking off 28800 seconds leads back
    // to the 4th. The addition saturates so that an extreme time cannot overflow.
    std::time_t local = static_cast<std::time_t>(base::saturating_add(*secs, offset));
    std::tm parts{};
    if (!::gmtime_r(&local, &parts))
        return std::nullopt;
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{} {} {}", parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900);
}

}  // namespace

// The order of the tests decides. A merge stays a merge whatever its body says, but a body with a
// user-impact line lifts even a version bump to substantive.
SubjectClass classify_subject(std::string_view subject, std::string_view body) {
    auto trimmed = base::trim_white_space(subject);
    if (merge_pattern().is_match(trimmed))
        return SubjectClass::merge_or_promotion;
    if (user_impact_pattern().is_match(body))
        return SubjectClass::substantive;
    // A type word settles the matter without the upkeep pattern, so "docs: v1.2.3" is substantive.
    // A word before a colon need not be a known type to count.
    if (auto type = conventional_type(trimmed))
        return *type == "chore" || *type == "build" || *type == "style" ? SubjectClass::upkeep
                                                                        : SubjectClass::substantive;
    return upkeep_pattern().is_match(trimmed) ? SubjectClass::upkeep : SubjectClass::substantive;
}

// Returns a class, not a number. Subjects are judged without a body, so a user-impact line cannot
// lift them here, and the first substantive one ends the search.
SubjectClass count_substantive_commits(const std::vector<std::string>& subjects) {
    if (subjects.empty())
        return SubjectClass::substantive;
    bool upkeep = false;
    for (const auto& subject : subjects) {
        auto kind = classify_subject(subject, "");
        if (kind == SubjectClass::substantive)
            return kind;
        upkeep = upkeep || kind == SubjectClass::upkeep;
    }
    return upkeep ? SubjectClass::upkeep : SubjectClass::merge_or_promotion;
}

bool is_ai_attributed(const ingestion::MergedPr& pr, const std::vector<std::string>& commits) {
    if (attribution_pattern().is_match(pr.body))
        return true;
    for (const auto& commit : commits)
        if (attribution_pattern().is_match(commit))
            return true;
    return false;
}

std::optional<std::string> join_within_limit(const std::vector<std::string>& texts,
                                             std::size_t limit) {
    std::string result;
    for (const auto& text : texts) {
        // The joining blank counts towards the limit, which is measured in characters, not bytes.
        auto candidate = result.empty() ? text : result + " " + text;
        if (base::char_count(candidate) > limit) {
            // Only a first text is cut. A later one that does not fit ends the joining, even if a
            // shorter one follows, so the result has no gap in the middle.
            if (result.empty())
                result = base::clip_words(text, limit);
            break;
        }
        result = std::move(candidate);
    }
    if (result.empty())
        return std::nullopt;
    return result;
}

std::string merge_sentence(const ingestion::MergedPr& pr) {
    // An empty base branch is written as "main". Without a readable time the shorter sentence
    // leaves out the branch as well as the date.
    if (auto date = date_in_own_offset(pr.merged_at))
        return fmt::format("Merged into {} as pull request #{} on {}.",
                           pr.base_ref.empty() ? "main" : pr.base_ref, pr.number, *date);
    return fmt::format("Merged as pull request #{}.", pr.number);
}

CardParts pr_narrative(const ingestion::MergedPr& pr, const std::vector<std::string>& prompts) {
    std::vector<std::string> preamble, problem_s, built_s, result_s, why_s, reuse_s;
    std::vector<std::string> built_headings;
    for (auto& section : processing::clean_pr_body(pr.body)) {
        // Text without a heading waits in the preamble: it becomes the problem if nothing else
        // states one, otherwise it opens the built part.
        if (!section.heading) {
            preamble.insert(preamble.end(), section.sentences.begin(), section.sentences.end());
            continue;
        }
        auto kind = heading_kind(*section.heading);
        // Headings without sentences are not collected, so the summary below names no empty
        // section.
        if (kind == Kind::built && !section.sentences.empty())
            built_headings.push_back(*section.heading);
        auto& into = kind == Kind::problem ? problem_s
                     : kind == Kind::built ? built_s
                     : kind == Kind::result ? result_s
                     : kind == Kind::why   ? why_s
                                           : reuse_s;
        into.insert(into.end(), section.sentences.begin(), section.sentences.end());
    }

    std::optional<std::string> issue_problem;
    if (pr.issue_title && !base::is_blank(*pr.issue_title)) {
        // The title's own dots go because the format below adds one; "Export fails on Windows."
        // would otherwise end in two.
        auto line = strip_trailing_dots(processing::strip_title_prefix(
            base::trim_white_space(*pr.issue_title)));
        std::string summary;
        if (pr.issue_body)
            summary = processing::pr_body_summary(*pr.issue_body, 400);
        issue_problem = summary.empty() ? fmt::format("{}.", line)
                                        : fmt::format("{}. {}", line, summary);
    }

    CardParts parts;
    std::vector<std::string> built_material;
    // The linked issue comes first, then the description's problem sections, then the preamble.
    // When the issue wins, the problem sections are not used.
    if (issue_problem) {
        parts.problem = issue_problem;
        built_material = preamble;
    } else if (!problem_s.empty()) {
        parts.problem = join_within_limit(problem_s, 500);
        built_material = preamble;
    } else {
        // The preamble is not added to the built material here, so its sentences do not appear
        // twice on the card.
        parts.problem = join_within_limit(preamble, 500);
    }
    built_material.insert(built_material.end(), built_s.begin(), built_s.end());

    auto stripped_title = processing::strip_title_prefix(pr.title);
    if (!base::is_blank(stripped_title))
        parts.title = stripped_title;
    else if (pr.issue_title)
        parts.title = *pr.issue_title;

    std::optional<std::string> summary;
    // The list of headings needs at least two of them. Sections "API." and "UI" give "Changes:
    // API; UI." with the dots removed from each heading, and again after clipping, before the
    // final one is added.
    if (built_headings.size() >= 2) {
        std::vector<std::string> headings;
        for (const auto& heading : built_headings)
            headings.push_back(strip_trailing_dots(heading));
        summary = fmt::format(
            "Changes: {}.",
            strip_trailing_dots(base::clip_words(fmt::format("{}", fmt::join(headings, "; ")), 300)));
    }
    auto built_text = join_within_limit(built_material, 700);
    // Summary and sentences are joined when both exist, else the one present is used. With
    // neither, the title becomes the sentence, so built stays empty only when there is no title
    // either.
    if (summary && built_text)
        parts.built = *summary + " " + *built_text;
    else if (summary || built_text)
        parts.built = summary ? summary : built_text;
    else if (!parts.title.empty())
        parts.built = fmt::format("{}.", strip_trailing_dots(parts.title));

    // The merge sentence opens the result, so this part is filled even for an empty description.
    auto merged = merge_sentence(pr);
    auto result_text = join_within_limit(result_s, 300);
    parts.result = result_text ? merged + " " + *result_text : merged;
    parts.asked = what_happened_paragraph(prompts);
    parts.why = join_within_limit(why_s, 500);
    parts.reuse = join_within_limit(reuse_s, 300);
    return parts;
}

stories::CardText pr_card(const ingestion::MergedPr& pr) { return render_card_text(pr_narrative(pr, {})); }

}  // namespace kivo::processing
