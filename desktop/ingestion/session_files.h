#pragma once
// Finding coding-agent session files: a bounded walk for ".jsonl" transcripts under a root folder
// (levels 0 to 4, at most 49,999 entries examined, links never followed, the agents' own
// "subagents", "tool-results" and "memory" folders passed over), and the newest-first selections
// that the refresh, the session import and the AI-fluency scan make from it. Also the small readers
// of a transcript line those callers share. Reads only; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kivo::ingestion {

inline constexpr unsigned kWalkMaxLevel = 4;
inline constexpr unsigned kWalkEntryLimit = 49'999;

// A session file, its last-write time in Unix seconds and its size in bytes, as the listing saw
// them.
struct SessionFileEntry {
    std::int64_t modified = 0;
    std::filesystem::path path;
    std::uint64_t size = 0;
};

struct SessionFileList {
    std::vector<SessionFileEntry> files;
    bool walk_truncated = false;
};

// The recursive walk; start it with level 0 and counter 0. `counter` counts every entry examined.
void walk_session_files(const std::filesystem::path& folder, unsigned level, unsigned& counter,
                        std::vector<SessionFileEntry>& out);

// Newest first (walk order among equal times), at most `cap`; with `newer_only`, only files
// written at or after `since` (Unix seconds).
std::vector<SessionFileEntry> walk_recent_files(const std::filesystem::path& root, bool newer_only,
                                                std::int64_t since, std::size_t cap);

// Files written within [from, to], newest first, at most `cap`; truncated when the walk hit its
// entry limit or more files qualified than `cap`.
SessionFileList session_files_in_window(const std::filesystem::path& root, std::int64_t from,
                                        std::int64_t to, std::size_t cap);

// Whether a listed file may hold a session: a line in its first 64 KiB opens a JSON object (after
// spaces and tabs, and a UTF-8 byte-order mark at the start), as every line of a transcript does,
// so a transcript whose first line was damaged still counts. An empty file, one of blank lines, and
// one whose bytes are not JSON Lines text (another encoding, binary junk) hold none, and neither
// does one that cannot be opened. Reads at most the first 64 KiB, and of a real transcript usually
// only its first block.
bool may_hold_session(const SessionFileEntry& file);

// The first `limit` bytes of a session file, cut back to its last whole line when reading failed
// part way; none when it cannot be opened. The file may have been swapped for a FIFO or a link
// since it was listed: it is opened without following a link and without waiting, and refused
// unless it is a regular file.
std::optional<std::string> read_session_head(const std::filesystem::path& path, std::size_t limit);

// A message content as text: a string unchanged, or the "text" of the "text", "input_text" and
// "output_text" parts of a list joined by one space; none otherwise.
std::optional<std::string> message_text(const nlohmann::json& content);

// The file path named by the first "tool_use" part of a content list ("file_path", else "path",
// else "notebook_path" of its input).
std::optional<std::string> tool_use_path(const nlohmann::json& content);

// A Codex session started by another program (a non-interactive run or a sub-agent).
bool is_delegated_codex_session(const nlohmann::json& line);

}  // namespace kivo::ingestion
