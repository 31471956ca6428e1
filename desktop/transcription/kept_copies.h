#pragma once
// Kept copies: a capture the store refused lives on as one sealed file of its own, so that it
// survives any end of the program, and the next start finds it. The file is written when the copy
// is taken over (the store refused it and the page can no longer save it, or the program must end)
// and replaced by every newer version; it goes once the store or the service holds as much.
//
// One file per capture, "<sha-256 of the capture id>.kept" (the id comes from the page, so it never
// names the file itself), 0600 in 0700 folders, sealed under the store's own device key:
//   {"client_capture_uuid": ..., "kept_at": ISO 8601 UTC, "nonce": base64, "ciphertext": base64}
// followed by nothing but white space. Once the copy reached the service but the store would not
// yet let go of its older row, the file becomes a marker that says so, until the row is gone:
//   {"client_capture_uuid": ..., "kept_at": ..., "delivered": true}
//
// The folders lie apart (the data folder, the state folder, the cache folder, then the runtime
// folder), so that one that refuses does not stop the others. The runtime folder is the last
// resort: a logout or a restart empties it. Because the data, state and cache folders usually
// share one file system, room for the copy is taken in advance while a capture is unsaved: reserve
// files in the first folder, allocated for real. When no folder has room left, the copy is written
// into a reserve file's blocks and the file renamed to the copy's name.
//
// Every call into a folder (a write, a removal, the reserve) runs on a thread of its own and has
// its time (FolderCalls): one that does not finish in it, as on a mount whose daemon stopped,
// counts as that folder's refusal and the next place is tried; its thread is left behind, never
// joined, and the folder is passed over until that call returns.
//
// Not thread-safe: callers make one call at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/transcription/store.h"

namespace kivo::transcription {

struct KeptCopyFolder {
    std::filesystem::path path;
    // False for the runtime folder, which a logout or restart empties.
    bool lasting = true;
};
using KeptCopyFolders = std::vector<KeptCopyFolder>;

// Where a kept copy lies.
struct KeptPlace {
    std::filesystem::path folder;
    bool lasting = true;
    bool in_reserve = false;  // written into room taken in advance: no folder had room left
};

// A kept copy found at start-up, opened.
struct FoundCopy {
    std::string uuid;
    std::string payload;  // empty for a delivered copy
    KeptPlace place;
    std::int64_t kept_at_ms = 0;  // when its file was last written, Unix milliseconds
    bool delivered = false;       // a marker: the service has the copy
    // A journal's: the capture store held a version of it (the page saved it) while it was
    // written, so a store that holds none now has sent it or thrown it away.
    bool was_stored = false;
};

// How long one call into a folder may take before the next place is tried.
inline constexpr std::chrono::milliseconds kFolderCallTime{2'000};

// How the calls into the folders are waited for; the real clock unless a test says otherwise.
struct FolderCalls {
    std::chrono::milliseconds time = kFolderCallTime;
    // Waits for the call into `folder` at most `time`: true when it finished. Empty: the real
    // clock.
    std::function<bool(const std::filesystem::path& folder,
                       const std::shared_future<void>& finished, std::chrono::milliseconds time)>
        wait;
    // Runs first on each call's thread (a test stalls a folder here, as a dead mount does).
    std::function<void(const std::filesystem::path& folder)> entering;
};

// How many reserve files there are: one takes a copy on a full disk, the other its next version
// (the rename over the older one frees the room that makes the first again).
inline constexpr int kReserveFiles = 2;

class KeptCopies {
  public:
    // `seal`: the store's device key; none when there is no key, and then nothing can be kept.
    // `log` hears what could not be done quietly (the reserve that could not be made).
    KeptCopies(std::optional<CaptureSeal> seal, KeptCopyFolders folders, StoreLog log = {},
               FolderCalls calls = {});

    bool can_seal() const { return seal_.has_value(); }

    // Seals `payload` and writes it as the kept file of `uuid` into the first lasting folder that
    // takes it, else into a reserve file, else into a folder that does not last; the older files of
    // `uuid` in the other folders go. Where it lies, or one sentence naming why nowhere.
    std::expected<KeptPlace, std::string> keep(std::string_view uuid, std::string_view payload,
                                               std::string_view kept_at);
    // Deletes every kept file of `uuid`, and frees room for the reserve.
    void forget(std::string_view uuid);
    // Replaces the kept files of `uuid` by the marker of a delivered copy; false (the sealed copy
    // staying) when no lasting folder takes it.
    bool mark_delivered(std::string_view uuid, std::string_view kept_at);

    // Every kept copy in the folders, opened; of two files of one capture, the one that holds more,
    // and a delivered marker before any copy.
    // A file that does not open (damaged, or sealed under another key) is logged and left where it
    // is, never deleted. A reserve file or a temporary file ("<name>.kept.tmp") left by an earlier
    // run that holds a whole copy (written, not yet renamed) becomes that copy's file unless that
    // holds more; an unused reserve and a temporary file cut short are removed.
    std::vector<FoundCopy> find(const StoreLog& log);

    // Keeps each reserve file at least `bytes` large (rounded up to whole MiB), allocated on disk
    // for real; 0 removes them. A reserve never shrinks while one is wanted. A reserve that cannot
    // be made is missing, and the log says which room could not be taken where, and why.
    void reserve(std::uint64_t bytes);
    // The reserve files there are now.
    std::vector<std::filesystem::path> reserve_files() const;

  private:
    // Runs `call` into folder `at` on a thread of its own and waits its time; the call's own
    // refusal, or one saying it did not finish or that an earlier call there has not.
    std::expected<void, std::string> in_folder(
        std::size_t at, std::function<std::expected<void, std::string>()> call);
    std::expected<std::filesystem::path, std::string> write_into_reserve(const std::string& name,
                                                                         std::string_view text);
    // Writes `text` as file `name` into the first folder that takes it of those that last, or of
    // those that do not; that folder. Each refusal is added to `refusals`.
    std::optional<std::filesystem::path> write_first(const std::string& name, std::string_view text,
                                                     bool lasting,
                                                     std::vector<std::string>& refusals);
    void remove_other_files(const std::string& name, const std::filesystem::path& kept_in);
    void refill_reserve();

    std::optional<CaptureSeal> seal_;
    KeptCopyFolders folders_;
    StoreLog log_;
    FolderCalls calls_;
    // Per folder: a call into it is still out (set by the caller, cleared by the call's thread).
    std::vector<std::shared_ptr<std::atomic<bool>>> busy_;
    std::uint64_t reserve_bytes_ = 0;
    std::string reserve_failure_;  // why the reserve was last refused, once logged
};

// The name every file of capture `uuid` starts with: the hex SHA-256 of the id, which comes from
// the page and so never names a file itself.
std::string capture_file_stem(std::string_view uuid);

// The size of the kept file of a record of `payload_bytes` bytes, for sizing the reserve.
std::uint64_t kept_file_size(std::uint64_t payload_bytes);

}  // namespace kivo::transcription
