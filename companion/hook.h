#pragma once
// The Stop-hook decision: for one stop of a Claude Code session, let the agent stop quietly or hold
// it back once with a request to save a story seed. It asks only when the session had real member
// input, the work sits on a work branch with an open or merged pull request by the member, and
// neither the branch nor the pull request was asked about, skipped or saved already.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "companion/context.h"

namespace kivo::companion {

struct HookOutcome {
    bool block = false;
    std::string reason;  // the silent reason word, or the block's reason text
    static HookOutcome silent(std::string_view word) { return {false, std::string(word)}; }
};

inline constexpr std::size_t kTranscriptReadLimit = 16'777'216;
inline constexpr std::size_t kTranscriptLineLimit = 4'194'304;
inline constexpr std::size_t kMemberLineWindow = 1'024;

HookOutcome decide_stop_hook(std::string_view input, const HookContext& context);

// The decision object for a block ({"decision":"block","reason":...}); none when silent.
std::optional<std::string> hook_output(const HookOutcome& outcome);

// The log message for an outcome: "[stories] hook decision=...".
std::string hook_log_message(const HookOutcome& outcome);

// The number of member prompts in a transcript, counting no further than 3; unexpected when the
// file cannot be read.
std::expected<int, std::monostate> read_transcript(const base::Path& path);

// Whether the first bytes of a transcript line show a "type" or "role" of "user" or "human".
bool looks_like_member_line(std::string_view first_bytes);

// Whether the account's notes.json lists the key in "seen" or in "skipped_keys".
bool is_skipped_key(const base::Path& work_notes_folder, std::string_view story_key);

// Whether a seed waiting in the account's queue carries the key.
bool key_already_done(const base::Path& data_folder, const OwnerIds& ids, std::string_view story_key);

}  // namespace kivo::companion
