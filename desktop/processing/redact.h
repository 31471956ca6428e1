#pragma once
// The one scrubber for every Story-sources text that may leave the machine.
//
// `redact_text` normalises a text (normalise.h), keeps the marks already in it, and replaces, in
// this order, secrets, random-looking tokens, links, home paths, code paths, home-folder tokens
// and the workspace's own words. What one pass replaced is never looked at again. It never fails,
// keeps no state and may be called from any number of threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/processing/word_list_index.h"

namespace kivo::work_notes {

// The four marks a scrubbed text may carry; all are recognised when a text is redacted again.
inline constexpr std::string_view kRedactedMark = "\u2039redacted\u203a";  // ‹redacted›
inline constexpr std::string_view kClientMark = "[client]";
inline constexpr std::string_view kLinkMark = "[link]";
inline constexpr std::string_view kPathMark = "[path]";

enum class HitKind {
    private_key,
    url_credentials,
    jwt,
    provider_token,
    long_hex,
    email,
    high_entropy,
    link,
    home_path,
    code_path,
    glossary_replace,
    glossary_block,
};
// The kind's name as stored and sent: "private_key", "glossary_block", ...
std::string_view hit_kind_name(HitKind kind);

// A marked range of a text: UTF-16 code units, end exclusive (what the front end highlights).
struct Span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const Span&) const = default;
};

// The loaded workspace word list with the member's home folder; built by
// `redaction_context_from_terms` (terms.h) and only read here.
struct RedactionContext {
    std::string salt;
    // The member's home folder without trailing separators, or none.
    std::optional<std::string> home;
    // SHA-256 of "salt:phrase" -> replacement text, or none to block.
    WordListIndex index;
    std::uint32_t max_ngram = 1;  // 1 to 4
    bool keep_code_paths = false;
};

struct RedactionResult {
    std::string text;
    std::vector<Span> spans;                      // one per marked piece, in text order
    std::map<std::string, std::uint32_t> counts;  // hit kind name -> replaced pieces
};

// `project_root` only matters when the context keeps code paths. With `mark_all` off only
// blocking hits (word-list blocks and "[client]" marks already in the text) are marked.
RedactionResult redact_text(std::string_view text, const RedactionContext& context,
                            std::optional<std::string_view> project_root, bool mark_all);

}  // namespace kivo::work_notes
