#pragma once
// Turning a pull request's description, written for reviewers, into headed sections of plain
// sentences: template comments, code blocks, check lists, test plans, screenshots, links, bold
// labels, list markers and references to other pull requests go. Pure text processing that no
// input can make fail; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::processing {

struct BodySection {
    std::optional<std::string> heading;
    std::vector<std::string> sentences;
    bool operator==(const BodySection&) const = default;
};

// Always starts with one section without a heading (the sentences before the first kept heading).
std::vector<BodySection> clean_pr_body(std::string_view body);
// The body's kept sentences joined while they fit in `max` characters (the first one clipped when
// it alone is too long).
std::string pr_body_summary(std::string_view body, std::size_t max);
// "feat(ui)!: add x" -> "Add x"; the text itself when nothing would be left.
std::string strip_title_prefix(std::string_view title);
// "Fix the reader..." -> "Fix the reader": a title without the dots at its end, before a card ends
// its sentence itself.
std::string strip_trailing_dots(std::string text);
// The heading names reviewer process: testing, verification, review, check lists, screenshots.
bool is_process_heading(std::string_view heading);
std::vector<std::string> split_sentences(std::string_view text);

}  // namespace kivo::processing
