/*
 * Each claim is trimmed, then redacted, then searched for in the body, and the array loop collects
 * the redacted forms that pass, never the raw ones.
 */
#include "desktop/processing/story_claims.h"

#include "desktop/processing/redact_unicode.h"

namespace kivo::work_notes {

std::optional<std::string> filter_story_claim(const nlohmann::json& item,
                                              const RedactionContext& context,
                                              std::string_view body) {
    if (!item.is_string())
        return std::nullopt;
    const std::string& raw = item.get_ref<const std::string&>();
    // The hit summary and the marked spans play no part in the decision.
    RedactionResult redacted =
        redact_text(trim_white_space(raw), context, std::nullopt, /*mark_all=*/false);
    // Searching for an empty string succeeds at position 0, so without the first check an item of
    // white space would be kept as an empty claim.
    if (redacted.text.empty() || body.find(redacted.text) == std::string_view::npos)
        return std::nullopt;
    return std::move(redacted.text);
}

std::vector<std::string> filter_story_claims(const nlohmann::json& claims,
                                             const RedactionContext& context,
                                             std::string_view body) {
    std::vector<std::string> kept;
    if (!claims.is_array())
        return kept;
    for (const nlohmann::json& item : claims) {
        // Tested on what was kept, not on what was read: rejected items use up no place, repeated
        // ones use one each.
        if (kept.size() == kMaxStoryClaims)
            break;
        if (auto claim = filter_story_claim(item, context, body))
            kept.push_back(std::move(*claim));
    }
    return kept;
}

}  // namespace kivo::work_notes
