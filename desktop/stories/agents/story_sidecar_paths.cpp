/*
 * Builds the paths of the agents' files from the home folder the caller passes in, and finds the
 * companion through the kernel's link to the running program. Environment overrides count only
 * when absolute, and a returned configuration path need not exist.
 */
#include "desktop/stories/agents/story_sidecar_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/unicode_text.h"

namespace kivo::stories {

std::optional<base::Path> companion_exe_path() {
    std::error_code ec;
    const base::Path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path())
        return std::nullopt;
    const base::Path companion = self.parent_path() / kCompanionFileName;
    // The error-code overload gives false instead of throwing for a file it can't examine, so a
    // failed check ends in none.
    if (!std::filesystem::is_regular_file(companion, ec))
        return std::nullopt;
    return companion;
}

std::string path_text(const base::Path& path) {
    return base::repair_utf8(path.native());
}

base::Path codex_config_dir(const base::Path& home) {
    const char* value = std::getenv("CODEX_HOME");
    // An empty value has its terminator at index 0, so it fails this test and takes the default as
    // a relative one does.
    if (value != nullptr && value[0] == '/')
        return base::Path(value);
    return home / ".codex";
}

base::Path claude_app_dir(const base::Path& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const base::Path root = (config != nullptr && config[0] == '/') ? base::Path(config) : home / ".config";
    return root / "Claude";
}

base::Path claude_app_config_path(const base::Path& home) {
    return claude_app_dir(home) / "claude_desktop_config.json";
}

base::Path claude_settings_path(const base::Path& home) {
    return home / ".claude" / "settings.json";
}

base::Path claude_state_path(const base::Path& home) {
    return home / ".claude.json";
}

base::Path hook_install_path(const base::Path& home) {
    return base::app_data_root(home) / base::kDataFolderName / "stories-hook-install.json";
}

}  // namespace kivo::stories
