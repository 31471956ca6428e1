/*
 * Works out how the companion program is wired into the agents' own configuration files and
 * reports it as one status record. inspect_sidecar collects the configured commands and file
 * texts, and small helpers reduce them to states by comparing them with what the program itself
 * would write. Changes go through set_sidecar_feature or add_story_seed_command, after which the
 * files are inspected again, so a successful answer shows what is on disk and not what was asked
 * for. The command handlers keep nothing between calls except their copy of the locator.
 */
#include "desktop/stories/agents/story_sidecar.h"

#include <cctype>
#include <system_error>

#include "desktop/stories/agents/claude_app.h"
#include "desktop/stories/agents/claude_hook.h"
#include "desktop/stories/agents/codex.h"
#include "desktop/stories/agents/config_rewrite.h"
#include "desktop/stories/agents/json_edit.h"
#include "desktop/stories/agents/story_sidecar_paths.h"

namespace kivo::stories {
namespace {

using nlohmann::json;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// A path's components for comparing texts as paths: "/" and "\" both separate, repeated and
// trailing separators and "." components do not count (a leading "." of a relative path does),
// and a drive letter matches in either case.
struct PathKey {
    bool rooted = false;
    std::vector<std::string> parts;
    bool operator==(const PathKey&) const = default;
};

// Splits by hand so that both separators work on any platform. For example, "c:\Tools\.\app\"
// gives an unrooted key with the parts "C:", "Tools" and "app", the same as "C:/Tools/app". A ".."
// stays an ordinary part, as dropping it with its parent could change the meaning where links are
// involved.
PathKey path_key(std::string_view text) {
    PathKey key;
    key.rooted = !text.empty() && is_separator(text.front());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        std::string part(text.substr(at, end - at));
        at = end + 1;
        if (part.empty())
            continue;
        // Only a "." that opens an unrooted path is kept: "./app" has the parts "." and "app" and
        // so differs from plain "app", while "/./app" equals "/app".
        if (part == "." && !(key.parts.empty() && !key.rooted))
            continue;
        // Case is folded for a leading drive letter only; other parts still compare
        // case-sensitively. The casts are needed because the character functions are undefined for
        // negative char values.
        if (key.parts.empty() && part.size() == 2 && part[1] == ':' &&
            std::isalpha(static_cast<unsigned char>(part[0])))
            part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
        key.parts.push_back(std::move(part));
    }
    return key;
}

// Compares text only and touches no file, so two names joined by a link differ here.
// registration_of resolves links itself when this says no.
bool same_path(std::string_view a, std::string_view b) {
    return a == b || path_key(a) == path_key(b);
}

// Compares only the last component, ignoring ASCII case and trailing separators, so a copy in any
// folder matches. The whole component must match: a command text with arguments after the name
// does not.
bool names_companion(std::string_view command) {
    while (!command.empty() && is_separator(command.back()))
        command.remove_suffix(1);
    std::size_t last = command.size();
    while (last > 0 && !is_separator(command[last - 1]))
        --last;
    const std::string_view name = command.substr(last);
    // Equal lengths also keep the index within both texts in the loop below.
    if (name.size() != kCompanionFileName.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) !=
            std::tolower(static_cast<unsigned char>(kCompanionFileName[i])))
            return false;
    return true;
}

// A file that cannot be read and one that does not parse look the same to the callers: both give
// no value.
std::optional<json> read_agent_json(const base::Path& path) {
    auto text = read_agent_file(path);
    if (!text)
        return std::nullopt;
    return read_json_document(*text);
}

// Narrows down in steps: no Stop hook of the program's means Off, a hook that differs from the one
// it would write now means Elsewhere, and a current hook is On only if the permission is there as
// well. The order matters, as a missing permission is reported only for a hook that is otherwise
// current.
SwitchState hook_state(const base::Path& settings_path, const std::optional<base::Path>& companion) {
    auto settings = read_agent_json(settings_path);
    if (!settings)
        return SwitchState::Off;
    const std::vector<json> ours = our_stop_hooks(*settings);
    if (ours.empty())
        return SwitchState::Off;
    // With no companion there is nothing the hook could currently point to, so a hook that is
    // present can only be Elsewhere.
    if (!companion)
        return SwitchState::Elsewhere;
    auto expected = stop_hook_entry();
    if (!expected || !expected->is_object())
        return SwitchState::Elsewhere;
    auto hooks = expected->find("hooks");
    if (hooks == expected->end() || !hooks->is_array() || hooks->empty())
        return SwitchState::Elsewhere;
    // One exact match is enough; outdated entries beside it do not change the result. The
    // comparison covers the whole JSON entry, so a difference in any field makes it outdated.
    bool current = false;
    for (const json& entry : ours)
        current = current || entry == hooks->front();
    if (!current)
        return SwitchState::Elsewhere;
    // Stays null when "permissions" or "allow" is absent or of another type. Those cases then end
    // as NoPermission, just like a list without the entry.
    const json* allow = nullptr;
    if (auto permissions = settings->find("permissions");
        permissions != settings->end() && permissions->is_object())
        if (auto found = permissions->find("allow");
            found != permissions->end() && found->is_array())
            allow = &*found;
    if (allow != nullptr)
        for (const json& item : *allow)
            if (item.is_string() && item.get_ref<const std::string&>() == kKivoPermission)
                return SwitchState::On;
    return SwitchState::NoPermission;
}

// On needs the block to match the current text byte for byte, so one edited character gives
// Elsewhere. A result of find_agents_block that is not a range counts as Off.
SwitchState instructions_state(const base::Path& agents_path) {
    auto text = read_agent_file(agents_path);
    if (!text)
        return SwitchState::Off;
    const AgentsBlock block = find_agents_block(*text);
    const auto* range = std::get_if<ByteRange>(&block);
    if (range == nullptr)
        return SwitchState::Off;
    // The end offset is exclusive: a range from 10 to 50 compares the 40 bytes that start at 10.
    return std::string_view(*text).substr(range->start, range->end - range->start) ==
                   CODEX_INSTRUCTIONS_BLOCK
               ? SwitchState::On
               : SwitchState::Elsewhere;
}

// A missing or unparsable file gives an empty list, which registration_of turns into Missing
// instead of an error.
std::vector<std::string> commands_of(const base::Path& path) {
    auto document = read_agent_json(path);
    if (!document)
        return {};
    return claude_json_commands(*document);
}

// Gives the status handler, whose lambda names no return type, a CommandResult to deduce.
commands::CommandResult status_answer(const SidecarStatus& status) {
    return sidecar_status_json(status);
}

}  // namespace

std::string_view registration_text(Registration registration) {
    switch (registration) {
        case Registration::Registered:
            return "registered";
        case Registration::Elsewhere:
            return "elsewhere";
        case Registration::Missing:
            return "missing";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new enumerator has no text.
    return "missing";
}

std::string_view switch_state_text(SwitchState state) {
    switch (state) {
        case SwitchState::On:
            return "on";
        case SwitchState::Elsewhere:
            return "elsewhere";
        case SwitchState::NoPermission:
            return "no_permission";
        case SwitchState::Off:
            return "off";
    }
    return "off";
}

nlohmann::ordered_json sidecar_status_json(const SidecarStatus& status) {
    // ordered_json keeps the order of insertion, whereas plain json would sort the members by key.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Both branches are wrapped so that the conditional has a single type; without a companion the
    // member is null, not absent.
    out["path"] =
        status.path ? nlohmann::ordered_json(*status.path) : nlohmann::ordered_json(nullptr);
    out["server_name"] = status.server_name;
    out["claude"] = registration_text(status.claude);
    out["codex"] = registration_text(status.codex);
    out["claude_command"] = command_file_state_text(status.claude_command);
    out["codex_command"] = command_file_state_text(status.codex_command);
    out["hook"] = switch_state_text(status.hook);
    out["codex_instructions"] = switch_state_text(status.codex_instructions);
    out["claude_app_present"] = status.claude_app_present;
    out["claude_app"] = registration_text(status.claude_app);
    return out;
}

// One match with this companion settles the answer wherever it stands in the list, while Elsewhere
// is only provisional. With the companion in /opt/new, a command in /opt/old followed by one in
// /opt/new first sets Elsewhere and then returns Registered. Commands with another file name are
// skipped.
Registration registration_of(const std::vector<std::string>& commands,
                             const std::optional<base::Path>& companion) {
    Registration result = Registration::Missing;
    const std::string companion_text = companion ? path_text(*companion) : std::string();
    for (const std::string& command : commands) {
        if (!names_companion(command))
            continue;
        if (!companion) {
            result = Registration::Elsewhere;
            continue;
        }
        if (same_path(command, companion_text))
            return Registration::Registered;
        // Texts that differ may still reach one file through a link or "..", so both are resolved
        // on disk. canonical fails for a path that does not exist, and the command then stays
        // Elsewhere.
        std::error_code ec_a;
        std::error_code ec_b;
        const base::Path a = std::filesystem::canonical(base::Path(command), ec_a);
        const base::Path b = std::filesystem::canonical(*companion, ec_b);
        if (!ec_a && !ec_b && same_path(a.native(), b.native()))
            return Registration::Registered;
        result = Registration::Elsewhere;
    }
    return result;
}

SidecarStatus inspect_sidecar(const CompanionLocator& locate_companion) {
    const std::optional<base::Path> companion = locate_companion();
    SidecarStatus status;
    status.server_name = std::string(kServerName);
    if (companion)
        status.path = path_text(*companion);
    const auto home = base::home_dir();
    // Without a home folder no agent file can be located, so the record goes back with the path
    // and server name set and its other members at their Missing, Off and false defaults.
    if (!home)
        return status;
    const base::Path codex = codex_config_dir(*home);

    // The commands of both Claude files are pooled, so a registration in either one counts.
    std::vector<std::string> claude = commands_of(claude_state_path(*home));
    for (std::string& command : commands_of(claude_settings_path(*home)))
        claude.push_back(std::move(command));
    status.claude = registration_of(claude, companion);

    std::vector<std::string> codex_commands;
    // An unreadable config.toml leaves the list empty, and Codex is then reported as Missing.
    if (auto config = read_agent_file(codex / "config.toml"))
        codex_commands = codex_server_commands(*config);
    status.codex = registration_of(codex_commands, companion);

    status.claude_command =
        command_file_state(story_seed_command_path(CodingAgent::ClaudeCode, *home, codex));
    status.codex_command =
        command_file_state(story_seed_command_path(CodingAgent::Codex, *home, codex));
    status.hook = hook_state(claude_settings_path(*home), companion);
    status.codex_instructions = instructions_state(codex / "AGENTS.md");
    // The error_code overload returns false for a folder that is absent or cannot be examined,
    // where the other overload could throw. The registration below is read whatever the answer.
    std::error_code ec;
    status.claude_app_present = std::filesystem::is_directory(claude_app_dir(*home), ec);
    status.claude_app = registration_of(commands_of(claude_app_config_path(*home)), companion);
    return status;
}

// The locator must hold a callable: it runs for the hook and claude_app changes, and again for the
// status that follows.
std::expected<SidecarStatus, std::string> set_sidecar_feature(std::string_view feature, bool on,
                                                              const CompanionLocator& companion) {
    // Unknown names are refused before anything is looked up or changed. The final else further
    // down relies on this, since only claude_app can be left by then.
    if (feature != "hook" && feature != "codex_instructions" && feature != "claude_app")
        return std::unexpected(std::string(kUnknownSetting));
    const auto home = base::home_dir();
    if (!home)
        return std::unexpected(std::string(kNoHomeFolder));
    // Starts out as success, but one of the three branches always replaces it.
    std::expected<void, std::string> done;
    if (feature == "hook")
        done = set_stop_hook(*home, on, companion());
    else if (feature == "codex_instructions")
        done = set_codex_instructions(*home, on);
    else
        done = set_claude_app(*home, on, companion());
    if (!done)
        return std::unexpected(done.error());
    // Reads the files again, so a change that went through can still show as Elsewhere or
    // NoPermission if that is what they now say.
    return inspect_sidecar(companion);
}

// Each handler captures its own copy of the locator, because the parameter is gone by the time a
// command runs.
void register_story_sidecar_commands(commands::CommandTable& table, CompanionLocator companion) {
    table.set_body("story_sidecar_status",
                   [companion](const commands::CommandArgs&, commands::CommandContext&) {
                       return status_answer(inspect_sidecar(companion));
                   });
    table.set_body("story_sidecar_set",
                   [companion](const commands::CommandArgs& args,
                               commands::CommandContext&) -> commands::CommandResult {
                       // Both arguments are checked before the change, so a missing or mistyped
                       // one ends the command with no file touched.
                       auto feature = args.text("feature");
                       if (!feature)
                           return std::unexpected(feature.error());
                       auto on = args.boolean("on");
                       if (!on)
                           return std::unexpected(on.error());
                       auto status = set_sidecar_feature(*feature, *on, companion);
                       if (!status)
                           return std::unexpected(status.error());
                       return status_answer(*status);
                   });
    table.set_body("story_sidecar_add_command",
                   [companion](const commands::CommandArgs& args,
                               commands::CommandContext&) -> commands::CommandResult {
                       auto agent = args.text("agent");
                       if (!agent)
                           return std::unexpected(agent.error());
                       // A refusal, such as for a file of the member's own, is returned as the
                       // error text and no status is built.
                       if (auto added = add_story_seed_command(*agent); !added)
                           return std::unexpected(added.error());
                       return status_answer(inspect_sidecar(companion));
                   });
}

void register_story_sidecar_commands(commands::CommandTable& table) {
    // The path is looked up at each call of the locator and not once at registration, so a
    // companion that appears or moves later can be picked up.
    register_story_sidecar_commands(table, [] { return companion_exe_path(); });
}

}  // namespace kivo::stories
