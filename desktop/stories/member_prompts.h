#pragma once
// Which lines of a coding agent's transcript are the member's own prompts, and what the member
// actually typed in each: wrappers, system blocks, tool traffic and interruption notices are not.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kivo::stories {

// True for a transcript line that is never a member prompt (summaries, side chains, meta lines).
bool is_transcript_noise(const nlohmann::json& line);

// The cleaned prompt of one transcript line, or none.
std::optional<std::string> member_prompt_text(const nlohmann::json& line);

// The cleaned text of a message content: a string, or an array of parts joined by one space.
std::optional<std::string> prompt_text_of_content(const nlohmann::json& content);

// The cleaned texts of the "text"/"input_text" parts of a content array, in order.
std::vector<std::string> content_text(const nlohmann::json& parts);

// Removes every `open` ... `close` block of `text`, each open tag paired with the first close tag
// after it, each block replaced by one space. An open tag that no close tag follows stays, unless
// only white space stands before it: then it and everything after it go. Linear in the text.
void remove_paired_block(std::string& text, std::string_view open, std::string_view close);

// The member's own words in one prompt text, or none.
std::optional<std::string> clean_member_prompt(std::string_view text);

}  // namespace kivo::stories
