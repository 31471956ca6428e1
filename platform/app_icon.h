#pragma once
// The program's icon where desktops look for it: a PNG inside an icon-theme folder of the program's
// own data folder, <data>/icons/hicolor/256x256/apps/team.kivo.desktop.png. The program carries the
// image and writes it there at start, so the tray, its windows and its launcher entry all name one
// file that exists.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_folders.h"

namespace kivo::platform {

// Where the icon lives; nullopt when the data folder cannot be resolved.
std::optional<std::filesystem::path> app_icon_path(const EnvLookup& env);

// Writes `png` to `path` unless the file there already holds exactly these bytes (a temporary file
// renamed over the old one, so a reader never sees half an image). Answers the path, or a sentence
// saying why it could not be written.
std::expected<std::filesystem::path, std::string> install_app_icon(const std::filesystem::path& path,
                                                                   std::string_view png);

}  // namespace kivo::platform
