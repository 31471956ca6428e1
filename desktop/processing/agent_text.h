#pragma once
// Small text helpers the agent jobs share: redaction of what goes into a prompt and trimmed reading
// of an answer's members.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/unicode_text.h"
#include "desktop/processing/redact.h"
#include "base/record_text.h"

namespace kivo::processing {

// Every text handed to an agent: the store's context, no project folder, only blocking marks.
inline std::string redact_for_agent(std::string_view text,
                                    const work_notes::RedactionContext& context) {
    return work_notes::redact_text(text, context, std::nullopt, false).text;
}

inline std::string trim_text(std::string_view text) {
    return std::string(base::trim_white_space(text));
}

// The trimmed text under `key` of an answer object; empty when it is missing or not text.
inline std::string trimmed_member(const nlohmann::json& answer, std::string_view key) {
    if (!answer.is_object())
        return {};
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string())
        return {};
    return trim_text(it->get_ref<const std::string&>());
}

}  // namespace kivo::processing
