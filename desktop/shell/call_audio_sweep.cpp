#include "desktop/shell/call_audio_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace kivo::shell {

namespace {

// The part after the last dot; a name whose only dot is its first character has none.
bool has_hold_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    return name.substr(dot + 1) == "hold";
}

}  // namespace

std::size_t sweep_call_audio_holds(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return 0;
    // Opened without following a link, so a folder swapped for a link after the check is refused.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return 0;
    }
    std::size_t deleted = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        if (!has_hold_extension(name))
            continue;
        struct stat entry_info {};
        if (::fstatat(fd, entry->d_name, &entry_info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(entry_info.st_mode) || S_ISLNK(entry_info.st_mode))
            continue;
        if (::unlinkat(fd, entry->d_name, 0) == 0)
            ++deleted;
    }
    ::closedir(listing);
    return deleted;
}

}  // namespace kivo::shell
