#include "companion/transcript_json.h"

#include "base/strict_json.h"

namespace kivo::companion {

std::optional<nlohmann::json> parse_transcript_json(std::string_view text) {
    // A repeated member keeps the last value, as the agents' own readers do.
    return base::parse_strict_json(text, {.refuse_duplicate_members = false, .max_depth = kTranscriptJsonDepth});
}

}  // namespace kivo::companion
