/*
 * Opens, empties and adds to one member's note store, keeping it in step with the switch files and
 * the seed queue under the same data folder. open_member_store settles the switches, then runs
 * upkeep on the store and returns a session that has no word list yet; save_member_seed refuses
 * until a caller has filled that in. withdraw_store empties the session in place, so it stays
 * usable but lacks a word list again. Failures come back as message strings, and steps already
 * done are not rolled back.
 */
#include "desktop/work_notes/story_sources_state.h"

#include <algorithm>
#include <variant>

#include "desktop/stories/seed_queue.h"
#include "desktop/stories/story_switches.h"
#include "base/unicode_text.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/shelves.h"

namespace kivo::work_notes {

namespace {

// These are prefixes, not whole tags: "<command-" has no closing bracket, so it matches every tag
// whose name begins that way.
constexpr std::string_view kSetupMarkers[] = {
    "<system_instruction>", "<system-reminder>", "<environment_context>",
    "<user_instructions>",  "<command-",         "<local-command"};

bool is_setup_text(const WorkNote& note) {
    // Trimming lets "  <command-name>" match too. A marker further inside the title does not
    // count.
    const std::string_view title = base::trim_white_space(note.title);
    for (std::string_view marker : kSetupMarkers)
        if (title.starts_with(marker))
            return true;
    return false;
}

}  // namespace

std::optional<std::string> home_dir_text() {
    auto home = base::home_dir();
    if (!home)
        return std::nullopt;
    std::string text = home->string();
    // A home of "/" is turned down here, before the loop below could strip it to nothing.
    if (text.size() <= 1 || !base::is_valid_utf8(text))
        return std::nullopt;
    // Strips repeated separators as well: "/home/me//" becomes "/home/me".
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    return text;
}

bool owner_ids_equal(const OwnerIds& a, const OwnerIds& b) {
    return a.tenant_id == b.tenant_id && a.member_id == b.member_id;
}

std::expected<void, std::string> switch_files_off(const Path& data_folder) {
    if (auto off = stories::disable_story_sources(data_folder); !off)
        return std::unexpected(off.error().message);
    return {};
}

std::expected<StorySourcesSession, std::string> open_member_store(const Path& data_folder,
                                                                  const OwnerIds& ids, bool ready,
                                                                  std::int64_t now, StoreEnv env) {
    // The switches are settled before the store is opened, so a failure here returns with the
    // store untouched. A member who is not ready still gets a session, only with the switches off.
    if (ready) {
        if (auto on = stories::enable_story_sources(data_folder, ids); !on)
            return std::unexpected(on.error().message);
    } else if (auto off = switch_files_off(data_folder); !off) {
        return std::unexpected(off.error());
    }
    StorySourcesSession session{open_store(data_folder, ids, std::move(env)), data_folder, ids,
                                std::nullopt};
    WorkNotesStore& store = session.store;
    const Path queue = base::story_seeds_dir(ids, data_folder);
    // Upkeep runs before the sweep below, which therefore looks only at the notes that upkeep
    // left.
    if (auto upkeep = expire_and_compact(store, now, queue); !upkeep)
        return std::unexpected(upkeep.error());
    if (!store.file.setup_text_swept) {
        // The ids are gathered first, because shelving a note inside the loop would change the
        // list being walked.
        std::vector<std::string> setup_ids;
        for (const WorkNote& note : store.file.notes)
            if (is_setup_text(note))
                setup_ids.push_back(note.id);
        // When no setup text is found, nothing is saved here: the flag then stays in memory until
        // a later save_store.
        store.file.setup_text_swept = true;
        if (!setup_ids.empty()) {
            auto moved = skip_notes(store, setup_ids, now, queue);
            if (!moved)
                return std::unexpected(moved.error());
            // Only the ids that skip_notes reports as moved get this reason; notes shelved earlier
            // keep their own.
            for (WorkNote& note : store.file.skipped)
                if (std::find(moved->begin(), moved->end(), note.id) != moved->end())
                    note.skip_reason = "setup_text";
            log_story_event(store.env, "setup_text_shelved",
                            {{"notes", static_cast<std::uint32_t>(moved->size())}});
            // The reasons were set after skip_notes returned, so they need a save of their own.
            if (auto saved = save_store(store); !saved)
                return std::unexpected(saved.error());
        }
    }
    return session;
}

std::expected<void, std::string> withdraw_store(StorySourcesSession& session, const OwnerIds& ids) {
    // Must come before the deletions, which build their paths from `ids` and not from the
    // session's owner.
    if (auto owner = check_store_owner(session.owner, ids.tenant_id, ids.member_id); !owner)
        return owner;
    if (auto cleared = stories::clear_story_sources(session.data_folder, ids); !cleared)
        return std::unexpected("Couldn't delete the seeds on this Mac: " + cleared.error().message);
    // If this fails, the seeds are already cleared while the session still holds its old store.
    if (auto removed =
            remove_tree_beneath(session.data_folder, {"work-notes", ids.tenant_id, ids.member_id});
        !removed)
        return std::unexpected("Couldn't delete the notes on this Mac: " + removed.error().message);
    // Copied out of the store that the next line replaces, so the new one works with the same
    // environment.
    StoreEnv env = session.store.env;
    session.store = open_store(session.data_folder, ids, std::move(env));
    session.word_list.reset();
    return {};
}

std::expected<std::string, std::string> save_member_seed(StorySourcesSession& session,
                                                         std::string_view title,
                                                         std::string_view what_happened,
                                                         std::string_view why_it_mattered,
                                                         std::int64_t now) {
    // Read from disk at each call, because the switch may have been turned off or given to another
    // member since the session was opened.
    const auto flag = stories::read_sources_flag(session.data_folder);
    if (!flag || !owner_ids_equal(*flag, session.owner))
        return std::unexpected("Switch on notes from your Mac in Story sources first.");
    // Checked before the seed is queued; otherwise a seed could be left waiting with no note made
    // from it.
    if (!session.word_list)
        return std::unexpected(std::string(kNoWordList));
    // A blank answer becomes no value at all. Any other is passed on as typed, untrimmed.
    std::optional<std::string_view> why;
    if (!base::trim_white_space(why_it_mattered).empty())
        why = why_it_mattered;
    auto seed = stories::build_seed(title, what_happened, why, {}, stories::SeedAgent::Member,
                                    base::format_utc_timestamp(now));
    if (!seed)
        return std::unexpected(stories::seed_error_message(seed.error()));
    const stories::SaveSeedResult saved =
        stories::save_seed(session.data_folder, session.owner, *seed);
    std::string seed_id;
    // The last branch takes the one remaining alternative, IoError. A new alternative in
    // SaveSeedResult needs its own branch, or std::get throws there.
    if (const auto* ok = std::get_if<stories::SeedSaved>(&saved))
        seed_id = ok->id;
    else if (const auto* rule = std::get_if<stories::SeedError>(&saved))
        return std::unexpected(stories::seed_error_message(*rule));
    else if (std::holds_alternative<stories::SeedsOff>(saved))
        return std::unexpected("Story sources are off on this Mac.");
    else if (std::holds_alternative<stories::QueueFull>(saved))
        return std::unexpected("You have " + std::to_string(stories::kQueueCapacity) +
                               " seeds waiting. Review some first.");
    else
        return std::unexpected(std::get<base::IoError>(saved).message);
    // The seed is already in the queue by now, so an error from here on does not take it back.
    auto note = note_from_seed(session.store, seed_id, *seed, *session.word_list, now);
    if (!note)
        return std::unexpected(note.error());
    // Two layers: the outer one carries an error, the inner one is empty when the seed already has
    // a note.
    if (!*note)
        return std::unexpected("That seed is already saved.");
    return **note;
}

}  // namespace kivo::work_notes
