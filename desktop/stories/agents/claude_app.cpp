/*
 * Adds or removes one server entry in the Claude app's configuration. set_claude_app checks what
 * turning on needs, then hands rewrite_agent_file an edit step that maps the old text to the new
 * one or to a sentence for the member.
 */
#include "desktop/stories/agents/claude_app.h"

#include "desktop/stories/agents/config_rewrite.h"
#include "desktop/stories/agents/json_edit.h"
#include "desktop/stories/agents/story_sidecar_paths.h"

namespace kivo::stories {
namespace {

constexpr std::string_view kAppSettingsName = "Claude app settings";

}  // namespace

nlohmann::json claude_app_entry(const base::Path& companion) {
    // The inner pair of strings stays an array: nlohmann::json makes an object from a brace list
    // when each element is itself a two-element array that starts with a string.
    return {{"args", {"--agent", "claude-desktop"}}, {"command", path_text(companion)}};
}

std::expected<std::string, std::string> set_claude_app_entry(const std::string& text,
                                                             const nlohmann::json& entry) {
    auto edited = set_member(text, {"mcpServers"}, kServerName, entry);
    if (!edited)
        return std::unexpected(edit_failure_text(edited.error(), kAppSettingsName));
    return std::move(*edited);
}

std::expected<std::string, std::string> remove_claude_app_entry(const std::string& text) {
    auto edited = remove_member(text, {"mcpServers"}, kServerName, true);
    if (!edited)
        return std::unexpected(edit_failure_text(edited.error(), kAppSettingsName));
    return std::move(*edited);
}

std::expected<void, std::string> set_claude_app(const base::Path& home, bool on,
                                                const std::optional<base::Path>& companion) {
    const base::Path config = claude_app_config_path(home);
    // Removal comes before the checks below, so the entry can be taken out after the app's folder
    // or the companion has gone.
    if (!on)
        return rewrite_agent_file(config, std::nullopt, remove_claude_app_entry);
    // With an error code the check doesn't throw; a folder that can't be examined is reported as a
    // missing app.
    std::error_code ec;
    if (!std::filesystem::is_directory(claude_app_dir(home), ec))
        return std::unexpected(std::string(kClaudeAppMissing));
    if (!companion)
        return std::unexpected(std::string(kMissingHelperText));
    const nlohmann::json entry = claude_app_entry(*companion);
    return rewrite_agent_file(config, std::string_view("{}"), [&entry](const std::string& text) {
        return set_claude_app_entry(text, entry);
    });
}

}  // namespace kivo::stories
