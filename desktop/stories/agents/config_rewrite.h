#pragma once
// The one way the desktop program reads and replaces a file that belongs to a coding agent
// (Claude Code's settings.json, the Claude app's configuration, Codex's AGENTS.md). The file may be
// open in the member's editor, a link into a dotfiles folder, huge, or not a file at all, so:
// reads are capped, a link is followed and its target rewritten (the link stays a link), the old
// content is kept as "<name>.kivo-backup", the new content goes to the sibling ".<name>.kivo-tmp",
// and it is moved into place only when the file still holds what the edit started from.
// No lock guards these files: a concurrent change is caught by comparing content.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace kivo::stories {

// Files larger than this are never read or changed.
inline constexpr std::uint64_t kAgentFileLimit = 67'108'864;

inline constexpr std::string_view kLinkToNothing =
    "That settings file is a link to something that isn't there.";
inline constexpr std::string_view kNotChangeable = "That settings file isn't one Kivo can change.";
inline constexpr std::string_view kCannotRead = "Kivo couldn't read that settings file.";
inline constexpr std::string_view kNoFolder = "No folder for that settings file.";
inline constexpr std::string_view kNoFileName = "No file name.";
inline constexpr std::string_view kChangedMeanwhile =
    "That settings file changed while Kivo was updating it. Try again.";

// The content of a regular file (links followed) of at most kAgentFileLimit bytes that is valid
// UTF-8 (a byte-order mark stays part of the text); none for anything else.
std::optional<std::string> read_agent_file(const base::Path& path);

// Turns the current text into the new one, or refuses with a member-facing sentence.
using AgentFileEdit = std::function<std::expected<std::string, std::string>(const std::string&)>;

// Runs `edit` on the file's text and replaces the file with the result. A missing file starts from
// `default_text`, or, without one, means there is nothing to do. An edit that changes nothing
// writes nothing. Every failure is a sentence for the member; the file is replaced whole or not at
// all.
std::expected<void, std::string> rewrite_agent_file(const base::Path& target,
                                                    std::optional<std::string_view> default_text,
                                                    const AgentFileEdit& edit);

// Deletes whatever stands at `path` (never following a link), creates the file anew (0600, or
// `mode` when given), writes `bytes` and flushes them to disk. Errors carry the system's text.
std::expected<void, std::string> write_fresh_file(const base::Path& path, std::string_view bytes,
                                                  std::optional<mode_t> mode);

}  // namespace kivo::stories
