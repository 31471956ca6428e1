#pragma once
// The claims of a drafted story: statements the member checks before the story goes out. A claim
// is kept only in its redacted form and only when that text stands, character for character, in
// the redacted, clipped body, so a claim can never carry anything the body does not.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/processing/redact.h"

namespace kivo::work_notes {

inline constexpr std::size_t kMaxStoryClaims = 6;

// One item of the reply's "claims" array: the trimmed, redacted text when it is a non-empty
// string found in `body`, else nothing.
std::optional<std::string> filter_story_claim(const nlohmann::json& item,
                                              const RedactionContext& context,
                                              std::string_view body);

// The reply's "claims" member: at most the first six items that pass, in order; items after the
// sixth kept claim are never looked at. Anything but an array gives no claims.
std::vector<std::string> filter_story_claims(const nlohmann::json& claims,
                                             const RedactionContext& context,
                                             std::string_view body);

}  // namespace kivo::work_notes
