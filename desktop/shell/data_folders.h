#pragma once
// Where the desktop program keeps its files on Linux. Both application-data roots of the Windows
// edition (roaming and local) are $XDG_DATA_HOME, so the shared data folder is
// $XDG_DATA_HOME/team.kivo.desktop and the capture log is $XDG_DATA_HOME/Kivo/Logs/capture.log.
// Environment values count only when they are absolute paths. Nothing here touches a file.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kivo::shell {

inline constexpr std::string_view kAppIdentifier = "team.kivo.desktop";

// $HOME when it is set and absolute.
std::optional<std::filesystem::path> home_folder();

// $XDG_DATA_HOME when absolute, else $HOME/.local/share; none without either.
std::optional<std::filesystem::path> data_root();

// The per-user data folder of the program: data_root()/team.kivo.desktop. The roaming and the local
// application-data folder are both this folder.
std::optional<std::filesystem::path> app_data_dir();

// data_root()/Kivo/Logs/capture.log.
std::optional<std::filesystem::path> capture_log_path();

// The folder for private temporary folders: $XDG_RUNTIME_DIR when absolute, else $TMPDIR when
// absolute, else /tmp.
std::filesystem::path runtime_temp_dir();

// The spill-spool folder swept at start: runtime_temp_dir()/kivo-capture-spool.
std::filesystem::path spill_spool_dir();

}  // namespace kivo::shell
