#pragma once
// The Story-sources state: who is signed in, that member's open store, the workspace word list and
// the bookkeeping of export picks and imports, behind one mutex. Every Story-sources command takes
// this lock and no command nests it. Lock order: this state, then the tray's state, then the file
// lock "stories-sources.lock"; the commands here call the tray only after letting go of this lock,
// so a tray rebuild never runs while it is held.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/owner_ids.h"
#include "desktop/processing/redact.h"
#include "desktop/work_notes/snapshot.h"
#include "desktop/work_notes/store_file.h"

namespace kivo::work_notes {

inline constexpr std::string_view kSignInFirst = "Sign in to kivo first.";
inline constexpr std::string_view kBadAccount = "That account can't use Story sources on this Mac.";
inline constexpr std::string_view kNoWordList =
    "Still loading your workspace's word list. Try again in a moment.";

struct StorySourcesSession {
    WorkNotesStore store;
    Path data_folder;
    OwnerIds owner;
    std::optional<RedactionContext> word_list;
};

struct PickedExport {
    OwnerIds owner;
    Path path;
    std::uint64_t pick = 0;
};

// What the Story-sources commands need from the rest of the program. Called without the
// Story-sources lock held.
class StorySourcesHost {
  public:
    virtual ~StorySourcesHost() = default;
    // Shows or hides the tray's story-seed item.
    virtual void set_tray_story_seed(bool shown) = 0;
    // Starts the background probe of the coding agents (it reports through its own event).
    virtual void start_agent_probe() = 0;
    // Removes the companion's Stop hook from the coding agents' settings in the member's home.
    virtual std::expected<void, std::string> remove_stop_hook() = 0;
    // What the agent probe caches hold now; never starts a probe.
    virtual AgentAvailability agents() = 0;
};

class StorySourcesState {
  public:
    StorySourcesState(std::optional<Path> data_folder, StoreEnv env)
        : data_folder(std::move(data_folder)), env(std::move(env)) {}

    std::mutex mutex;
    // Guarded by `mutex`:
    std::optional<StorySourcesSession> session;
    std::optional<Path> data_folder;
    std::optional<PickedExport> picked_export;
    std::uint64_t generation = 0;
    std::uint64_t pick_count = 0;
    bool import_running = false;
    // Set at construction, read only.
    const StoreEnv env;
};

// $HOME as text without trailing separators; none without a home folder, for one that is not
// UTF-8 or that is 0 or 1 bytes long.
std::optional<std::string> home_dir_text();

bool owner_ids_equal(const OwnerIds& a, const OwnerIds& b);

// Removes "stories-hook.enabled" and then "stories-sources.enabled" under the sources lock.
std::expected<void, std::string> switch_files_off(const Path& data_folder);

// Sets or clears the switch files, opens the member's store, runs the upkeep and, once in a
// store's life, shelves the notes that are coding agents' setup text.
std::expected<StorySourcesSession, std::string> open_member_store(const Path& data_folder,
                                                                  const OwnerIds& ids, bool ready,
                                                                  std::int64_t now, StoreEnv env);

// Deletes the member's seeds, switch files and store folder and leaves an empty store open.
std::expected<void, std::string> withdraw_store(StorySourcesSession& session, const OwnerIds& ids);

// The member's own seed from the Story sources pane: queued like an agent's seed, then a note at
// once. The new note's id.
std::expected<std::string, std::string> save_member_seed(StorySourcesSession& session,
                                                         std::string_view title,
                                                         std::string_view what_happened,
                                                         std::string_view why_it_mattered,
                                                         std::int64_t now);

}  // namespace kivo::work_notes
