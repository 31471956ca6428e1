// The XDG autostart entry as files: read without following links and with a size cap, replaced
// through a temporary sibling and a rename.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/durable_file.h"
#include "platform/autostart.h"

namespace kivo::platform {

namespace {

constexpr size_t kMaxEntryBytes = 64 * 1024;

// The system's own description of an error, as the member would see it.
std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

// Matches on the key alone, whatever the value, and ignores blanks around the key: "Hidden =
// false" matches too. A line without '=' does not.
bool is_switch_off_line(std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    auto key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
        key.remove_suffix(1);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t'))
        key.remove_prefix(1);
    return key == "X-GNOME-Autostart-enabled" || key == "Hidden";
}

}  // namespace

// A missing file or folder gives an empty optional, not an error, so callers can tell "no entry"
// from "cannot read".
std::expected<std::optional<std::string>, std::string> XdgAutostart::read_text() {
    // O_NOFOLLOW makes the open fail if the entry itself is a symlink; O_NONBLOCK keeps a FIFO at
    // that path from blocking before the check below rejects it.
    int fd = ::open(entry_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<std::string>{};
        return std::unexpected(os_error_text(errno));
    }
    struct stat st {};
    // Checking the open descriptor rather than the path means the file examined is the file read.
    // Exactly 65536 bytes still passes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(kMaxEntryBytes)) {
        ::close(fd);
        return std::unexpected(std::string("the autostart entry is not a plain file"));
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // If the file shrank after fstat, this cuts off the zero bytes that were not filled.
    text.resize(got);
    return std::optional<std::string>{std::move(text)};
}

// The old entry stays in place until the rename, so a failed write leaves it untouched and readers
// do not see half a file.
std::expected<void, std::string> XdgAutostart::replace_text(const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec)
        return std::unexpected(os_error_text(ec.value()));
    // The temporary file sits in the same folder because a rename cannot cross file systems.
    // mkostemp replaces the X's in place, so the later unlink and rename use the real name.
    std::string temp = (folder_ / ".kivo-desktop.desktop.XXXXXX").string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(os_error_text(errno));
    size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = errno ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // mkostemp creates the file with mode 0600, and fchmod widens it regardless of the umask. The
    // fsync comes before the rename so that the new name does not reach disk ahead of its
    // contents.
    if (!err && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0))
        err = errno;
    ::close(fd);
    if (err) {
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(err));
    }
    if (auto renamed = base::rename_durably(temp, entry_path()); !renamed) {
        ::unlink(temp.c_str());
        return std::unexpected(renamed.error().message);
    }
    return {};
}

std::expected<std::optional<AutostartEntry>, std::string> XdgAutostart::read() {
    auto text = read_text();
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::optional<AutostartEntry>{};
    auto entry = parse_autostart_entry(**text);
    if (!entry)
        return std::unexpected(std::string("the autostart entry is not a desktop entry"));
    return entry;
}

// Rewrites the file only if the parsed entry is switched off; a missing or unparsable entry counts
// as success and is left alone.
std::expected<void, std::string> XdgAutostart::clear_switch_off() {
    auto text = read_text();
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return {};
    auto entry = parse_autostart_entry(**text);
    if (!entry || !entry->switched_off)
        return {};
    std::string kept;
    bool in_group = false;
    std::string_view rest = **text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        // The line keeps its line feed, so kept lines are copied byte for byte; a last line
        // without one runs to the end.
        std::string_view line =
            rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        std::string_view bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r'))
            bare.remove_suffix(1);
        // Each group header updates the flag, so the same keys in other groups survive.
        if (!bare.empty() && bare.front() == '[')
            in_group = bare == "[Desktop Entry]";
        if (in_group && is_switch_off_line(bare))
            continue;
        kept += line;
    }
    return replace_text(kept);
}

// Replaces the whole entry, dropping keys added by others; `exec` is inserted as given, without
// quoting here.
std::expected<void, std::string> XdgAutostart::write(std::string_view exec) {
    return replace_text(fmt::format(
        "[Desktop Entry]\nType=Application\nName=Kivo\nExec={}\nX-GNOME-Autostart-enabled=true\n",
        exec));
}

std::expected<void, std::string> XdgAutostart::remove() {
    if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace kivo::platform
