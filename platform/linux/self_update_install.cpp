// The Linux install step: a release package is a ZIP of the program folder's contents. It is
// unpacked into a private sibling of the program folder and swapped in with one rename exchange, so
// a reader of the folder sees either the whole old release or the whole new one, never a mix.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <mutex>

#include "platform/self_update.h"

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

// Replaces the program folder with the contents of a release package and can then start the new
// program. install_package checks the folder, has unpack fill a staging folder through
// write_entry, swaps the two and deletes the old release; until the swap the program folder is
// left untouched, so an earlier failure costs only the staging folder. Failed system calls are
// reported through io_error and unusable archives through bad_package. The path of the running
// program is kept in one process-wide record, which must be filled by a first call to
// installed_program_path before an install moves the folder.
constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;
constexpr zip_int64_t kMaxEntries = 20'000;

// With err left at 0 the message stands alone; otherwise the system's text follows, as in
// "couldn't write x: Permission denied". A read-only file system counts as denied too.
UpdateError io_error(std::string message, int err = 0) {
    bool denied = err == EACCES || err == EPERM || err == EROFS;
    if (err != 0)
        message += fmt::format(": {}", std::strerror(err));
    return UpdateError{UpdateError::Kind::io, std::move(message), denied};
}

UpdateError bad_package(std::string message) {
    return UpdateError{UpdateError::Kind::io, "the update package is unusable: " + message, false};
}

// A relative name of plain components: no absolute path, no "." or "..", no empty component.
bool is_safe_entry_name(std::string_view name, bool is_dir) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return false;
    // A folder entry ends in a slash, which would otherwise count as an empty last component. The
    // name can't become empty here, because "/" alone was refused above.
    if (is_dir)
        name.remove_suffix(1);
    size_t start = 0;
    // The "<=" makes a slash at the end yield an empty part. For "a/b" the parts are "a" and "b"
    // and start ends at 4, past the size of 3; for "a/" the second part starts at 2, is empty and
    // is refused.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        auto part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Adds the bytes it inflates to unpacked, which runs across all entries of the package. A file
// left half written on failure is removed with the whole staging folder by install_package.
std::expected<void, UpdateError> write_entry(zip_t* archive, zip_uint64_t index, const fs::path& to,
                                             mode_t mode, std::uint64_t& unpacked) {
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry)
        return std::unexpected(bad_package(zip_strerror(archive)));
    // O_EXCL makes a second entry with the same name an error instead of overwriting the first.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        int err = errno;
        zip_fclose(entry);
        return std::unexpected(io_error("couldn't write " + to.string(), err));
    }
    std::vector<char> chunk(1 << 16);
    std::expected<void, UpdateError> result;
    while (true) {
        zip_int64_t got = zip_fread(entry, chunk.data(), chunk.size());
        if (got < 0) {
            result = std::unexpected(bad_package(zip_file_strerror(entry)));
            break;
        }
        if (got == 0)
            break;
        unpacked += static_cast<std::uint64_t>(got);
        // The limit is on bytes actually inflated, in total, not on the sizes the archive
        // declares. 2ull << 30 is 2,147,483,648 bytes, and a package of exactly that size still
        // passes.
        if (unpacked > kMaxUnpackedBytes) {
            result = std::unexpected(bad_package("its contents are too large"));
            break;
        }
        // Repeats until the chunk is fully written, since write may accept less than asked.
        for (zip_int64_t done = 0; done < got;) {
            ssize_t n = ::write(fd, chunk.data() + done, static_cast<size_t>(got - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                result = std::unexpected(io_error("couldn't write " + to.string(), errno));
                break;
            }
            done += n;
        }
        // The break above leaves only the inner loop; this one ends the entry.
        if (!result)
            break;
    }
    // The mode given to open is narrowed by the umask: with 077, 0755 would become 0700. fchmod
    // sets it in full, and fsync puts the contents on disk before the folder is swapped in.
    if (result && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0))
        result = std::unexpected(io_error("couldn't write " + to.string(), errno));
    ::close(fd);
    zip_fclose(entry);
    return result;
}

std::expected<void, UpdateError> unpack(const fs::path& package, const fs::path& into) {
    int zip_err = 0;
    zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zip_err);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, zip_err);
        // Copied into a string before zip_error_fini, which frees the text.
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(bad_package(text));
    }
    // Discarding closes the archive without writing anything back, on every way out of this
    // function.
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(archive, [](zip_t* z) { zip_discard(z); });
    zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count <= 0 || count > kMaxEntries)
        return std::unexpected(bad_package("it holds no files or too many"));
    bool has_marker = false;
    std::uint64_t unpacked = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        // The raw bytes are used, without conversion, so the name that is checked is the same one
        // that becomes the path.
        const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        if (!raw_name)
            return std::unexpected(bad_package(zip_strerror(archive)));
        std::string_view name(raw_name);
        bool is_dir = name.ends_with('/');
        if (!is_safe_entry_name(name, is_dir))
            return std::unexpected(
                bad_package(fmt::format("the entry \"{}\" has an unsafe name", std::string(name))));
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes);
        // Archives made on Unix keep the file mode in the upper 16 bits: 0x81ED0000 gives 0x81ED,
        // octal 0100755, a regular file with mode 0755. For other systems the mode is taken as 0,
        // meaning unknown.
        mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
        mode_t type = unix_mode & S_IFMT;
        // An unknown type is accepted and written as a plain file or folder. A symbolic link,
        // octal 0120777, or a device is refused, as is a type that disagrees with the trailing
        // slash.
        if (type != 0 && type != (is_dir ? S_IFDIR : S_IFREG))
            return std::unexpected(bad_package(
                fmt::format("the entry \"{}\" is not a plain file or folder", std::string(name))));
        fs::path target =
            into / fs::path(std::string(is_dir ? name.substr(0, name.size() - 1) : name));
        std::error_code ec;
        // An archive may list a file before its folder, or not list the folder at all.
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return std::unexpected(
                io_error("couldn't create " + target.parent_path().string(), ec.value()));
        if (is_dir) {
            // The folder may already exist because an earlier entry inside it needed it.
            if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected(io_error("couldn't create " + target.string(), errno));
            continue;
        }
        if (name == kReleaseMarker)
            has_marker = true;
        // Only the question whether anyone may execute the file is kept: 0700 becomes 0755 and
        // 0600 becomes 0644. Special bits such as setuid are dropped.
        mode_t mode = (unix_mode & 0111) ? 0755 : 0644;
        if (auto written = write_entry(archive, index, target, mode, unpacked); !written)
            return written;
    }
    // install_package demands this marker in the folder it replaces, so a release without one
    // could not be updated again.
    if (!has_marker)
        return std::unexpected(bad_package(
            fmt::format("it is not a Kivo release (no {} file)", std::string(kReleaseMarker))));
    return {};
}

// Flushing a folder makes renames inside it last through a crash. It is done as far as possible: a
// folder that can't be opened is passed over.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

struct ProgramLocation {
    std::once_flag once;
    std::optional<fs::path> program;
};

ProgramLocation& program_location() {
    static ProgramLocation location;
    return location;
}

}  // namespace

std::optional<fs::path> installed_program_path() {
    // Read once: after an install swapped the folder, /proc/self/exe names the removed old copy.
    auto& location = program_location();
    // A failed lookup is remembered too, so the answer stays the same for the life of the process.
    std::call_once(location.once, [&] {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (!ec && exe.is_absolute() && exe.has_parent_path())
            location.program = exe;
    });
    return location.program;
}

// For a program at /opt/kivo/kivo this is /opt/kivo, in the form that install_package takes as
// app_dir.
std::optional<fs::path> installed_app_dir() {
    auto program = installed_program_path();
    if (!program)
        return std::nullopt;
    fs::path parent = program->parent_path();
    if (parent.empty())
        return std::nullopt;
    return parent;
}

std::expected<void, UpdateError> install_package(const fs::path& package, const fs::path& app_dir) {
    struct stat folder {};
    // lstat doesn't follow links, so a symbolic link to a folder is refused; the rename would move
    // the link and not the folder behind it.
    if (::lstat(app_dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return std::unexpected(
            io_error("the program folder " + app_dir.string() + " is not a folder"));
    struct stat marker {};
    if (::lstat((app_dir / kReleaseMarker).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode))
        // A copy installed some other way (a distribution package, a build tree) is not ours to
        // replace; the member gets the sentence that points to a manual download.
        return std::unexpected(UpdateError{
            UpdateError::Kind::io,
            "the program folder " + app_dir.string() + " was not installed from a release package",
            true});

    // Staging lies in the same parent because rename can't cross file systems. For /opt/kivo the
    // pattern is /opt/.kivo.update-XXXXXX, and mkdtemp replaces the X characters in place, so the
    // string holds the real name only afterwards.
    fs::path parent = app_dir.parent_path();
    std::string pattern =
        (parent / ("." + app_dir.filename().string() + ".update-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(
            io_error("couldn't prepare the update beside " + app_dir.string(), errno));
    fs::path staging = pattern;
    // Captures staging by reference and deletes whatever it names at the time of the call: the new
    // tree before the swap, the old release after it.
    auto discard = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    if (auto unpacked = unpack(package, staging); !unpacked) {
        discard();
        return unpacked;
    }
    ::chmod(staging.c_str(), folder.st_mode & 07777);

    // Both names exist all the time and trade contents in one step, so after success the old
    // release is at the staging path.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, app_dir.c_str(), RENAME_EXCHANGE) != 0) {
        int err = errno;
        // These two errors mean that the exchange isn't supported here; others, such as missing
        // permission, would stop plain renames as well.
        if (err != EINVAL && err != ENOSYS) {
            discard();
            return std::unexpected(io_error("couldn't replace " + app_dir.string(), err));
        }
        // The file system cannot exchange: move the old folder aside, then the new one in.
        fs::path aside = staging.string() + ".old";
        if (::rename(app_dir.c_str(), aside.c_str()) != 0) {
            err = errno;
            discard();
            return std::unexpected(io_error("couldn't replace " + app_dir.string(), err));
        }
        if (::rename(staging.c_str(), app_dir.c_str()) != 0) {
            // Saved before the old folder is moved back, since that call may change errno.
            err = errno;
            ::rename(aside.c_str(), app_dir.c_str());
            discard();
            return std::unexpected(io_error("couldn't replace " + app_dir.string(), err));
        }
        // Lets the final discard remove the old release here as well, as after an exchange.
        staging = aside;
    }
    // Done before the old release is deleted, so that the swap reaches the disk first.
    sync_folder(parent);
    // The old release now sits at `staging`; the running program keeps its open files either way.
    discard();
    return {};
}

// Replaces the current process and returns only on failure. args is the complete argument list
// including the program name at index 0; if it is empty, the program's path is used for that.
std::expected<void, UpdateError> exec_program(const fs::path& program,
                                              const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // execv takes non-const pointers but doesn't change the strings. They point into args, which
    // must stay alive until the call.
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    if (argv.empty())
        argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return std::unexpected(io_error("couldn't start " + program.string(), errno));
}

}  // namespace kivo::platform
