/*
 * Works out folder paths from environment variables, trying each choice in turn. The data paths
 * pass an empty result on to the caller when no root is found, while the temporary paths end in a
 * fixed fallback and so have a value in every case.
 */
#include "desktop/shell/data_folders.h"

#include <cstdlib>

namespace kivo::shell {

namespace {

// Unset, empty and relative values all count as missing, so XDG_DATA_HOME=data moves data_root()
// on to HOME.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
    return absolute_env("HOME");
}

std::optional<std::filesystem::path> data_root() {
    if (auto xdg = absolute_env("XDG_DATA_HOME"))
        return xdg;
    // HOME=/home/u gives /home/u/.local/share.
    if (auto home = home_folder())
        return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
    auto root = data_root();
    if (!root)
        return std::nullopt;
    return *root / kAppIdentifier;
}

std::optional<std::filesystem::path> capture_log_path() {
    auto root = data_root();
    if (!root)
        return std::nullopt;
    return *root / "Kivo" / "Logs" / "capture.log";
}

std::filesystem::path runtime_temp_dir() {
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR"))
        return *runtime;
    if (auto tmp = absolute_env("TMPDIR"))
        return *tmp;
    return "/tmp";
}

std::filesystem::path spill_spool_dir() {
    return runtime_temp_dir() / "kivo-capture-spool";
}

}  // namespace kivo::shell
