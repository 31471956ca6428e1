#pragma once
// Links and file-system paths: the patterns, range finders and tests of the link, home-path,
// code-path and home-token passes of `redact_text`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/processing/redact.h"
#include "desktop/processing/redact_regex.h"

namespace kivo::work_notes {

// The eight patterns, compiled together on first use and shared read-only.
struct LinkPathPatterns {
    UnicodeRegex link;           // scheme URLs and www. hosts
    UnicodeRegex domain_link;    // host with a known top-level domain, a slash and a path
    UnicodeRegex domain_token;   // the same as a whole token, without query characters
    UnicodeRegex home_path;      // ~ paths, /Users and /home paths, drive-letter profile paths
    UnicodeRegex path_token;     // a run without white space, quotes or brackets
    UnicodeRegex home_hint;      // any sign of a home or temporary folder inside a token
    UnicodeRegex absolute_path;  // a slash path of two or more segments
    UnicodeRegex relative_path;  // a relative file path or one of three or more segments
};
const LinkPathPatterns& link_path_patterns();

// The pattern texts as written, before translation (for the test oracle).
std::vector<NamedPattern> link_path_pattern_texts();

bool starts_at_boundary(std::string_view text, std::size_t pos);
std::size_t extend_to_closing_quote(std::string_view text, std::size_t start, std::size_t end);
bool contains_at_path_boundary(std::string_view haystack, std::string_view needle);
bool mentions_home(std::string_view text, const RedactionContext& context);
bool looks_like_home_path(std::string_view token, const RedactionContext& context);

std::vector<ByteRange> find_link_spans(std::string_view text);
std::vector<ByteRange> find_domain_link_spans(std::string_view text);
std::vector<ByteRange> find_home_path_spans(std::string_view text);
// The next place at or after `from` where a home path may start or, for a drive path, have its
// ":" and separator (at most three bytes after its start); npos when there is none.
std::size_t next_home_path_place(std::string_view text, std::size_t from);
std::vector<ByteRange> find_absolute_path_spans(std::string_view text);
std::vector<ByteRange> find_relative_path_spans(std::string_view text);
// The matches of PATH_TOKEN_PATTERN (computed directly; the test checks it against the pattern).
std::vector<ByteRange> path_token_spans(std::string_view text);
std::vector<ByteRange> find_home_token_spans(std::string_view text,
                                             const RedactionContext& context);
// The same pass for the many pieces of one text: what it needs of the home is worked out once.
class HomeTokenFinder {
  public:
    explicit HomeTokenFinder(const RedactionContext& context);
    std::vector<ByteRange> operator()(std::string_view text) const;

  private:
    const RedactionContext& context_;
    bool home_has_slash_;
    std::string lower_home_;   // lower-cased, without trailing "/"
    std::string dashed_home_;  // the same with "-" for "/"
};

// The replacement of one home-path range: "[path]" or, when the context keeps code paths and the
// path lies inside the project, the project-relative path; either way followed by the range's
// trailing run of , . : ; characters.
std::string home_path_replacement(std::string_view range_text, const RedactionContext& context,
                                  std::optional<std::string_view> project_root);

}  // namespace kivo::work_notes
