#pragma once
// The member's store folder <data>/work-notes/<tenant>/<member> and its files:
//   notes.json            the StoreFile record, only ever replaced by a rename of notes.json.tmp
//   notes.json.bak        the previous notes.json (a hard link); after a deletion, the new bytes
//   deleted_keys.journal  one line per skip, unskip, gone or purge (journal.h)
//   salt                  the member's 32-byte salt
// Opening never fails: what cannot be read is replaced by an empty store and the member is told
// once through `restored`. A notes.json that cannot be decoded is moved aside to
// "notes.json.damaged-<n>", an undecodable backup to "notes.json.bak.damaged-<n>" and a salt file
// of the wrong size to "salt.unusable-<n>", names no save ever writes, so none is lost nor
// rotated over the only good backup.
//
// Every operation here runs under the Story-sources lock of the calling command; the files carry
// no lock of their own. The companion program reads notes.json and salt from its own process and
// sees either the whole old or the whole new file.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/io_error.h"
#include "base/owner_ids.h"
#include "desktop/stories/story_keys.h"
#include "desktop/work_notes/note_record.h"
#include "platform/clock.h"

namespace kivo::work_notes {

using base::OwnerIds;
using base::Path;
using stories::Salt;

inline constexpr std::string_view kNotesFile = "notes.json";
inline constexpr std::string_view kNotesTemp = "notes.json.tmp";
inline constexpr std::string_view kNotesBackup = "notes.json.bak";
inline constexpr std::string_view kJournalFile = "deleted_keys.journal";
inline constexpr std::string_view kSaltFile = "salt";

inline constexpr std::string_view kOtherAccount =
    "Another account is signed in now, so nothing was changed.";

// What the store needs from outside: the capture log and the wall clock (seed-file ages).
struct StoreEnv {
    std::function<void(std::string_view line)> log;
    const platform::Clock* clock = nullptr;
};

// The open store of one member.
struct WorkNotesStore {
    StoreFile file;
    Path folder;
    Salt salt{};
    std::uint64_t last_seq = 0;
    bool salt_saved = false;
    bool restored = false;
    bool purge_pending = false;
    // A salt file of the wrong size stands at "salt": it is moved aside before a fresh one is
    // written.
    bool salt_unusable = false;
    // notes.json could not be read or decoded and still stands in place: the next save must not
    // turn it into the backup.
    bool notes_unusable_in_place = false;
    // notes.json.bak could not be decoded nor moved aside: saves neither replace nor remove it.
    bool backup_unusable_in_place = false;
    StoreEnv env;
};

// Opens the member's store in <data_folder>/work-notes/<tenant>/<member>. Creates nothing except
// moving an undecodable notes.json aside.
WorkNotesStore open_store(const Path& data_folder, const OwnerIds& ids, StoreEnv env);

// Writes notes.json through notes.json.tmp, keeping the previous version as notes.json.bak.
std::expected<void, std::string> save_store(WorkNotesStore& store);
std::expected<void, std::string> persist_salt(WorkNotesStore& store);
std::expected<void, std::string> ensure_store_dir(const Path& folder);

// Create/truncate, write, flush to disk, close (0600, links not followed).
std::expected<void, std::string> write_file_synced(const Path& path, std::string_view bytes);

// Through the sibling with the last extension replaced by "json.tmp", then a rename over `path`.
std::expected<void, std::string> write_file_atomic(const Path& path, std::string_view bytes);
Path atomic_temp_path(const Path& path);

enum class ReadOutcome { parsed, unparseable, missing, unreadable };
struct ReadStoreResult {
    ReadOutcome outcome = ReadOutcome::missing;
    std::optional<StoreFile> file;
};
ReadStoreResult read_store_file(const Path& folder, std::string_view name);

// Removes the named seed files from the queue folder. Names that are not bare seed-file names
// (26 Crockford digits, the first 0-7, then ".json") are passed over; a missing file is no error.
std::expected<void, base::IoError> delete_seed_files(const std::optional<Path>& queue_folder,
                                                        const std::vector<std::string>& names);

// "[stories] <event> k=v ..." with the keys in ascending byte order.
std::string story_event_line(std::string_view event,
                             const std::map<std::string, std::uint32_t>& fields);
void log_story_event(const StoreEnv& env, std::string_view event,
                     const std::map<std::string, std::uint32_t>& fields = {});

std::expected<void, std::string> check_store_owner(const OwnerIds& owner,
                                                   std::string_view tenant_id,
                                                   std::string_view member_id);

// Removes <base>/<parts...> and everything below it. No link is followed, neither on the way down
// from `base` nor inside the tree; a link found on the way down is refused. Missing counts as
// removed.
std::expected<void, base::IoError> remove_tree_beneath(const Path& base,
                                                          const std::vector<std::string>& parts);

// 32 bytes from the secure random source.
Salt fresh_salt();

}  // namespace kivo::work_notes
