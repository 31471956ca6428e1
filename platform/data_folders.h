#pragma once
// Where the program keeps its files on Linux, resolved from the environment (XDG base directories).
// Both application-data roots, roaming and local, are $XDG_DATA_HOME (default ~/.local/share; a
// relative value is ignored), so both programs share $XDG_DATA_HOME/team.kivo.desktop; the web
// view's data sits inside it. Logs go to $XDG_STATE_HOME/team.kivo.desktop (default
// ~/.local/state), the web view's cache to $XDG_CACHE_HOME/team.kivo.desktop (default ~/.cache).
// Every function takes the environment as a lookup so tests pass their own; `process_environment()`
// reads the real one.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

inline constexpr std::string_view kAppIdentifier = "team.kivo.desktop";

// The value of an environment variable, nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

// $HOME when set and absolute.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env);
// $XDG_DATA_HOME when absolute, else $HOME/.local/share; nullopt when neither gives a folder.
std::optional<std::filesystem::path> data_home(const EnvLookup& env);
// The roaming and the local application-data folders of the program: data_home()/team.kivo.desktop.
std::optional<std::filesystem::path> roaming_app_data_dir(const EnvLookup& env);
std::optional<std::filesystem::path> local_app_data_dir(const EnvLookup& env);
// The program's log folder: $XDG_STATE_HOME/team.kivo.desktop ($HOME/.local/state/...).
std::optional<std::filesystem::path> log_dir(const EnvLookup& env);
// The shared diagnostic log: log_dir()/capture.log.
std::optional<std::filesystem::path> capture_log_path(const EnvLookup& env);
// The web view's data (local storage, cookies) and its cache.
std::optional<std::filesystem::path> web_view_data_dir(const EnvLookup& env);
std::optional<std::filesystem::path> web_view_cache_dir(const EnvLookup& env);
// Moves what earlier builds left elsewhere into these folders: the web view's data from
// data_home()/kivo-desktop and the logs from data_home()/Kivo/Logs. Nothing already in a new
// folder is overwritten; an emptied old folder is removed. Answers one line per thing it could
// not move (for the log).
std::vector<std::string> move_earlier_folders(const EnvLookup& env);
// Makes the program's data, log and cache folders private to the member: each is created 0700 when
// missing, and in each every folder becomes 0700 and every file 0600 (what an earlier build or a
// loose umask left; links are neither followed nor changed). Answers one line per thing it could
// not change (for the log).
std::vector<std::string> make_folders_private(const EnvLookup& env);
// The member's Downloads folder: $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR in
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else $HOME/Downloads.
std::optional<std::filesystem::path> downloads_dir(const EnvLookup& env);
// The system temporary folder: $TMPDIR when absolute, else /tmp.
std::filesystem::path temp_dir(const EnvLookup& env);

// A folder only this user can enter, named `name`, that survives restarts of the program (the
// spill-spool folder "kivo-capture-spool"): $XDG_RUNTIME_DIR/<name>, or temp_dir()/<name>-<uid>
// without a runtime folder. Created 0700 when missing. Refused when the path is a link, not a
// folder, owned by someone else or open to others.
std::expected<std::filesystem::path, std::string> private_folder(const EnvLookup& env,
                                                                 std::string_view name);
// A new, empty 0700 folder in temp_dir() whose name starts with `prefix` (mkdtemp).
std::expected<std::filesystem::path, std::string> make_private_temp_folder(const EnvLookup& env,
                                                                           std::string_view prefix);

// Deletes every entry of `folder` that is not a folder, relative to the opened folder and without
// following links: a link is removed itself, never its target. `folder` itself must not be a link.
// Entries that cannot be deleted stay. Returns how many were deleted; an error when the folder
// cannot be opened.
std::expected<std::size_t, std::string> delete_files_in_folder(const std::filesystem::path& folder);

}  // namespace kivo::platform
