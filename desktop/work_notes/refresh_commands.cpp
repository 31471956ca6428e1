/*
 * Runs one refresh as slow reading done without the Story-sources lock, alternating with three
 * short holds that touch the store. The first hold copies the owner and the known keys, the second
 * files upkeep, seeds and sessions and picks branches, and the third settles the gh answers and
 * takes the snapshot that becomes the reply. Because the session may end or change hands in the
 * gaps, each hold reads state.session afresh, and work gathered for one member is filed only while
 * that member is still signed in. The ids collected on the way decide whether a notification is
 * built, and it is shown last.
 */
#include "desktop/work_notes/refresh_commands.h"

#include <fmt/format.h>

#include "desktop/ingestion/pr_lookup.h"
#include "desktop/ingestion/session_discovery.h"
#include "desktop/stories/story_seeds.h"
#include "desktop/work_notes/owner_checks.h"
#include "desktop/work_notes/refresh.h"
#include "desktop/work_notes/shelves.h"
#include "desktop/work_notes/snapshot.h"

namespace kivo::work_notes {

namespace {

using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;

// Keeps references to the state, host and clock, so these must outlive the registered command; the
// services are its own copy.
struct Refresh {
    StorySourcesState& state;
    StorySourcesHost& host;
    const platform::Clock& clock;
    RefreshServices services;

    // The caller holds the lock.
    commands::Reply snapshot_locked() { return work_notes::snapshot_locked(state, host); }

    CommandResult run(bool prompts) {
        // 1. Without the lock: the recent session files, the time and gh.
        const ingestion::JobDeadline deadline(clock, services.job_limit);
        auto home = services.home ? services.home() : std::nullopt;
        // A clock set before 1970 counts as 0. This one value serves the whole refresh, so the
        // expiry, filing and settling steps agree on the time however long the lookups take.
        const std::int64_t now = std::max<std::int64_t>(clock.unix_seconds(), 0);
        auto files = ingestion::list_recent_session_files(home, now, &deadline);
        auto gh = services.find_gh ? services.find_gh(deadline) : std::nullopt;

        // 2-3. What the store knows.
        OwnerIds owner;
        // Stays empty when the session has no word list; discovery is then skipped, and the second
        // hold has no sessions to file.
        std::optional<KnownKeySnapshot> known;
        {
            // The early return builds its snapshot before the guard is destroyed, so
            // snapshot_locked still runs under the lock; the later holds rely on the same order.
            std::lock_guard lock(state.mutex);
            if (!state.session)
                return snapshot_locked();
            owner = state.session->owner;
            if (state.session->word_list)
                known = known_keys_snapshot(state.session->store);
        }

        // 4. Without the lock: the sessions the store does not know yet.
        std::vector<ScannedSession> discovered;
        if (known)
            discovered =
                ingestion::discover_session_work(files, now, gh.has_value(), *known, &deadline);
        if (services.paused)
            services.paused(RefreshPause::sessions_read);

        // 5-9. Upkeep, seeds, sessions and the branches due for a pull-request check.
        std::vector<std::string> seed_ids, work_ids;
        std::vector<PrCheckRequest> checks;
        // Kept apart from owner: the branches belong to whoever is signed in at the second hold,
        // who may not be the member of the first.
        OwnerIds checks_owner;
        {
            std::lock_guard lock(state.mutex);
            if (!state.session)
                return snapshot_locked();
            auto& session = *state.session;
            auto queue = base::story_seeds_dir(session.owner, session.data_folder);
            if (auto upkeep = expire_and_compact(session.store, now, queue); !upkeep)
                return std::unexpected(upkeep.error());
            const RedactionContext* terms = session.word_list ? &*session.word_list : nullptr;
            // Needs no owner check, since the queue folder is worked out from the session held
            // right now and not from anything read earlier.
            auto seeds = import_seed_queue(session.store, terms, now, queue);
            if (!seeds)
                return std::unexpected(seeds.error());
            seed_ids = std::move(*seeds);
            // The sessions were filtered against the first owner's known keys; if another member
            // has signed in since, they are left out of that member's store.
            if (signed_in_as(state, owner)) {
                auto notes = rescan_notes(session.store, std::move(discovered), terms, now,
                                          gh.has_value());
                if (!notes)
                    return std::unexpected(notes.error());
                work_ids = std::move(*notes);
            }
            checks_owner = session.owner;
            auto picked = pick_pr_checks(session.store, now);
            if (!picked)
                return std::unexpected(picked.error());
            checks = std::move(*picked);
        }

        // 10. Without the lock: one gh lookup after another.
        std::vector<PrCheckResult> results;
        // Without gh the lookup keeps its default value, but the key is still passed on, so each
        // picked branch reaches apply_pr_checks with a result.
        for (const auto& check : checks) {
            ingestion::PrLookup lookup;
            if (gh)
                lookup = ingestion::pr_for_branch(
                    {check.key, check.cwd, check.branch, check.first_ts, check.origin}, *gh, home,
                    &deadline);
            results.push_back({check.key, std::move(lookup)});
        }
        if (services.paused)
            services.paused(RefreshPause::prs_looked_up);

        // 11-14. Settle the lookups, decide the prompt, take the snapshot.
        std::optional<RefreshPrompt> prompt;
        commands::Reply answer;
        {
            std::lock_guard lock(state.mutex);
            if (!state.session)
                return snapshot_locked();
            auto& session = *state.session;
            if (signed_in_as(state, checks_owner)) {
                const RedactionContext* terms = session.word_list ? &*session.word_list : nullptr;
                auto promoted = apply_pr_checks(session.store, std::move(results), terms, now);
                if (!promoted)
                    return std::unexpected(promoted.error());
                work_ids.insert(work_ids.end(), promoted->begin(), promoted->end());
            }
            // The new ids are tested first because allow_prompt_today uses up one of the day's
            // prompts. If it fails, the refresh goes without a notification but still answers.
            if (prompts && (!seed_ids.empty() || !work_ids.empty())) {
                auto allowed = allow_prompt_today(session.store, format_local_date(now));
                if (allowed && *allowed)
                    prompt = refresh_prompt(session.store, seed_ids, work_ids);
            }
            // Taken after settling, so the reply already shows the notes the lookups added or
            // replaced.
            answer = snapshot_locked();
        }
        if (deadline.rest_left())
            answer["cut_short"] = true;
        // 15. The notification, after the lock is released.
        if (prompt && services.notify)
            services.notify(prompt->title, prompt->body);
        return answer;
    }
};

}  // namespace

std::optional<RefreshPrompt> refresh_prompt(const WorkNotesStore& store,
                                            const std::vector<std::string>& seed_ids,
                                            const std::vector<std::string>& work_ids) {
    // New work goes before seeds, and the last id of the chosen list names the note.
    const std::string* named = !work_ids.empty() ? &work_ids.back()
                               : !seed_ids.empty() ? &seed_ids.back()
                                                   : nullptr;
    if (!named)
        return std::nullopt;
    const WorkNote* note = nullptr;
    for (const auto& candidate : store.file.notes)
        if (candidate.id == *named) {
            note = &candidate;
            break;
        }
    // An id that is not among store.file.notes gives no prompt, because there is no title to show.
    if (!note)
        return std::nullopt;
    RefreshPrompt prompt;
    prompt.title = work_ids.empty() ? "A story seed is waiting in Story sources"
                                    : "Save this session as a story seed?";
    // Cannot wrap below zero, since a named note means at least one id. One seed and two work ids
    // give 1 + 2 - 1 = 2, so the text ends with "and 2 more".
    auto more = seed_ids.size() + work_ids.size() - 1;
    if (more == 0)
        prompt.body = note->title;
    else if (more == 1)
        prompt.body = note->title + " \u00B7 and 1 more in Story sources";
    else
        prompt.body = fmt::format("{} \u00B7 and {} more in Story sources", note->title, more);
    return prompt;
}

void register_refresh_command(commands::CommandTable& table, StorySourcesState& state,
                              StorySourcesHost& host, const platform::Clock& clock,
                              RefreshServices services) {
    // The body shares ownership of this Refresh, which therefore lives as long as the command
    // stays registered.
    auto refresh = std::make_shared<Refresh>(Refresh{state, host, clock, std::move(services)});
    table.set_body("story_sources_refresh",
                   [refresh](const CommandArgs& args, CommandContext&) -> CommandResult {
                       auto prompts = args.boolean("prompts");
                       if (!prompts)
                           return fail(prompts.error());
                       return refresh->run(*prompts);
                   });
}

}  // namespace kivo::work_notes
