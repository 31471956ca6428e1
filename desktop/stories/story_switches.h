#pragma once
// The Story-sources switch files and their lock. The desktop program tells the companion whether
// Story sources is on, for which account, and whether the Stop hook may ask, through two small files
// in the data folder; every change to them or to a seed queue happens under "stories-sources.lock".

#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/owner_ids.h"

namespace kivo::stories {

inline constexpr std::string_view kSourcesSwitchName = "stories-sources.enabled";
inline constexpr std::string_view kHookSwitchName = "stories-hook.enabled";
inline constexpr std::string_view kSourcesLockName = "stories-sources.lock";
inline constexpr std::size_t kSwitchFileCap = 256;

// The account pair a switch file names, or none for a missing, linked, oversized or malformed file.
std::optional<base::OwnerIds> read_switch_file(const base::Path& path);

// read_switch_file of "stories-sources.enabled" in the data folder.
std::optional<base::OwnerIds> read_sources_flag(const base::Path& data_folder);

// Creates the data folder, requires it to be a plain folder and takes the sources lock (waiting).
std::expected<base::FileLock, base::IoError> lock_story_sources(const base::Path& data_folder);

// Runs `work` while holding the sources lock; errors of the lock sequence are returned as they are.
template <typename Work>
auto with_sources_lock(const base::Path& data_folder, Work&& work) -> decltype(work()) {
    auto lock = lock_story_sources(data_folder);
    if (!lock) return std::unexpected(lock.error());
    return std::forward<Work>(work)();
}

std::expected<void, base::IoError> enable_story_sources(const base::Path& data_folder, const base::OwnerIds& ids);
// With a pair writes "stories-hook.enabled"; without one removes it.
std::expected<void, base::IoError> write_hook_flag(const base::Path& data_folder, const std::optional<base::OwnerIds>& ids);
// Removes the hook switch, then (only when that succeeded) the sources switch.
std::expected<void, base::IoError> disable_story_sources(const base::Path& data_folder);
// Removes both switches and the account's seed queue; other accounts' queues stay.
std::expected<void, base::IoError> clear_story_sources(const base::Path& data_folder, const base::OwnerIds& ids);

}  // namespace kivo::stories
