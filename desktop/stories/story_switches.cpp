/*
 * Reads and changes the two switch files, each holding one account pair as text. Every writer runs
 * its file work inside with_sources_lock, which prepares the data folder and holds the lock until
 * the work returns. The readers take no lock, so a caller that must act on a switch before it can
 * change has to hold the lock itself.
 */
#include "desktop/stories/story_switches.h"

#include "base/unicode_text.h"

namespace kivo::stories {
namespace {

// The closing newline is harmless to the reader, which trims before it splits.
std::string switch_text(const base::OwnerIds& ids) { return ids.tenant_id + "/" + ids.member_id + "\n"; }

}  // namespace

// The split is at the first slash, so with "a/b/c" the second part is "b/c" and parse_owner_ids
// has to turn it down.
std::optional<base::OwnerIds> read_switch_file(const base::Path& path) {
    auto bytes = base::read_small_file(path, kSwitchFileCap);
    if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
    const std::string_view text = base::trim_white_space(*bytes);
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return base::parse_owner_ids(text.substr(0, slash), text.substr(slash + 1));
}

std::optional<base::OwnerIds> read_sources_flag(const base::Path& data_folder) {
    return read_switch_file(data_folder / kSourcesSwitchName);
}

// The order matters: the lock file lives inside the folder, so the folder must exist, and it is
// checked before acquire can create anything in it.
std::expected<base::FileLock, base::IoError> lock_story_sources(const base::Path& data_folder) {
    if (auto created = base::create_dir_all(data_folder); !created) return std::unexpected(created.error());
    if (auto plain = base::require_plain_dir(data_folder); !plain) return std::unexpected(plain.error());
    return base::FileLock::acquire(data_folder / kSourcesLockName);
}

std::expected<void, base::IoError> enable_story_sources(const base::Path& data_folder, const base::OwnerIds& ids) {
    return with_sources_lock(data_folder,
                             [&] { return base::write_atomic(data_folder / kSourcesSwitchName, switch_text(ids)); });
}

std::expected<void, base::IoError> write_hook_flag(const base::Path& data_folder, const std::optional<base::OwnerIds>& ids) {
    return with_sources_lock(data_folder, [&] {
        if (ids) return base::write_atomic(data_folder / kHookSwitchName, switch_text(*ids));
        return base::remove_file_quiet(data_folder / kHookSwitchName);
    });
}

std::expected<void, base::IoError> disable_story_sources(const base::Path& data_folder) {
    // The hook switch goes first, so a failure halfway leaves the sources on without the hook, not
    // the hook on without the sources.
    return with_sources_lock(data_folder, [&]() -> std::expected<void, base::IoError> {
        if (auto hook = base::remove_file_quiet(data_folder / kHookSwitchName); !hook) return hook;
        return base::remove_file_quiet(data_folder / kSourcesSwitchName);
    });
}

// The queue goes last, with both switches already gone. The lock is held throughout, so a save
// that takes the same lock can't add a seed in between.
std::expected<void, base::IoError> clear_story_sources(const base::Path& data_folder, const base::OwnerIds& ids) {
    return with_sources_lock(data_folder, [&]() -> std::expected<void, base::IoError> {
        if (auto hook = base::remove_file_quiet(data_folder / kHookSwitchName); !hook) return hook;
        if (auto sources = base::remove_file_quiet(data_folder / kSourcesSwitchName); !sources) return sources;
        return base::remove_dir_quiet(base::story_seeds_dir(ids, data_folder));
    });
}

}  // namespace kivo::stories
