/*
 * Puts a Markdown command file into an agent's folder and keeps its text current, without
 * overwriting a file that lacks the marker. Adding turns the agent's name into a path, classifies
 * what stands there, then refuses, hands over to the refresh or publishes a new file. Both ways of
 * writing fill a temporary sibling first and only then give it the final name. The marker in the
 * body ties them together, as it is how a later call recognises the file.
 */
#include "desktop/stories/agents/slash_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/durable_file.h"
#include "base/io_error.h"
#include "desktop/stories/agents/config_rewrite.h"
#include "desktop/stories/story_prompt.h"
#include "desktop/stories/agents/story_sidecar_paths.h"

namespace kivo::stories {
namespace {

// For story-seed.md this gives story-seed.md.tmp in the same folder. Staying in that folder
// matters, because neither a rename nor a hard link can cross file systems.
base::Path temporary_path(const base::Path& path) {
    base::Path temporary = path;
    temporary.replace_extension("md.tmp");
    return temporary;
}

}  // namespace

std::string_view command_file_state_text(CommandFileState state) {
    switch (state) {
        case CommandFileState::Added:
            return "added";
        case CommandFileState::Theirs:
            return "theirs";
        case CommandFileState::Missing:
            return "missing";
    }
    return "missing";
}

base::Path story_seed_command_path(CodingAgent agent, const base::Path& home, const base::Path& codex_dir) {
    if (agent == CodingAgent::ClaudeCode)
        return home / ".claude" / "commands" / "story-seed.md";
    return codex_dir / "prompts" / "story-seed.md";
}

CommandFileState command_file_state(const base::Path& path) {
    if (auto text = read_agent_file(path))
        return text->find(kCommandMarker) != std::string::npos ? CommandFileState::Added
                                                               : CommandFileState::Theirs;
    // Reached when the read gave no text. stat follows links, so a link whose target is gone
    // counts as Missing, as does a path that stat cannot reach.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? CommandFileState::Theirs : CommandFileState::Missing;
}

std::string story_seed_command_body() {
    std::string body = "---\ndescription: Save this session's work as a story seed for Kivo\n---\n";
    // Without the marker the file would count as Theirs on the next call and could no longer be
    // refreshed. Changing the marker's text does the same to files already written.
    body += kCommandMarker;
    body += "\n";
    body += STORY_SEED_ASK_PROMPT;
    body += "\n\nPass `via`: \"ask\".\n";
    return body;
}

std::expected<void, std::string> refresh_story_seed_command(const base::Path& path) {
    // A link (into a dotfiles folder, say) stays a link: its target is the file refreshed.
    base::Path target = path;
    std::error_code ec;
    // symlink_status looks at the link itself, while canonical follows the whole chain and fails
    // when the target does not exist.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        target = std::filesystem::canonical(path, ec);
        if (ec)
            return std::unexpected(std::string(kTheirCommand));
    }
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(std::string(kTheirCommand));
    // The marker is checked again on the resolved target, since callers can come here without
    // going through command_file_state.
    auto text = read_agent_file(target);
    if (!text || text->find(kCommandMarker) == std::string::npos)
        return std::unexpected(std::string(kTheirCommand));
    const std::string body = story_seed_command_body();
    // An up-to-date file is not rewritten, so its modification time stays.
    if (*text == body)
        return {};
    // The new body goes to a sibling that then replaces the file in one move, so a failure half
    // way never leaves a cut-short file behind.
    const base::Path temporary = temporary_path(target);
    // The mask drops the file type and keeps the permission bits: a mode of 0100600 gives 0600, so
    // a private file stays private.
    if (auto written = write_fresh_file(temporary, body, info.st_mode & 07777); !written) {
        ::unlink(temporary.c_str());
        return written;
    }
    if (auto renamed = base::rename_durably(temporary, target); !renamed) {
        ::unlink(temporary.c_str());
        return std::unexpected(renamed.error().message);
    }
    return {};
}

std::expected<void, std::string> add_story_seed_command(std::string_view agent) {
    CodingAgent which;
    if (agent == "claude")
        which = CodingAgent::ClaudeCode;
    else if (agent == "codex")
        which = CodingAgent::Codex;
    else
        return std::unexpected(std::string(kUnknownAgent));
    const auto home = base::home_dir();
    if (!home)
        return std::unexpected(std::string(kNoHomeFolder));
    const base::Path path = story_seed_command_path(which, *home, codex_config_dir(*home));

    switch (command_file_state(path)) {
        case CommandFileState::Theirs:
            return std::unexpected(std::string(kTheirCommand));
        case CommandFileState::Added:
            return refresh_story_seed_command(path);
        case CommandFileState::Missing:
            break;
    }

    const base::Path folder = path.parent_path();
    if (folder.empty())
        return std::unexpected(std::string(kNoCommandFolder));
    if (auto made = base::create_dir_all(folder); !made)
        return std::unexpected(made.error().message);
    const base::Path temporary = temporary_path(path);
    // Clears a temporary left by an interrupted run. ENOENT is the usual case and no error.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(base::errno_message(errno));

    // Published with a hard link, which fails rather than replace a file that appeared at the path
    // since its state was read.
    auto written = write_fresh_file(temporary, story_seed_command_body(), 0644);
    // errno is saved at once because the unlink below can overwrite it. That unlink removes only
    // the temporary name; after a successful link the content lives on under the final path.
    int link_error = 0;
    if (written && ::link(temporary.c_str(), path.c_str()) != 0)
        link_error = errno;
    ::unlink(temporary.c_str());
    if (!written)
        return written;
    // Something took the path after the state was read. A file with the marker is refreshed like
    // an existing one; anything else, a dangling link included, is left alone.
    if (link_error == EEXIST) {
        if (command_file_state(path) == CommandFileState::Added)
            return refresh_story_seed_command(path);
        return std::unexpected(std::string(kTheirCommand));
    }
    if (link_error != 0)
        return std::unexpected(base::errno_message(link_error));
    return {};
}

}  // namespace kivo::stories
