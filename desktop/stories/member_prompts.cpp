/*
 * Picks out what a member typed from the JSON lines of an agent's transcript. A line first passes
 * the noise test, then its role and content are looked up, and string content or each text part
 * goes through the same cleaning. Cleaning drops blocks that tools insert, unwraps slash-command
 * arguments and rejects text that opens with a known wrapper. None means that no prompt is left,
 * so callers never get an empty one.
 */
#include "desktop/stories/member_prompts.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strict_json.h"
#include "base/unicode_text.h"

namespace kivo::stories {
namespace {

using nlohmann::json;

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPairedBlocks = {{
    {"<system_instruction>", "</system_instruction>"},
    {"<system-reminder>", "</system-reminder>"},
    {"<environment_context>", "</environment_context>"},
    {"<user_instructions>", "</user_instructions>"},
    {"<recommended_plugins>", "</recommended_plugins>"},
    {"<ide_opened_file>", "</ide_opened_file>"},
    {"<ide_selection>", "</ide_selection>"},
}};

// Tag prefixes stop before the closing bracket, so they also match a tag with attributes, which
// the exact open tags of the paired blocks do not.
constexpr std::array<std::string_view, 15> kWrapperPrefixes = {
    "<local-command",      "<system-reminder", "<system_instruction",       "<task-notification",
    "<bash-input",         "<bash-stdout",     "<bash-stderr",              "<user-prompt-submit-hook",
    "<environment_context", "<recommended_plugins", "<user_instructions", "<user_action",
    "<turn_aborted",       "Caveat:",          "[Request interrupted",
};

// The pointer leads into the given value without a copy, so it is valid only while that value
// lives unchanged.
const std::string* string_member(const json& value, const char* name) {
    const json* found = base::find_member(value, name);
    return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// With tags x, "a<x>b</x>c" becomes "a c": the space keeps the words on both sides apart.
void remove_paired_block(std::string& text, std::string_view open, std::string_view close) {
    // One pass, left to right: each open tag pairs with the first close tag after it and the pair
    // becomes one space. Every byte is looked at a bounded number of times, so a prompt full of
    // tags costs no more than a plain one.
    std::size_t start = text.find(open);
    if (start == std::string::npos) return;
    // This view reads from text itself, so text must stay untouched until the result is complete;
    // assigning it is the last step on both ways out.
    const std::string_view source(text);
    std::string kept;
    std::size_t from = 0;  // the first byte of `source` not yet copied to `kept`
    while (start != std::string::npos) {
        const std::size_t end = source.find(close, start);
        if (end == std::string::npos) {
            // No close tag after this open tag, so none after any later one either: nothing more
            // pairs. An open tag with nothing before it but white space cuts the rest away.
            const std::size_t kept_size = kept.size();
            kept += source.substr(from, start - from);
            // Spaces left by earlier pairs count as white space here. So "<x>a</x><x>b" comes down
            // to one space, while "hi <x>b" has real text in front and is restored in full.
            if (!base::trim_white_space(kept).empty()) {
                kept.resize(kept_size);
                kept += source.substr(from);
            }
            text = std::move(kept);
            return;
        }
        kept += source.substr(from, start - from);
        kept += ' ';
        from = end + close.size();
        start = source.find(open, from);
    }
    kept += source.substr(from);
    text = std::move(kept);
}

bool is_transcript_noise(const json& line) {
    if (const std::string* type = string_member(line, "type"); type && (*type == "summary" || *type == "api-request-blob"))
        return true;
    // A flag counts only as the boolean true; a missing flag, false or the string "true" doesn't
    // mark the line as noise.
    for (const char* flag : {"isSidechain", "isMeta", "isCompactSummary", "isVisibleInTranscriptOnly"}) {
        const json* value = base::find_member(line, flag);
        if (value != nullptr && value->is_boolean() && value->get<bool>()) return true;
    }
    return false;
}

std::optional<std::string> member_prompt_text(const json& line) {
    if (is_transcript_noise(line)) return std::nullopt;
    // The fields may lie in message, in payload or on the line itself, tried in that order. The
    // first holder found is kept even if it has no role or content, since each of those has its
    // own fallback to the line.
    const json* holder = base::find_member(line, "message");
    if (holder == nullptr) holder = base::find_member(line, "payload");
    if (holder == nullptr) holder = &line;
    const std::string* role = string_member(*holder, "role");
    // The inner role decides when there is one: a message by "assistant" is refused even on a line
    // of type "user". Only without a role in either place does the type stand in for it.
    if (role == nullptr) role = string_member(line, "role");
    if (role == nullptr) role = string_member(line, "type");
    if (role == nullptr || (*role != "user" && *role != "human")) return std::nullopt;
    const json* content = base::find_member(*holder, "content");
    if (content == nullptr) content = base::find_member(line, "content");
    if (content == nullptr) return std::nullopt;
    return prompt_text_of_content(*content);
}

// Each part is cleaned by itself, so a part holding nothing but a system reminder drops out
// without taking the typed parts with it. Parts of other types, such as images, are skipped, and
// the order is kept.
std::vector<std::string> content_text(const json& parts) {
    std::vector<std::string> texts;
    if (!parts.is_array()) return texts;
    for (const json& part : parts) {
        const std::string* type = string_member(part, "type");
        if (type == nullptr || (*type != "text" && *type != "input_text")) continue;
        const std::string* text = string_member(part, "text");
        if (text == nullptr) continue;
        if (auto cleaned = clean_member_prompt(*text)) texts.push_back(std::move(*cleaned));
    }
    return texts;
}

std::optional<std::string> prompt_text_of_content(const json& content) {
    if (content.is_string()) return clean_member_prompt(content.get_ref<const std::string&>());
    if (!content.is_array()) return std::nullopt;
    const std::vector<std::string> texts = content_text(content);
    // An array whose parts were all dropped gives none, which also makes the front() call below
    // valid.
    if (texts.empty()) return std::nullopt;
    std::string joined = texts.front();
    for (std::size_t i = 1; i < texts.size(); ++i) {
        joined += ' ';
        joined += texts[i];
    }
    return joined;
}

std::optional<std::string> clean_member_prompt(std::string_view text) {
    std::string working(base::trim_white_space(text));
    // Every removed block leaves a space, so the text is trimmed again afterwards; a prompt made
    // up of such blocks alone ends empty and gives none.
    for (const auto& [open, close] : kPairedBlocks) remove_paired_block(working, open, close);
    const std::string_view cleaned = base::trim_white_space(working);
    if (cleaned.empty()) return std::nullopt;
    // A slash command is worth only its arguments:
    // "<command-name>/x</command-name><command-args>fix it</command-args>" gives "fix it". Without
    // arguments, or with an unclosed or blank argument tag, nothing was typed that could be kept.
    if (cleaned.starts_with("<command-")) {
        const std::size_t open = cleaned.find("<command-args>");
        if (open == std::string_view::npos) return std::nullopt;
        const std::size_t args = open + std::string_view("<command-args>").size();
        const std::size_t close = cleaned.find("</command-args>", args);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view inner = base::trim_white_space(cleaned.substr(args, close - args));
        if (inner.empty()) return std::nullopt;
        return std::string(inner);
    }
    // Only the start is tested, so a prompt that mentions one of these further on is kept whole.
    for (const std::string_view prefix : kWrapperPrefixes)
        if (cleaned.starts_with(prefix)) return std::nullopt;
    return std::string(cleaned);
}

}  // namespace kivo::stories
