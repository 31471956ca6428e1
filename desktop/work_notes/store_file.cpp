/*
 * Loads a member's note store from its folder, saves it again, and removes files that belong to
 * it. open_store reads the salt, the journal and notes.json, falls back to the backup, and replays
 * the journal over whatever was loaded. What it finds damaged it moves aside or marks with a flag
 * in WorkNotesStore, and save_store and persist_salt later read those flags to decide which files
 * they may replace. Saves write a temporary file first and rename it into place at the end.
 */
#include "desktop/work_notes/store_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <random>

#include "base/durable_file.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/io_error.h"
#include "desktop/stories/seed_queue.h"
#include "base/unicode_text.h"
#include "desktop/work_notes/journal.h"

namespace kivo::work_notes {

namespace {

// Uses lstat so that a dangling link counts as existing and its name is not handed out as free.
bool exists_no_follow(const Path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The first "<name>-<n>" (n = 1, 2, ...) that does not exist yet.
Path aside_name(const Path& folder, std::string_view name) {
    for (int n = 1;; ++n) {
        Path candidate = folder / (std::string(name) + "-" + std::to_string(n));
        if (!exists_no_follow(candidate) || n > 1000)
            return candidate;
    }
}

// Reads a store file whole; a FIFO, device or folder in its place is refused without waiting.
std::optional<std::string> read_whole(const Path& path, int* error) {
    auto opened = base::open_regular_file(path, O_RDONLY, /*follow_links=*/true);
    if (!opened) {
        *error = opened.error().kind == base::IoKind::NotFound ? ENOENT : EINVAL;
        return std::nullopt;
    }
    const int fd = *opened;
    // Takes over the descriptor so that it is closed on each return below.
    base::Fd file(fd);
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return bytes;
        if (n < 0) {
            // A signal can interrupt a read before any data arrives. Giving up here would report a
            // good file as unreadable and send open_store to the backup.
            if (errno == EINTR)
                continue;
            *error = errno;
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Removes one entry, and for a folder everything below it first, going down through open folder
// descriptors instead of paths. A link is removed itself and its target left alone. An entry that
// is already gone counts as success, so a removal that was cut short can be run again.
std::expected<void, base::IoError> remove_entry_at(int parent, const char* name) {
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::expected<void, base::IoError>{}
                               : std::unexpected(base::io_error_from_errno(errno));
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
            return std::unexpected(base::io_error_from_errno(errno));
        return {};
    }
    // O_NOFOLLOW makes the open fail if a link has taken the folder's place since the check above.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(base::io_error_from_errno(errno));
    // On success `dir` owns fd and closedir closes it, so fd is closed by hand in the failure
    // branch alone.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Saved first because close may change errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(base::io_error_from_errno(error));
    }
    // The names are gathered before anything is deleted, since readdir makes no promise about
    // entries removed while it is still walking the folder.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..")
            names.emplace_back(entry_name);
    }
    // Starts out as success, so an empty folder goes straight to its own removal. The first child
    // that fails ends the loop and leaves the rest in place.
    std::expected<void, base::IoError> result;
    for (const std::string& child : names) {
        result = remove_entry_at(::dirfd(dir), child.c_str());
        if (!result)
            break;
    }
    ::closedir(dir);
    if (!result)
        return result;
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(base::io_error_from_errno(errno));
    return {};
}

}  // namespace

Salt fresh_salt() {
    Salt salt{};
    // RAND_bytes returns 1 on success; on any other result the bytes come from the system's random
    // device, of which the low 8 bits per call are kept.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        std::random_device device;
        for (auto& byte : salt)
            byte = static_cast<std::uint8_t>(device());
    }
    return salt;
}

std::expected<void, std::string> ensure_store_dir(const Path& folder) {
    if (auto made = base::create_dir_all(folder); !made)
        return std::unexpected(made.error().message);
    return {};
}

std::expected<void, std::string> write_file_synced(const Path& path, std::string_view bytes) {
    if (auto written = base::write_synced(path, bytes, O_CREAT | O_TRUNC); !written)
        return std::unexpected(written.error().message);
    return {};
}

// Gives a name in the same folder, which keeps the later rename within one file system. The last
// extension is replaced, so notes.json becomes notes.json.tmp and notes.json.bak becomes
// notes.json.json.tmp; a name without one just gets .json.tmp added.
Path atomic_temp_path(const Path& path) {
    Path temp = path;
    if (temp.filename().has_extension())
        temp.replace_extension("json.tmp");
    else
        temp += ".json.tmp";
    return temp;
}

// The new bytes are complete and synced before the rename, so a reader finds the old content or
// the new, not a part of either. If the write fails, the file at `path` is unchanged.
std::expected<void, std::string> write_file_atomic(const Path& path, std::string_view bytes) {
    const Path temp = atomic_temp_path(path);
    if (auto written = write_file_synced(temp, bytes); !written)
        return written;
    if (auto renamed = base::rename_durably(temp, path); !renamed)
        return std::unexpected(renamed.error().message);
    return {};
}

// Keeps missing, unreadable and unparseable apart because open_store treats them differently: just
// the unparseable file is moved aside, since an unreadable one may turn out to be intact.
ReadStoreResult read_store_file(const Path& folder, std::string_view name) {
    int error = 0;
    auto bytes = read_whole(folder / name, &error);
    if (!bytes)
        return {error == ENOENT ? ReadOutcome::missing : ReadOutcome::unreadable, std::nullopt};
    auto file = decode_store_file(*bytes);
    if (!file)
        return {ReadOutcome::unparseable, std::nullopt};
    return {ReadOutcome::parsed, std::move(file)};
}

namespace {

// Moves an undecodable notes.json.bak to "notes.json.bak.damaged-<n>"; when that fails it stays
// in place and saves leave it alone.
void set_backup_aside(WorkNotesStore& store) {
    const Path aside = aside_name(store.folder, "notes.json.bak.damaged");
    if (::rename((store.folder / kNotesBackup).c_str(), aside.c_str()) == 0) {
        // Clearing the flag lets save_store write backups again.
        store.backup_unusable_in_place = false;
        log_story_event(store.env, "backup_set_aside");
    } else {
        store.backup_unusable_in_place = true;
    }
}

}  // namespace

// Does not report failure: whatever cannot be read is replaced by an empty or restored state, and
// the flags in the store tell what happened. It may rename damaged files, but a new salt stays in
// memory until the first save.
WorkNotesStore open_store(const Path& data_folder, const OwnerIds& ids, StoreEnv env) {
    WorkNotesStore store;
    store.env = std::move(env);
    store.folder = base::work_notes_dir(ids, data_folder);

    if (auto salt = stories::read_salt(store.folder)) {
        store.salt = *salt;
        store.salt_saved = true;
    } else {
        store.salt = fresh_salt();
        // A salt of the wrong size still names every story key of the skipped and sent work; it is
        // kept aside, not overwritten.
        store.salt_unusable = exists_no_follow(store.folder / kSaltFile);
        if (store.salt_unusable)
            log_story_event(store.env, "salt_unusable");
    }

    std::vector<JournalEntry> entries;
    {
        int error = 0;
        // A journal that is missing, unreadable or not valid UTF-8 gives no entries. Within a good
        // one, a line that does not parse is skipped and the others still count.
        if (auto text = read_whole(store.folder / kJournalFile, &error);
            text && base::is_valid_utf8(*text)) {
            for (std::string_view line : journal_lines(*text, false))
                if (auto entry = parse_journal_line(line))
                    entries.push_back(std::move(*entry));
        }
    }

    ReadStoreResult notes = read_store_file(store.folder, kNotesFile);
    if (notes.outcome == ReadOutcome::parsed) {
        store.file = std::move(*notes.file);
    } else {
        if (notes.outcome == ReadOutcome::unparseable) {
            const Path aside = aside_name(store.folder, "notes.json.damaged");
            if (::rename((store.folder / kNotesFile).c_str(), aside.c_str()) == 0)
                log_story_event(store.env, "store_set_aside");
            else
                store.notes_unusable_in_place = true;
        } else if (notes.outcome == ReadOutcome::unreadable) {
            // The file stays where it is, and the flag keeps save_store from rotating it over the
            // backup.
            store.notes_unusable_in_place = true;
        }
        // The backup is tried for a missing notes.json too, not just for a damaged one.
        ReadStoreResult backup = read_store_file(store.folder, kNotesBackup);
        if (backup.outcome == ReadOutcome::parsed) {
            store.file = std::move(*backup.file);
            store.restored = true;
            log_story_event(store.env, "store_restored",
                            {{"notes", static_cast<std::uint32_t>(store.file.notes.size())}});
        } else if (backup.outcome == ReadOutcome::unparseable) {
            // The backup may be the last copy of the member's notes: it is moved aside too, so
            // the next save cannot rotate anything over it.
            set_backup_aside(store);
            // Set although no note came back, so that the loss is still reported.
            store.restored = true;
            log_story_event(store.env, "store_restored", {{"notes", 0}});
        } else {
            // With no backup, this is true only if notes.json was damaged; a first start with
            // neither file does not count as restored.
            store.restored = notes.outcome == ReadOutcome::unparseable;
        }
    }
    // Numbering goes on from the point the loaded file had reached, be it notes.json or the
    // backup, and has to be set before the replay.
    store.last_seq = store.file.journal_seq;
    replay_journal(store, entries);
    return store;
}

// Writes the salt once; after that, salt_saved makes further calls return at once. If a step fails
// the flag stays false, so the next save tries again with the same salt.
std::expected<void, std::string> persist_salt(WorkNotesStore& store) {
    if (store.salt_saved)
        return {};
    if (auto made = ensure_store_dir(store.folder); !made)
        return made;
    const Path salt_path = store.folder / kSaltFile;
    // Looks again because the unusable file may have gone since the store was opened. If it cannot
    // be moved, the save stops here and does not overwrite it.
    if (store.salt_unusable && exists_no_follow(salt_path)) {
        const Path aside = aside_name(store.folder, "salt.unusable");
        if (::rename(salt_path.c_str(), aside.c_str()) != 0)
            return std::unexpected(base::errno_message(errno));
        log_story_event(store.env, "salt_set_aside");
    }
    store.salt_unusable = false;
    if (auto written = write_file_atomic(
            salt_path,
            std::string_view(reinterpret_cast<const char*>(store.salt.data()), store.salt.size()));
        !written)
        return written;
    store.salt_saved = true;
    return {};
}

// The order matters. The salt goes first, because the derived keys in the notes cannot be matched
// without it. Then the new notes go to a temporary file, the backup is updated, and the rename
// comes last, so a failure before it leaves the present notes.json in place.
std::expected<void, std::string> save_store(WorkNotesStore& store) {
    if (auto made = ensure_store_dir(store.folder); !made)
        return made;
    if (auto salted = persist_salt(store); !salted)
        return salted;
    const std::string bytes = encode_store_file(store.file);
    const Path notes = store.folder / kNotesFile;
    const Path temp = store.folder / kNotesTemp;
    const Path backup = store.folder / kNotesBackup;
    if (auto written = write_file_synced(temp, bytes); !written)
        return written;
    // Tries once more to move the damaged backup, which may work now even if it failed when the
    // store was opened.
    if (store.backup_unusable_in_place)
        set_backup_aside(store);
    // Picks what becomes the backup. After a purge it gets the new bytes, since the previous
    // notes.json still holds what was purged. Otherwise the present notes.json becomes the backup,
    // unless it was flagged as unusable, in which case the existing backup is kept.
    if (store.backup_unusable_in_place) {
        // The damaged backup still stands where a backup goes: no backup this time.
    } else if (store.purge_pending) {
        if (auto written = write_file_atomic(backup, bytes); !written)
            return written;
    } else if (!store.notes_unusable_in_place && exists_no_follow(notes)) {
        ::unlink(backup.c_str());
        // The old backup had to go first because link fails if the name is taken. The link costs
        // no copying: the rename below points notes.json at the new file, and the old content
        // lives on under the backup's name. Where linking fails, the bytes are copied instead.
        if (::link(notes.c_str(), backup.c_str()) != 0) {
            int error = 0;
            auto old = read_whole(notes, &error);
            if (!old)
                return std::unexpected(base::errno_message(error));
            if (auto copied = write_file_synced(backup, *old); !copied)
                return copied;
        }
    }
    if (auto renamed = base::rename_durably(temp, notes); !renamed)
        return std::unexpected(renamed.error().message);
    // Both flags are cleared only after the rename, so a save that failed earlier handles the
    // purge or the unusable file again next time.
    store.purge_pending = false;
    store.notes_unusable_in_place = false;
    return {};
}

std::expected<void, base::IoError> delete_seed_files(const std::optional<Path>& queue_folder,
                                                        const std::vector<std::string>& names) {
    // Without a queue folder there is nothing to delete, which counts as success.
    if (!queue_folder)
        return {};
    for (const std::string& name : names) {
        // The names come from stored notes, so one that does not have the form of a seed file is
        // passed over and not joined to the folder path.
        if (!stories::is_seed_file_name(name))
            continue;
        if (auto removed = base::remove_file_quiet(*queue_folder / name); !removed)
            return removed;
    }
    return {};
}

// For example, "skip" with notes at 3 gives "[stories] skip notes=3". The fields come out in name
// order because they are held in a map.
std::string story_event_line(std::string_view event,
                             const std::map<std::string, std::uint32_t>& fields) {
    std::string line = "[stories] ";
    line += event;
    for (const auto& [name, count] : fields)
        line += " " + name + "=" + std::to_string(count);
    // Trims the end, so an empty event without fields leaves "[stories]" with no space after it.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n'))
        line.pop_back();
    return line;
}

void log_story_event(const StoreEnv& env, std::string_view event,
                     const std::map<std::string, std::uint32_t>& fields) {
    // A store opened without a log callback drops its events.
    if (env.log)
        env.log(story_event_line(event, fields));
}

std::expected<void, std::string> check_store_owner(const OwnerIds& owner,
                                                   std::string_view tenant_id,
                                                   std::string_view member_id) {
    // Both ids have to match; the same member id under another tenant is still another account.
    if (owner.tenant_id != tenant_id || owner.member_id != member_id)
        return std::unexpected(std::string(kOtherAccount));
    return {};
}

// Removes the entry that `parts` leads to below `base`: with {"a", "b", "c"} it opens a, then b,
// and deletes c with its contents. `base` may itself be a link, but a link among the folders on
// the way makes the call fail. If `base` or one of those folders does not exist, there is nothing
// to remove and the call succeeds.
std::expected<void, base::IoError> remove_tree_beneath(const Path& base,
                                                          const std::vector<std::string>& parts) {
    // An empty list would name `base` itself, which this function must not delete.
    if (parts.empty())
        return std::unexpected(
            base::IoError{base::IoKind::InvalidInput, "nothing to remove"});
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::expected<void, base::IoError>{}
                               : std::unexpected(base::io_error_from_errno(errno));
    // Stops before the last part, which is removed and not opened here. One descriptor is held at
    // a time, as the parent is closed once the next folder has been tried.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next =
            ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept before the close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (next < 0)
            return error == ENOENT ? std::expected<void, base::IoError>{}
                                   : std::unexpected(base::io_error_from_errno(error));
        fd = next;
    }
    auto removed = remove_entry_at(fd, parts.back().c_str());
    ::close(fd);
    return removed;
}

}  // namespace kivo::work_notes
