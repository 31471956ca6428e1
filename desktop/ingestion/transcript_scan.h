#pragma once
// What one coding-agent transcript (a Claude Code or Codex JSON Lines file) condenses to: which
// tool, a key naming this version of the file, the working folder, the branches, the first and
// last timestamps, how many prompts the member typed, the member's substantial asks, a working
// title, the agent's last reply and the kinds of files it touched.
//
// Transcripts can be hundreds of megabytes: only the first and the last 256 KiB are parsed; in
// between, prompts are only counted, with a byte-level prefilter so that most lines are never
// parsed. The scan writes nothing and may run on any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kivo::ingestion {

inline constexpr std::string_view kClaudeCodeLabel = "Claude Code";
inline constexpr std::string_view kCodexLabel = "Codex";

struct SessionAsk {
    std::optional<std::string> branch;  // the branch added last when the prompt was read
    std::string text;                   // the cleaned prompt, clipped to 300 characters
    bool operator==(const SessionAsk&) const = default;
};

struct SessionScan {
    std::string tool;
    std::string key;
    std::vector<std::string> branches;  // distinct, trimmed, in order of first appearance
    std::vector<SessionAsk> asks;       // prompts of six or more words, at most six per branch
    std::optional<std::string> title;
    std::optional<std::string> last_reply;
    std::optional<std::string> first_ts;  // as the transcript wrote them
    std::optional<std::string> last_ts;
    std::optional<std::string> cwd;
    // The session's repository as "host/owner/name"; the caller fills it in from `cwd`.
    std::optional<std::string> repo;
    std::map<std::string, std::uint32_t> file_kinds;  // lower-case extension -> count
    std::uint32_t prompts = 0;
    bool headless = false;  // a non-interactive Codex run
};

// A scan with the subjects of the member's commits in the session's window.
struct ScannedSession {
    SessionScan scan;
    std::vector<std::string> commits;
};

inline constexpr std::size_t kScanEdgeBytes = 256 * 1024;

// "s-" + 16 hex digits of SHA-256 of the path + "-" + the size. The part before the last "-" is
// the session's stable id.
std::string session_key(std::string_view path, std::uint64_t size);
// "w-" + 16 hex digits of SHA-256 of first + "|" + second.
std::string pair_key(std::string_view first, std::string_view second);
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// None when the file cannot be opened or read, or is empty.
std::optional<SessionScan> scan_session_transcript(const std::string& path, std::string_view tool);

// The trimmed, non-empty lines of a chunk. `drop_first`: the chunk starts inside a line. Without
// `is_last`, a final piece without a line feed is an incomplete line and dropped.
std::vector<std::string> transcript_lines(std::string_view chunk, bool drop_first, bool is_last);

struct MiddleCount {
    std::uint32_t prompts = 0;
    std::uint64_t consumed = 0;
};
// Counts the member's prompts in the byte range [start, end) of an open file (at most 256 MiB of
// it, lines kept up to 16 MiB).
MiddleCount count_middle_prompts(int fd, std::uint64_t start, std::uint64_t end);
// The prefilter of the middle count over a line's first bytes: mentions a member role and is
// neither a tool result nor a request blob.
bool may_be_member_line(std::string_view head);

// Cuts "[Image ...]" markers out and folds white space.
std::string strip_image_markers(std::string_view text);
// Non-white-space runs joined by single blanks.
std::string collapse_white_space(std::string_view text);
// `label` followed by the collapsed text; none when the text is absent or blank.
std::optional<std::string> collapse_spaces_format(std::string_view label,
                                                  const std::optional<std::string>& text);

bool is_headless_session(const nlohmann::json& line);
std::optional<std::string> first_tool_file_path(const nlohmann::json& content);
std::vector<std::string> reply_block_texts(const nlohmann::json& content);
std::optional<std::string> assistant_text_of_content(const nlohmann::json& content);

}  // namespace kivo::ingestion
