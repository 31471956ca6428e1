#include "desktop/stories/agents/story_sidecar_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/unicode_text.h"

namespace kivo::stories {

std::optional<Path> companion_exe_path() {
    std::error_code ec;
    const Path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path())
        return std::nullopt;
    const Path companion = self.parent_path() / kCompanionFileName;
    if (!std::filesystem::is_regular_file(companion, ec))
        return std::nullopt;
    return companion;
}

std::string path_text(const Path& path) {
    return repair_utf8(path.native());
}

Path codex_config_dir(const Path& home) {
    const char* value = std::getenv("CODEX_HOME");
    if (value != nullptr && value[0] == '/')
        return Path(value);
    return home / ".codex";
}

Path claude_app_dir(const Path& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const Path root = (config != nullptr && config[0] == '/') ? Path(config) : home / ".config";
    return root / "Claude";
}

Path claude_app_config_path(const Path& home) {
    return claude_app_dir(home) / "claude_desktop_config.json";
}

Path claude_settings_path(const Path& home) {
    return home / ".claude" / "settings.json";
}

Path claude_state_path(const Path& home) {
    return home / ".claude.json";
}

Path hook_install_path(const Path& home) {
    return app_data_root(home) / kDataFolderName / "stories-hook-install.json";
}

}  // namespace kivo::stories
