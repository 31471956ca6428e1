#pragma once
// The workspace word list as the service sends it (salted hashes only) and the redaction context
// built from it. Nothing of the list is ever written to disk.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/processing/redact.h"

namespace kivo::work_notes {

struct TermEntry {
    std::string hash;    // hex SHA-256 of "salt:phrase"
    std::string action;  // "replace", anything else blocks
    std::optional<std::string> replacement;
};

struct TermsResponse {
    std::string version;  // only "v1" is understood
    std::string salt;
    std::uint64_t max_ngram = 0;
    std::vector<TermEntry> terms;
    bool keep_code_paths = false;
};

inline constexpr std::string_view kTermsVersionRefusal =
    "This version of kivo can't read your workspace's word list. Update the app.";

// Reads the record from its JSON text. All five fields are required, other keys are ignored, and
// a key given twice in the record or in an entry is refused. The error is the argument reader's
// reason ("missing field `salt`", "duplicate field `hash`", "invalid type: string \"1\",
// expected u64"), which the command surface prefixes with the argument and command names.
std::expected<TermsResponse, std::string> read_terms_response(std::string_view json);
// The same from a parsed value, for an argument reader that hands over JSON values. A parsed
// value can no longer show a repeated key: the parser that made it must have refused those.
std::expected<TermsResponse, std::string> read_terms_value(const nlohmann::json& value);

// Builds the context: refuses any version other than "v1" with `kTermsVersionRefusal`; clamps
// `max_ngram` to 1..4; indexes the entries by their raw digest (a hash that is not 64 hex digits
// can match nothing and is left out), where a block is never undone and the last replacement wins.
// `home` is the member's home folder text (or none).
std::expected<RedactionContext, std::string> redaction_context_from_terms(
    const TermsResponse& terms, std::optional<std::string> home);

// Both steps: what `story_sources_set_terms` does with its `terms` argument before it looks at the
// account.
std::expected<RedactionContext, std::string> story_sources_terms_context(
    std::string_view terms_json, std::optional<std::string> home);

}  // namespace kivo::work_notes
