#include "desktop/work_notes/story_sources_commands.h"

#include <functional>
#include <memory>

#include "desktop/processing/terms.h"
#include "desktop/stories/story_seeds.h"
#include "desktop/stories/story_switches.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/owner_checks.h"
#include "desktop/work_notes/shelves.h"

namespace kivo::work_notes {

namespace {

using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;
using commands::Reply;
using nlohmann::json;

constexpr std::string_view kNewerSignIn = "A newer sign-in is already in place.";
constexpr std::string_view kNoDataFolder = "No app data folder.";

class Commands : public std::enable_shared_from_this<Commands> {
  public:
    Commands(StorySourcesState& state, StorySourcesHost& host, const platform::Clock& clock)
        : state_(state), host_(host), clock_(clock) {}

    std::int64_t now() const { return clock_.unix_seconds(); }

    // The caller holds the lock.
    Reply snapshot_locked() { return work_notes::snapshot_locked(state_, host_); }
    Reply snapshot() { return snapshot_reply(state_, host_); }

    CommandResult sign_in(const CommandArgs& args) {
        auto account = read_account_args(args);
        if (!account)
            return fail(account.error());
        auto ready = args.boolean("ready");
        if (!ready)
            return fail(ready.error());
        auto generation = args.u64("generation");
        if (!generation)
            return fail(generation.error());
        auto hook = args.optional_boolean("hook");
        if (!hook)
            return fail(hook.error());
        auto ids = account->ids();
        if (!ids)
            return fail(ids.error());
        const bool hook_on = hook->value_or(true);
        Reply answer;
        {
            std::lock_guard lock(state_.mutex);
            if (*generation < state_.generation)
                return fail(kNewerSignIn);
            if (!state_.data_folder)
                return fail(kNoDataFolder);
            const Path data = *state_.data_folder;
            const bool same_owner = signed_in_as(state_, *ids);
            if (state_.picked_export && !owner_ids_equal(state_.picked_export->owner, *ids))
                state_.picked_export.reset();
            if (!same_owner)
                if (auto off = switch_files_off(data); !off)
                    return fail(off.error());
            auto session = open_member_store(data, *ids, *ready, now(), state_.env);
            if (!session)
                return fail(session.error());
            const std::optional<OwnerIds> hook_owner =
                *ready && hook_on ? std::optional<OwnerIds>(*ids) : std::nullopt;
            if (auto flag = stories::write_hook_flag(data, hook_owner); !flag)
                return fail(flag.error().message);
            if (same_owner && *ready)
                session->word_list = std::move(state_.session->word_list);
            state_.session = std::move(*session);
            state_.generation = *generation;
            answer = snapshot_locked();
        }
        host_.set_tray_story_seed(*ready);
        host_.start_agent_probe();
        if (!hook_on)
            if (auto removed = host_.remove_stop_hook(); !removed && state_.env.log)
                state_.env.log("[stories] hook_removal failed");
        return answer;
    }

    CommandResult sign_out(const CommandArgs& args) {
        auto generation = args.u64("generation");
        if (!generation)
            return fail(generation.error());
        {
            std::lock_guard lock(state_.mutex);
            if (*generation < state_.generation)
                return nullptr;
            if (state_.data_folder)
                if (auto off = switch_files_off(*state_.data_folder); !off)
                    return fail(off.error());
            state_.session.reset();
            state_.picked_export.reset();
            state_.generation = *generation;
        }
        host_.set_tray_story_seed(false);
        return nullptr;
    }

    CommandResult withdraw(const CommandArgs& args) {
        auto ids = read_owner_args(args);
        if (!ids)
            return fail(ids.error());
        Reply answer;
        {
            std::lock_guard lock(state_.mutex);
            auto session = signed_in(state_);
            if (!session)
                return fail(session.error());
            if (auto withdrawn = withdraw_store(**session, *ids); !withdrawn)
                return fail(withdrawn.error());
            (void)host_.remove_stop_hook();
            answer = snapshot_locked();
        }
        host_.set_tray_story_seed(false);
        return answer;
    }

    CommandResult set_terms(const CommandArgs& args) {
        auto terms = args.record<TermsResponse>(
            "terms", [](const json& value) { return read_terms_response(value.dump()); });
        if (!terms)
            return fail(terms.error());
        auto account = read_account_args(args);
        if (!account)
            return fail(account.error());
        auto context = redaction_context_from_terms(*terms, home_dir_text());
        if (!context)
            return fail(context.error());
        auto ids = account->ids();
        if (!ids)
            return fail(ids.error());
        std::lock_guard lock(state_.mutex);
        auto session = session_of(state_, *ids);
        if (!session)
            return fail(session.error());
        (*session)->word_list = std::move(*context);
        return snapshot_locked();
    }

    CommandResult ack_restored() {
        {
            std::lock_guard lock(state_.mutex);
            auto session = signed_in(state_);
            if (!session)
                return fail(session.error());
            (*session)->store.restored = false;
        }
        return snapshot();
    }

    // The frame of the note commands: signed-in check, the operation under the lock, then the
    // snapshot under a second hold. `operation` returns the outcome's JSON text (or null).
    using Operation = std::function<std::expected<std::string, std::string>(StorySourcesSession&)>;
    CommandResult on_store(const Operation& operation, std::string_view outcome_key = {}) {
        std::string outcome;
        {
            std::lock_guard lock(state_.mutex);
            auto session = signed_in(state_);
            if (!session)
                return fail(session.error());
            auto done = operation(**session);
            if (!done)
                return fail(done.error());
            outcome = std::move(*done);
        }
        Reply snap = snapshot();
        if (outcome_key.empty())
            return snap;
        return outcome_and_snapshot(outcome_key, outcome, std::move(snap));
    }

    // {`outcome_key`: the outcome's text, `snapshot`}, in this order.
    static Reply outcome_and_snapshot(std::string_view outcome_key, const std::string& outcome,
                                      Reply snapshot) {
        Reply answer = Reply::object();
        answer[std::string(outcome_key)] = written_reply(outcome);
        answer["snapshot"] = std::move(snapshot);
        return answer;
    }

    // An operation that answers nothing but the snapshot.
    template <typename T>
    static std::expected<std::string, std::string> no_outcome(
        const std::expected<T, std::string>& done) {
        if (!done)
            return std::unexpected(done.error());
        return std::string("null");
    }

    static std::optional<Path> seed_queue(const StorySourcesSession& session) {
        return base::story_seeds_dir(session.owner, session.data_folder);
    }

    void register_all(commands::CommandTable& table) {
        auto body = [&](std::string_view name,
                        std::function<CommandResult(const CommandArgs&)> run) {
            table.set_body(name,
                           [self = shared_from_this(), run = std::move(run)](
                               const CommandArgs& args, CommandContext&) { return run(args); });
        };
        body("story_sources_sign_in", [this](const CommandArgs& a) { return sign_in(a); });
        body("story_sources_sign_out", [this](const CommandArgs& a) { return sign_out(a); });
        body("story_sources_withdraw", [this](const CommandArgs& a) { return withdraw(a); });
        body("story_sources_set_terms", [this](const CommandArgs& a) { return set_terms(a); });
        body("story_sources_list",
             [this](const CommandArgs&) -> CommandResult { return snapshot(); });
        body("story_sources_ack_restored", [this](const CommandArgs&) { return ack_restored(); });
        body("story_text_hash", [](const CommandArgs& a) -> CommandResult {
            auto title = a.text("title");
            if (!title)
                return fail(title.error());
            auto text = a.text("body");
            if (!text)
                return fail(text.error());
            return story_text_hash(*title, *text);
        });
        body("story_sources_edit", [this](const CommandArgs& a) -> CommandResult {
            auto id = a.text("id");
            if (!id)
                return fail(id.error());
            auto title = a.text("title");
            if (!title)
                return fail(title.error());
            auto text = a.text("text");
            if (!text)
                return fail(text.error());
            return on_store([&](StorySourcesSession& s) {
                return no_outcome(edit_note(s.store, *id, *title, *text));
            });
        });
        body("story_sources_tick", [this](const CommandArgs& a) -> CommandResult {
            auto id = a.text("id");
            if (!id)
                return fail(id.error());
            return on_store(
                [&](StorySourcesSession& s) -> std::expected<std::string, std::string> {
                    if (!s.word_list)
                        return std::unexpected(std::string(kNoWordList));
                    const RedactionContext terms = *s.word_list;
                    auto outcome = tick_note(s.store, *id, terms, now());
                    if (!outcome)
                        return std::unexpected(outcome.error());
                    return tick_outcome_json(*outcome);
                },
                "outcome");
        });
        body("story_sources_untick", [this](const CommandArgs& a) -> CommandResult {
            auto id = a.text("id");
            if (!id)
                return fail(id.error());
            return on_store(
                [&](StorySourcesSession& s) { return no_outcome(untick_note(s.store, *id)); });
        });
        body("story_sources_skip", [this](const CommandArgs& a) -> CommandResult {
            auto ids = a.texts("ids");
            if (!ids)
                return fail(ids.error());
            return on_store([&](StorySourcesSession& s) {
                return no_outcome(skip_notes(s.store, *ids, now(), seed_queue(s)));
            });
        });
        body("story_sources_unskip", [this](const CommandArgs& a) -> CommandResult {
            auto ids = a.texts("ids");
            if (!ids)
                return fail(ids.error());
            CommandResult answer = on_store(
                [&](StorySourcesSession& s) -> std::expected<std::string, std::string> {
                    auto cleared = unskip_notes(s.store, *ids, now());
                    if (!cleared)
                        return std::unexpected(cleared.error());
                    return json(*cleared).dump();
                },
                "cleared");
            return answer;
        });
        body("story_sources_delete_now", [this](const CommandArgs& a) -> CommandResult {
            auto id = a.text("id");
            if (!id)
                return fail(id.error());
            return on_store([&](StorySourcesSession& s) {
                return no_outcome(delete_skipped_now(s.store, *id, now()));
            });
        });
        body("story_sources_mark_seen", [this](const CommandArgs& a) -> CommandResult {
            auto ids = a.texts("ids");
            if (!ids)
                return fail(ids.error());
            return on_store([&](StorySourcesSession& s) {
                return no_outcome(mark_notes_seen(s.store, *ids, now()));
            });
        });
        body("story_sources_mark_read", [this](const CommandArgs& a) -> CommandResult {
            auto items = a.record<std::vector<ReadItem>>(
                "items",
                [](const json& value) -> std::expected<std::vector<ReadItem>, std::string> {
                    static constexpr std::string_view kFields[] = {"id", "hash"};
                    auto records = read_text_records(value, "StoryReadItem", kFields);
                    if (!records)
                        return std::unexpected(records.error());
                    std::vector<ReadItem> out;
                    for (auto& texts : *records)
                        out.push_back(ReadItem{std::move(texts[0]), std::move(texts[1])});
                    return out;
                });
            if (!items)
                return fail(items.error());
            return on_store(
                [&](StorySourcesSession& s) -> std::expected<std::string, std::string> {
                    auto read = mark_notes_read(s.store, *items, now());
                    if (!read)
                        return std::unexpected(read.error());
                    return json(*read).dump();
                },
                "read");
        });
        body("story_sources_confirm",
             [this](const CommandArgs& a) { return send_command(a, Send::confirm); });
        body("story_sources_upload_payload",
             [this](const CommandArgs& a) { return send_command(a, Send::upload); });
        body("story_sources_mark_uploaded",
             [this](const CommandArgs& a) { return send_command(a, Send::uploaded); });
        body("story_sources_save_seed", [this](const CommandArgs& a) -> CommandResult {
            auto title = a.text("title");
            if (!title)
                return fail(title.error());
            auto what = a.text("whatHappened");
            if (!what)
                return fail(what.error());
            auto why = a.optional_text("whyItMattered");
            if (!why)
                return fail(why.error());
            return on_store([&](StorySourcesSession& s) {
                return no_outcome(save_member_seed(s, *title, *what, why->value_or(""), now()));
            });
        });
    }

    enum class Send { confirm, upload, uploaded };

    CommandResult send_command(const CommandArgs& args, Send kind) {
        auto ids = args.texts("ids");
        if (!ids)
            return fail(ids.error());
        auto owner = read_owner_args(args);
        if (!owner)
            return fail(owner.error());
        std::string outcome;
        {
            std::lock_guard lock(state_.mutex);
            auto current = session_of(state_, *owner);
            if (!current)
                return fail(current.error());
            StorySourcesSession& session = **current;
            if (kind != Send::uploaded && !session.word_list)
                return fail(kNoWordList);
            if (kind == Send::upload) {
                const RedactionContext terms = *session.word_list;
                auto payload = build_upload_payload(session.store, *ids, terms);
                if (!payload)
                    return fail(payload.error());
                return written_reply(upload_payload_json(*payload));
            }
            if (kind == Send::confirm) {
                const RedactionContext terms = *session.word_list;
                auto confirmed = confirm_notes(session.store, *ids, terms, now());
                if (!confirmed)
                    return fail(confirmed.error());
                outcome = confirm_outcome_json(*confirmed);
            } else if (auto done =
                           mark_notes_uploaded(session.store, *ids, seed_queue(session), now());
                       !done) {
                return fail(done.error());
            }
        }
        Reply snap = snapshot();
        if (kind == Send::uploaded)
            return snap;
        return outcome_and_snapshot("outcome", outcome, std::move(snap));
    }

  private:
    StorySourcesState& state_;
    StorySourcesHost& host_;
    const platform::Clock& clock_;
};

}  // namespace

void register_story_sources_commands(commands::CommandTable& table, StorySourcesState& state,
                                     StorySourcesHost& host, const platform::Clock& clock) {
    // Each body holds a share of the object, so it lives as long as the table keeps any of them.
    std::make_shared<Commands>(state, host, clock)->register_all(table);
}

}  // namespace kivo::work_notes
