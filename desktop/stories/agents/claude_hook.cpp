/*
 * Recognizes the companion's entries among Claude Code's Stop hooks and takes them out of the
 * settings text. strip_stop_hooks parses the text, makes one edit and parses again until none of
 * our entries is left. remove_stop_hook_at combines that with the install record, which tells
 * whether the tool permission goes too and is deleted last. Turning the hook on ends in an error
 * on each path. The remaining functions collect entries or command texts from parsed JSON and skip
 * parts of an unexpected shape.
 */
#include "desktop/stories/agents/claude_hook.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/io_error.h"
#include "desktop/stories/agents/config_rewrite.h"
#include "desktop/stories/agents/json_edit.h"
#include "desktop/stories/agents/story_sidecar_paths.h"

namespace kivo::stories {
namespace {

using nlohmann::json;

constexpr std::string_view kSettingsName = "Claude Code settings";
// A removal never needs more edits than this; a file that does is refused untouched.
constexpr int kMaxStripPasses = 64;

// One entry of ours is enough, even among the member's own. A true result also guarantees that the
// group is an object with a "hooks" array, which strip_stop_hooks relies on when it indexes
// group["hooks"].
bool group_has_ours(const json& group) {
    if (!group.is_object())
        return false;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array())
        return false;
    for (const json& entry : *hooks)
        if (is_our_hook(entry))
            return true;
    return false;
}

}  // namespace

std::expected<json, std::string> stop_hook_entry() {
    return std::unexpected(std::string(kStopHookUnavailable));
}

bool is_our_hook(const json& entry) {
    if (!entry.is_object())
        return false;
    auto command = entry.find("command");
    if (command == entry.end() || !command->is_string())
        return false;
    const std::string& text = command->get_ref<const std::string&>();
    // Both forms are searched as case-sensitive substrings, so the companion's folder doesn't
    // matter and an entry left by an installation elsewhere still matches. In the quoted form the
    // closing quote falls between the file name and the arguments.
    const std::string quoted = std::string(kCompanionFileName) + "\" hook stop";
    const std::string bare = std::string(kCompanionFileName) + " hook stop";
    return text.find(quoted) != std::string::npos || text.find(bare) != std::string::npos;
}

std::vector<json> our_stop_hooks(const json& settings) {
    std::vector<json> found;
    if (!settings.is_object())
        return found;
    auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object())
        return found;
    auto stop = hooks->find("Stop");
    if (stop == hooks->end() || !stop->is_array())
        return found;
    // Groups and entries of another shape are skipped, so one odd element doesn't hide ours
    // further on. Matches are copied and stay valid after settings is gone.
    for (const json& group : *stop) {
        if (!group.is_object())
            continue;
        auto entries = group.find("hooks");
        if (entries == group.end() || !entries->is_array())
            continue;
        for (const json& entry : *entries)
            if (is_our_hook(entry))
                found.push_back(entry);
    }
    return found;
}

std::expected<std::string, std::string> strip_stop_hooks(std::string_view text) {
    std::string current(text);
    for (int passes = 0;; ++passes) {
        // The limit is tested before the text is looked at again. 63 edits followed by a look that
        // finds nothing succeed; a 64th edit leads to the refusal here.
        if (passes == kMaxStripPasses)
            return std::unexpected(edit_failure_text(EditFailure::Unsafe, kSettingsName));
        // Each pass parses afresh because the previous edit changed the text. The stop pointer and
        // the group reference below point into this document, so neither may outlive the pass.
        auto document = read_json_document(current);
        if (!document)
            return std::unexpected(edit_failure_text(EditFailure::Shape, kSettingsName));
        const json* stop = nullptr;
        if (document->is_object()) {
            auto hooks = document->find("hooks");
            if (hooks != document->end() && hooks->is_object()) {
                auto found = hooks->find("Stop");
                if (found != hooks->end())
                    stop = &*found;
            }
        }
        // With no usable Stop array the text is returned as it stands, so a file without our hooks
        // keeps its exact bytes.
        if (stop == nullptr || !stop->is_array() || stop->empty())
            return current;

        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < stop->size(); ++i) {
            if (group_has_ours((*stop)[i])) {
                index = i;
                break;
            }
        }
        if (!index)
            return current;

        // The whole group goes only when all its entries are ours and it has no members besides
        // "matcher" and "hooks". Otherwise just our entries are removed from its inner array,
        // which keeps a member's own entry or an extra member such as "note".
        const json& group = (*stop)[*index];
        bool all_ours = true;
        for (const json& entry : group["hooks"])
            all_ours = all_ours && is_our_hook(entry);
        bool plain_group = true;
        for (const auto& [name, value] : group.items())
            plain_group = plain_group && (name == "matcher" || name == "hooks");

        // Whole groups are matched by value, so identical groups disappear in the same pass. The
        // other branch addresses a single group by its index, so mixed groups cost one pass each.
        JsonEditResult edited =
            (all_ours && plain_group)
                ? remove_array_items(current, {"hooks", "Stop"},
                                     [&group](const json& item) { return item == group; })
                : remove_array_items(current, {"hooks", "Stop", std::to_string(*index), "hooks"},
                                     is_our_hook);
        if (!edited)
            return std::unexpected(edit_failure_text(edited.error(), kSettingsName));
        current = std::move(*edited);
    }
}

// Failures of reading, parsing or shape all give false, which makes remove_stop_hook_at leave the
// permission alone: without a clear record it may be the member's own.
bool read_hook_install(const base::Path& path) {
    auto bytes = base::read_small_file(path, kAgentFileLimit, true);
    if (!bytes)
        return false;
    auto record = read_json_document(*bytes);
    if (!record || !record->is_object())
        return false;
    auto added = record->find("permission_added");
    if (added == record->end())
        return false;
    // The type is checked first because get<bool> throws on a value such as "yes".
    if (!added->is_boolean())
        return false;
    return added->get<bool>();
}

std::expected<void, std::string> remove_stop_hook_at(const base::Path& settings, const base::Path& record) {
    const bool permission_added = read_hook_install(record);
    auto rewritten = rewrite_agent_file(
        settings, std::nullopt,
        [permission_added](const std::string& text) -> std::expected<std::string, std::string> {
            auto stripped = strip_stop_hooks(text);
            // Passes on a failed strip as well as a finished one. The permission is removed in the
            // same edit step, so an error there yields no half-edited text.
            if (!stripped || !permission_added)
                return stripped;
            auto without =
                remove_array_items(*stripped, {"permissions", "allow"}, [](const json& item) {
                    return item.is_string() &&
                           item.get_ref<const std::string&>() == kKivoPermission;
                });
            if (!without)
                return std::unexpected(edit_failure_text(without.error(), kSettingsName));
            return std::move(*without);
        });
    // The record outlives a failed rewrite, so a later attempt still knows whether the permission
    // was ours.
    if (!rewritten)
        return rewritten;
    // A record that doesn't exist is fine, since the hook may have been installed without one or
    // removed before.
    if (::unlink(record.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(base::errno_message(errno));
    return {};
}

std::expected<void, std::string> remove_stop_hook(const base::Path& home) {
    return remove_stop_hook_at(claude_settings_path(home), hook_install_path(home));
}

std::expected<void, std::string> set_stop_hook(const base::Path& home, bool on,
                                               const std::optional<base::Path>& companion) {
    if (!on)
        return remove_stop_hook(home);
    // Tested before the entry is asked for, so a missing companion gets its own sentence and not
    // the one about availability.
    if (!companion)
        return std::unexpected(std::string(kMissingHelperText));
    auto entry = stop_hook_entry();
    if (!entry)
        return std::unexpected(entry.error());
    return std::unexpected(std::string(kStopHookUnavailable));
}

std::vector<std::string> collect_server_commands(const json& servers) {
    std::vector<std::string> commands;
    if (!servers.is_object())
        return commands;
    // The default nlohmann::json object keeps its keys sorted, which is where the name order comes
    // from; the order in the file is lost on parsing.
    for (const auto& [name, server] : servers.items()) {
        if (!server.is_object())
            continue;
        auto command = server.find("command");
        if (command != server.end() && command->is_string())
            commands.push_back(command->get<std::string>());
    }
    return commands;
}

std::vector<std::string> claude_json_commands(const json& document) {
    std::vector<std::string> commands;
    if (!document.is_object())
        return commands;
    if (auto servers = document.find("mcpServers"); servers != document.end())
        commands = collect_server_commands(*servers);
    if (auto projects = document.find("projects");
        projects != document.end() && projects->is_object()) {
        for (const auto& [name, project] : projects->items()) {
            if (!project.is_object())
                continue;
            auto servers = project.find("mcpServers");
            if (servers == project.end())
                continue;
            // The returned vector lives until the loop ends, so its strings can be moved out.
            for (std::string& command : collect_server_commands(*servers))
                commands.push_back(std::move(command));
        }
    }
    return commands;
}

}  // namespace kivo::stories
