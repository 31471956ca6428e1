#include "desktop/stories/story_switches.h"

#include "base/unicode_text.h"

namespace kivo::stories {
namespace {

std::string switch_text(const OwnerIds& ids) { return ids.tenant_id + "/" + ids.member_id + "\n"; }

}  // namespace

std::optional<OwnerIds> read_switch_file(const Path& path) {
    auto bytes = read_small_file(path, kSwitchFileCap);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    const std::string_view text = trim_white_space(*bytes);
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return parse_owner_ids(text.substr(0, slash), text.substr(slash + 1));
}

std::optional<OwnerIds> read_sources_flag(const Path& data_folder) {
    return read_switch_file(data_folder / kSourcesSwitchName);
}

std::expected<FileLock, IoError> lock_story_sources(const Path& data_folder) {
    if (auto created = create_dir_all(data_folder); !created) return std::unexpected(created.error());
    if (auto plain = require_plain_dir(data_folder); !plain) return std::unexpected(plain.error());
    return FileLock::acquire(data_folder / kSourcesLockName);
}

std::expected<void, IoError> enable_story_sources(const Path& data_folder, const OwnerIds& ids) {
    return with_sources_lock(data_folder,
                             [&] { return write_atomic(data_folder / kSourcesSwitchName, switch_text(ids)); });
}

std::expected<void, IoError> write_hook_flag(const Path& data_folder, const std::optional<OwnerIds>& ids) {
    return with_sources_lock(data_folder, [&] {
        if (ids) return write_atomic(data_folder / kHookSwitchName, switch_text(*ids));
        return remove_file_quiet(data_folder / kHookSwitchName);
    });
}

std::expected<void, IoError> disable_story_sources(const Path& data_folder) {
    return with_sources_lock(data_folder, [&]() -> std::expected<void, IoError> {
        if (auto hook = remove_file_quiet(data_folder / kHookSwitchName); !hook) return hook;
        return remove_file_quiet(data_folder / kSourcesSwitchName);
    });
}

std::expected<void, IoError> clear_story_sources(const Path& data_folder, const OwnerIds& ids) {
    return with_sources_lock(data_folder, [&]() -> std::expected<void, IoError> {
        if (auto hook = remove_file_quiet(data_folder / kHookSwitchName); !hook) return hook;
        if (auto sources = remove_file_quiet(data_folder / kSourcesSwitchName); !sources) return sources;
        return remove_dir_quiet(story_seeds_dir(ids, data_folder));
    });
}

}  // namespace kivo::stories
