/*
 * Turns page commands into prompts for an agent program and hands the parsed reply back as JSON.
 * Each agent command reads its own arguments, calls start for the agent, the owner and the
 * program, then builds a prompt from the session's cards while holding state_.mutex. The slow run
 * works only on values copied out of that block. The write-up also takes a fingerprint of the card
 * with the prompt, and needs it when the reply is applied to the store. The handlers installed by
 * register_all share one AgentJobs object and keep it alive. The reminder and the fluency scan
 * read no cards.
 */
#include "desktop/work_notes/agent_job_commands.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/owner_ids.h"
#include "base/unicode_text.h"
#include "desktop/processing/fluency_profile.h"
#include "desktop/processing/agent_run.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/owner_checks.h"
#include "desktop/work_notes/snapshot.h"
#include "desktop/work_notes/written_up.h"

namespace kivo::work_notes {

namespace {

using nlohmann::json;
using processing::WriterAgent;
using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;

// What every agent command settles before it reads a card: the agent, the account's ids and the
// agent's program.
struct JobStart {
    WriterAgent agent;
    OwnerIds owner;
    ingestion::AgentCli cli;
};

// Must be owned by a shared_ptr before register_all is called, because shared_from_this throws
// std::bad_weak_ptr otherwise.
class AgentJobs : public std::enable_shared_from_this<AgentJobs> {
  public:
    AgentJobs(StorySourcesState& state, StorySourcesHost& host, AgentJobServices services)
        : state_(state), host_(host), services_(std::move(services)) {}

    // The arguments are read in the order the page gives them (the account, then the agent); then
    // the agent is checked before the account's ids.
    std::expected<JobStart, std::string> start(const CommandArgs& args) {
        auto account = read_account_args(args);
        if (!account)
            return std::unexpected(account.error());
        auto agent_arg = args.optional_text("agent");
        if (!agent_arg)
            return std::unexpected(agent_arg.error());
        // An absent agent arrives here as an empty optional, not as an error; the tests get Claude
        // Code that way.
        auto agent = processing::parse_writer_agent(*agent_arg);
        if (!agent)
            return std::unexpected(agent.error());
        auto ids = account->ids();
        if (!ids)
            return std::unexpected(ids.error());
        // Comes last, so that bad arguments or a bad account are refused before a program is
        // looked up.
        auto cli = processing::resolve_writer_agent(*agent, services_.caches, services_.search());
        if (!cli)
            return std::unexpected(cli.error());
        return JobStart{*agent, *ids, std::move(*cli)};
    }

    CommandResult write_up(const CommandArgs& args) {
        auto id = args.text("id");
        if (!id)
            return fail(id.error());
        auto job = start(args);
        if (!job)
            return fail(job.error());
        // Declared outside the block because they outlive the lock. The session pointer and the
        // notes reference must not: the store can change as soon as the mutex is released.
        std::string prompt, fingerprint;
        {
            std::lock_guard lock(state_.mutex);
            auto session = session_of(state_, job->owner);
            if (!session)
                return fail(session.error());
            const auto& notes = (*session)->store.file.notes;
            auto card = std::find_if(notes.begin(), notes.end(),
                                     [&](const WorkNote& n) { return n.id == *id; });
            // A card that isn't in the store gets the same message as one that changed during the
            // run.
            if (card == notes.end())
                return fail(processing::agent_error_text(job->agent, processing::kCardChanged));
            // A word list that isn't loaded goes on as null, and write_up_prompt's error, if it
            // gives one, is returned as it is.
            const RedactionContext* context =
                (*session)->word_list ? &*(*session)->word_list : nullptr;
            auto built = processing::write_up_prompt(card->title, card->text, context);
            if (!built)
                return fail(built.error());
            prompt = std::move(*built);
            // Hashed under the same lock as the prompt, so both describe the same version of the
            // card.
            fingerprint = story_text_hash(card->title, card->text);
        }
        auto reply = processing::write_up_with_agent(services_.runner, job->agent, job->cli, prompt,
                                                     services_.agent_timeout_secs);
        if (!reply)
            return fail(reply.error());
        std::lock_guard lock(state_.mutex);
        // Looked up again rather than reused: during the run the member may have signed out or
        // another account may have signed in.
        auto session = session_of(state_, job->owner);
        if (!session)
            return fail(session.error());
        // The list can also go away during the run, and the reply can't be applied without it.
        if (!(*session)->word_list)
            return fail(processing::agent_error_text(job->agent, processing::kWriteUpFailed));
        const RedactionContext context = *(*session)->word_list;
        // The fingerprint lets an edit made during the run win: the reply is refused and the card
        // keeps the edited text.
        if (auto applied = apply_write_up((*session)->store, *id, fingerprint, *reply, context,
                                          services_.clock.unix_seconds());
            !applied)
            return fail(processing::agent_error_text(job->agent, applied.error()));
        // Taken while the lock is still held, so the page gets the state exactly as this write-up
        // left it.
        return snapshot_locked(state_, host_);
    }

    CommandResult group_themes(const CommandArgs& args) {
        auto asked = args.texts("ids");
        if (!asked)
            return fail(asked.error());
        auto job = start(args);
        if (!job)
            return fail(job.error());
        std::string prompt;
        std::vector<std::string> known;
        {
            std::lock_guard lock(state_.mutex);
            auto session = session_of(state_, job->owner);
            if (!session)
                return fail(session.error());
            // Collapses repeated ids. Cards follow the store's order, not the page's, and unknown
            // ids match nothing: n3, n1, gone gives n1, n3.
            const std::set<std::string> wanted(asked->begin(), asked->end());
            std::vector<processing::ThemeItemSource> items;
            for (const WorkNote& note : (*session)->store.file.notes) {
                // Counts matched cards, not notes looked at, so the first kThemeCardLimit wanted
                // cards in store order are used.
                if (items.size() == processing::kThemeCardLimit)
                    break;
                if (wanted.contains(note.id))
                    items.push_back(
                        {note.id, note.title, note.text, note.occurred_at, note.project});
            }
            const RedactionContext* context =
                (*session)->word_list ? &*(*session)->word_list : nullptr;
            auto built = processing::themes_prompt(items, context);
            if (!built)
                return fail(built.error());
            prompt = std::move(*built);
            // Filled from the cards that went into the prompt, not from the ids asked for, so a
            // theme can't name a card the agent never saw.
            for (const auto& item : items)
                known.push_back(item.id);
        }
        auto themes = processing::group_themes_with_agent(
            services_.runner, job->agent, job->cli, prompt, known, services_.agent_timeout_secs);
        if (!themes)
            return fail(themes.error());
        return processing::themes_json(*themes);
    }

    CommandResult draft_story(const CommandArgs& args) {
        auto asked = args.texts("ids");
        if (!asked)
            return fail(asked.error());
        // Extras are optional. When given, they are cards that come from the page and not from the
        // store.
        auto extras = args.optional_record<std::vector<processing::StoryCard>>(
            "extras", [](const json& value) { return read_extra_cards(value); });
        if (!extras)
            return fail(extras.error());
        auto theme = args.optional_text("theme");
        if (!theme)
            return fail(theme.error());
        auto job = start(args);
        if (!job)
            return fail(job.error());
        std::string prompt;
        RedactionContext context;
        {
            std::lock_guard lock(state_.mutex);
            auto session = session_of(state_, job->owner);
            if (!session)
                return fail(session.error());
            const std::set<std::string> wanted(asked->begin(), asked->end());
            std::vector<processing::StoryCard> cards;
            for (const WorkNote& note : (*session)->store.file.notes)
                if (wanted.contains(note.id))
                    cards.push_back({note.title, note.text});
            // Placed after the stored cards, so one stored card and two extras become cards 1, 2
            // and 3 of the prompt.
            if (*extras)
                cards.insert(cards.end(), (*extras)->begin(), (*extras)->end());
            const RedactionContext* loaded =
                (*session)->word_list ? &*(*session)->word_list : nullptr;
            auto built = processing::story_prompt(theme->value_or(""), cards, loaded);
            if (!built)
                return fail(built.error());
            prompt = std::move(*built);
            // Dereferenced without a check: story_prompt has to refuse a null list above, as the
            // tests expect. The copy lets the run use the list after the lock is gone.
            context = *loaded;
        }
        auto story = processing::draft_story_with_agent(
            services_.runner, job->agent, job->cli, prompt, context, services_.agent_timeout_secs);
        if (!story)
            return fail(story.error());
        return processing::drafted_story_json(*story);
    }

    CommandResult weekly_notify(const CommandArgs& args) {
        auto body = args.text("body");
        if (!body)
            return fail(body.error());
        const std::string_view trimmed = base::trim_white_space(*body);
        // The limit applies after trimming and counts characters rather than bytes, so 160 pass
        // and 161 are refused.
        if (trimmed.empty() || base::char_count(trimmed) > 160)
            return fail(std::string(kReminderNotShown));
        // The reminder is a courtesy: a desktop that refuses it changes nothing for the page.
        (void)services_.notifications.show("Story sources", trimmed);
        return nullptr;
    }

    static std::expected<std::vector<processing::StoryCard>, std::string> read_extra_cards(
        const json& value) {
        // This order fixes which text is which below: texts[0] is the title and texts[1] the text.
        // It is also the order for a card sent as a pair.
        static constexpr std::string_view kFields[] = {"title", "text"};
        auto records = read_text_records(value, "StoryExtraCard", kFields);
        if (!records)
            return std::unexpected(records.error());
        std::vector<processing::StoryCard> cards;
        for (auto& texts : *records)
            cards.push_back({std::move(texts[0]), std::move(texts[1])});
        return cards;
    }

    void register_all(commands::CommandTable& table) {
        auto body = [&](std::string_view name,
                        std::function<CommandResult(AgentJobs&, const CommandArgs&)> run) {
            // Each handler holds its own shared_ptr, so the object lives as long as one handler
            // remains in the table.
            table.set_body(
                name, [self = shared_from_this(), run = std::move(run)](
                          const CommandArgs& args, CommandContext&) { return run(*self, args); });
        };
        body("story_sources_write_up", &AgentJobs::write_up);
        body("story_sources_group_themes", &AgentJobs::group_themes);
        body("story_sources_draft_story", &AgentJobs::draft_story);
        body("story_weekly_notify", &AgentJobs::weekly_notify);
        // The page holds its weekly reminder back only on false; nothing here ever says so.
        table.set_body(
            "story_notifications_allowed",
            [](const CommandArgs&, CommandContext&) -> CommandResult { return nullptr; });
    }

  private:
    // Held by reference, as are most of the services, so their owners must outlive the registered
    // handlers.
    StorySourcesState& state_;
    StorySourcesHost& host_;
    AgentJobServices services_;
};

}  // namespace

void register_agent_job_commands(commands::CommandTable& table, StorySourcesState& state,
                                 StorySourcesHost& host, AgentJobServices services) {
    // The shared_ptr made here ends with this statement; the copies inside the handlers keep the
    // object.
    std::make_shared<AgentJobs>(state, host, std::move(services))->register_all(table);
}

void register_fluency_commands(commands::CommandTable& table,
                               std::function<ingestion::FluencyScanEnv()> scan_env) {
    table.set_body("ai_fluency_scan",
                   [scan_env = std::move(scan_env)](const CommandArgs& args,
                                                    CommandContext&) -> CommandResult {
                       auto days = args.optional_i64("days");
                       if (!days)
                           return fail(days.error());
                       auto tools = args.optional_texts("tools");
                       if (!tools)
                           return fail(tools.error());
                       // The environment is built anew for each scan, so values such as its
                       // current time aren't frozen at registration.
                       return processing::fluency_scan_json(
                           processing::run_fluency_scan(*days, *tools, scan_env()));
                   });
}

}  // namespace kivo::work_notes
