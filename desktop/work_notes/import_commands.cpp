#include "desktop/work_notes/import_commands.h"

#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "desktop/ingestion/chat_export.h"
#include "desktop/work_notes/chat_import.h"
#include "desktop/work_notes/import_candidates.h"
#include "desktop/work_notes/import_run.h"
#include "desktop/ingestion/program_runner.h"
#include "base/files.h"
#include "desktop/stories/story_keys.h"
#include "base/unicode_text.h"
#include "desktop/work_notes/owner_checks.h"
#include "desktop/work_notes/shelves.h"

namespace kivo::work_notes {

namespace {

using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;
using commands::Reply;

constexpr std::string_view kAlreadyImporting = "Already bringing in earlier work.";
constexpr std::string_view kChooseAgain = "Choose the export again.";
constexpr std::string_view kAccountChanged =
    "Your account changed while you were choosing. Choose the export again.";
constexpr std::string_view kPickTitle = "Choose your Claude or ChatGPT export";
constexpr std::string_view kProgressEvent = "story-export-progress";

// What the store knows, copied under the lock so a long read can test keys without it.
struct KnownKeys {
    std::unordered_set<std::string> known;    // `seen` and the ids of notes on both shelves
    std::unordered_set<std::string> skipped;  // keys of `skipped_keys`
    Salt salt{};

    explicit KnownKeys(const WorkNotesStore& store) : salt(store.salt) {
        known.insert(store.file.seen.begin(), store.file.seen.end());
        for (const WorkNote& note : store.file.notes)
            known.insert(note.id);
        for (const WorkNote& note : store.file.skipped)
            known.insert(note.id);
        for (const auto& [key, at] : store.file.skipped_keys)
            skipped.insert(key);
    }
    bool knows(std::string_view key) const {
        if (known.contains(std::string(key)))
            return true;
        const std::string story_key = stories::derive_story_key(salt, key);
        return known.contains(story_key) || skipped.contains(story_key);
    }
};

class ImportCommands : public std::enable_shared_from_this<ImportCommands> {
  public:
    ImportCommands(StorySourcesState& state, StorySourcesHost& host, const platform::Clock& clock,
                   ImportServices services)
        : state_(state), host_(host), clock_(clock), services_(std::move(services)) {}

    void register_all(commands::CommandTable& table) {
        auto self = shared_from_this();
        table.set_body("story_sources_export_pick", [self](const CommandArgs&, CommandContext&) {
            return self->export_pick();
        });
        table.set_body("story_sources_export_import",
                       [self](const CommandArgs& args, CommandContext&) {
                           return self->export_import(args);
                       });
        table.set_body("story_sources_import_estimate",
                       [self](const CommandArgs& args, CommandContext&) {
                           return self->import_estimate(args);
                       });
        table.set_body("story_sources_import", [self](const CommandArgs& args, CommandContext&) {
            return self->import_work(args);
        });
    }

  private:
    std::int64_t now() const { return clock_.unix_seconds(); }

    // The snapshot as the pane draws it; takes the lock.
    Reply snapshot() { return snapshot_reply(state_, host_); }

    void pause(ImportPause at) {
        if (services_.paused)
            services_.paused(at);
    }

    // Clears `import_running` on every way out of an import.
    struct RunningImport {
        StorySourcesState& state;
        ~RunningImport() {
            std::lock_guard lock(state.mutex);
            state.import_running = false;
        }
    };

    CommandResult export_pick() {
        OwnerIds owner;
        {
            std::lock_guard lock(state_.mutex);
            auto session = signed_in(state_);
            if (!session)
                return fail(session.error());
            owner = (*session)->owner;
        }
        platform::OpenFileRequest request;
        request.title = std::string(kPickTitle);
        request.filters.push_back({"Export (.zip)", {"*.zip"}});
        auto picked = services_.dialog.pick_file(request);
        if (!picked)
            return fail(picked.error());
        if (!*picked || (*picked)->empty())
            return nullptr;
        const Path path = **picked;
        std::uint64_t pick;
        {
            std::lock_guard lock(state_.mutex);
            if (!signed_in_as(state_, owner))
                return fail(kAccountChanged);
            pick = ++state_.pick_count;
            state_.picked_export = PickedExport{owner, path, pick};
        }
        const std::string name = base::repair_utf8(path.filename().string());
        // The quick look stops after the first 25 conversations, but those can lie far into a
        // large archive (a long conversation is megabytes): the page shows how far it has read.
        auto emit = services_.emit;
        auto source = ingestion::open_picked_export(
            path, [emit](std::uint64_t read, std::uint64_t total) {
                if (emit)
                    emit(kProgressEvent, Reply{{"read", read}, {"total", total}, {"step", "pick"}});
            });
        std::uint64_t room;
        {
            std::lock_guard lock(state_.mutex);
            if (!state_.picked_export || state_.picked_export->pick != pick)
                return nullptr;
            auto session = signed_in(state_);
            if (!session)
                return fail(session.error());
            room = work_notes::inbox_room((*session)->store);
        }
        Reply answer = Reply::object();
        answer["name"] = name;
        answer["info"] = source ? ingestion::export_source_json(*source) : Reply(nullptr);
        answer["error"] =
            source ? Reply(nullptr) : Reply(ingestion::export_error_message(source.error()));
        answer["keep"] = std::min<std::uint64_t>(room, work_notes::kImportCap);
        answer["room"] = room;
        return answer;
    }

    CommandResult export_import(const CommandArgs& args) {
        auto from = args.i64("from");
        if (!from)
            return fail(from.error());
        auto to = args.i64("to");
        if (!to)
            return fail(to.error());
        auto projects = args.optional_texts("projects");
        if (!projects)
            return fail(projects.error());
        auto include_unfiled = args.boolean("includeUnfiled");
        if (!include_unfiled)
            return fail(include_unfiled.error());
        auto ids = read_owner_args(args);
        if (!ids)
            return fail(ids.error());

        Path path;
        {
            std::lock_guard lock(state_.mutex);
            if (state_.import_running)
                return fail(kAlreadyImporting);
            if (auto session = signed_in(state_); !session)
                return fail(session.error());
            if (!state_.picked_export || !owner_ids_equal(state_.picked_export->owner, *ids))
                return fail(kChooseAgain);
            path = state_.picked_export->path;
            state_.import_running = true;
        }
        RunningImport running{state_};

        const std::int64_t started = now();
        ingestion::ExportFilter filter;
        filter.from = *from;
        filter.to = std::min(*to, started);
        if (*projects)
            filter.projects = std::set<std::string>((*projects)->begin(), (*projects)->end());
        filter.include_unfiled = *include_unfiled;

        std::optional<KnownKeys> known;
        std::uint64_t room;
        {
            std::lock_guard lock(state_.mutex);
            auto session = session_with_words(state_, *ids);
            if (!session)
                return fail(session.error());
            known.emplace((*session)->store);
            room = work_notes::inbox_room((*session)->store);
        }
        Reply outcome = nullptr, export_error = nullptr;
        if (room == 0) {
            outcome = work_notes::chat_import_outcome_json(work_notes::full_inbox_outcome());
        } else {
            auto emit = services_.emit;
            auto scan = ingestion::open_export(
                path, filter, std::min<std::uint64_t>(room, work_notes::kImportCap),
                [&known](std::string_view key) { return known->knows(key); },
                [emit](std::uint64_t read, std::uint64_t total) {
                    if (emit)
                        emit(kProgressEvent, Reply{{"read", read}, {"total", total}});
                });
            pause(ImportPause::export_read);
            if (!scan) {
                export_error = ingestion::export_error_message(scan.error());
            } else {
                std::lock_guard lock(state_.mutex);
                auto session = session_with_words(state_, *ids);
                if (!session)
                    return fail(session.error());
                const RedactionContext terms = *(*session)->word_list;
                auto done = work_notes::run_chat_import((*session)->store, *scan, terms, started);
                if (!done)
                    return fail(done.error());
                outcome = work_notes::chat_import_outcome_json(*done);
            }
        }
        Reply answer = Reply::object();
        answer["outcome"] = std::move(outcome);
        answer["export_error"] = std::move(export_error);
        answer["snapshot"] = snapshot();
        return answer;
    }

    struct ImportRequest {
        std::uint32_t days = 0;
        bool sessions = false, prs = false, other_repos = false;
    };
    static std::expected<ImportRequest, std::string> import_request(const CommandArgs& args) {
        auto days = args.u32("days");
        if (!days)
            return std::unexpected(days.error());
        auto sessions = args.boolean("sessions");
        if (!sessions)
            return std::unexpected(sessions.error());
        auto prs = args.boolean("prs");
        if (!prs)
            return std::unexpected(prs.error());
        auto other = args.boolean("otherRepos");
        if (!other)
            return std::unexpected(other.error());
        return ImportRequest{*days, *sessions, *prs, *other};
    }

    // The member's home folder as gh's working folder: "/" without one.
    static std::string home_text() {
        auto home = base::home_dir();
        return home ? base::repair_utf8(home->string()) : std::string("/");
    }

    std::optional<work_notes::GhRunner> gh_runner(const ingestion::JobDeadline& job) {
        auto gh = services_.find_gh ? services_.find_gh() : std::nullopt;
        if (!gh)
            return std::nullopt;
        return work_notes::GhRunner(
            [program = *gh, home = home_text(), job = &job](
                const std::vector<std::string>& args) -> std::optional<std::string> {
                auto outcome = ingestion::run_with_timeout(ingestion::RunRequest{
                    .program = program, .args = args, .cwd = home,
                    .timeout_secs = ingestion::kGhTimeoutSecs, .env = {}, .clear_env = false, .input = {},
                    .job = job});
                if (outcome.status != ingestion::RunStatus::output)
                    return std::nullopt;
                return std::move(outcome.output);
            });
    }

    std::vector<work_notes::TranscriptRoot> transcript_roots() {
        auto home = base::home_dir();
        return work_notes::agent_transcript_roots(home ? std::optional(home->string())
                                                      : std::nullopt);
    }

    CommandResult import_estimate(const CommandArgs& args) {
        auto request = import_request(args);
        if (!request)
            return fail(request.error());
        work_notes::ImportWindows windows;
        {
            std::lock_guard lock(state_.mutex);
            auto session = signed_in(state_);
            if (!session)
                return fail(session.error());
            if (!(*session)->word_list)
                return fail(kNoWordList);
            windows = work_notes::import_windows((*session)->store.file.import, request->days,
                                                request->sessions, request->prs,
                                                request->other_repos, now());
        }
        const ingestion::JobDeadline deadline(clock_, services_.job_limit);
        const auto candidates = work_notes::search_merged_prs(windows, transcript_roots(),
                                                              gh_runner(deadline), &deadline);
        std::lock_guard lock(state_.mutex);
        auto session = signed_in(state_);
        if (!session)
            return fail(session.error());
        Reply estimate = work_notes::import_estimate_json(
            work_notes::estimate_import((*session)->store, windows, candidates));
        if (deadline.rest_left())
            estimate["cut_short"] = true;
        return estimate;
    }

    CommandResult import_work(const CommandArgs& args) {
        auto request = import_request(args);
        if (!request)
            return fail(request.error());
        auto ids = read_owner_args(args);
        if (!ids)
            return fail(ids.error());
        {
            std::lock_guard lock(state_.mutex);
            if (state_.import_running)
                return fail(kAlreadyImporting);
            state_.import_running = true;
        }
        RunningImport running{state_};
        const std::int64_t started = now();
        work_notes::ImportWindows windows;
        {
            std::lock_guard lock(state_.mutex);
            auto session = session_with_words(state_, *ids);
            if (!session)
                return fail(session.error());
            windows = work_notes::import_windows((*session)->store.file.import, request->days,
                                                request->sessions, request->prs,
                                                request->other_repos, started);
        }
        const ingestion::JobDeadline deadline(clock_, services_.job_limit);
        const auto gh = gh_runner(deadline);
        const auto candidates =
            work_notes::search_merged_prs(windows, transcript_roots(), gh, &deadline);
        pause(ImportPause::searched);
        std::vector<std::string> urls;
        std::vector<std::size_t> positions;
        work_notes::ImportEstimate chosen;
        {
            std::lock_guard lock(state_.mutex);
            auto session = session_of(state_, *ids);
            if (!session)
                return fail(session.error());
            const WorkNotesStore& store = (*session)->store;
            const std::uint64_t budget =
                std::min<std::uint64_t>(work_notes::inbox_room(store), work_notes::kImportNoteCap);
            urls = work_notes::import_pr_keys(store, windows, candidates, budget);
            positions =
                work_notes::drop_seen_items(candidates.sessions, store, work_notes::kSessionScanCap);
            chosen = work_notes::estimate_import(store, windows, candidates);
        }
        const auto fetched =
            work_notes::fetch_pr_by_url(urls, positions, candidates, gh, &deadline);
        pause(ImportPause::prs_fetched);
        Reply outcome;
        {
            std::lock_guard lock(state_.mutex);
            auto session = session_with_words(state_, *ids);
            if (!session)
                return fail(session.error());
            const RedactionContext terms = *(*session)->word_list;
            auto summary = work_notes::run_import((*session)->store, windows, candidates, fetched,
                                                 terms, started);
            if (!summary)
                return fail(summary.error());
            summary->other_repo_prs = chosen.other_repo_prs;
            summary->total = chosen.total;
            if (deadline.rest_left()) {
                summary->cut_short = true;
                summary->more = true;
            }
            outcome = work_notes::import_summary_json(*summary);
        }
        Reply answer = Reply::object();
        answer["outcome"] = std::move(outcome);
        answer["snapshot"] = snapshot();
        return answer;
    }

    StorySourcesState& state_;
    StorySourcesHost& host_;
    const platform::Clock& clock_;
    ImportServices services_;
};

}  // namespace

void register_import_commands(commands::CommandTable& table, StorySourcesState& state,
                              StorySourcesHost& host, const platform::Clock& clock,
                              ImportServices services) {
    std::make_shared<ImportCommands>(state, host, clock, std::move(services))->register_all(table);
}

}  // namespace kivo::work_notes
