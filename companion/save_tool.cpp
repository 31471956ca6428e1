/*
 * Turns one `save_story_seed` call into a stored seed and a short answer for the agent.
 * call_save_story_seed works in a fixed order: tool name, sources gate, arguments, ticket lookup,
 * validation, save, then removal of tickets with the saved key. A ticket can supply the story key
 * and pull request number that the agent left out. Tickets hold derived keys, so resolve_ticket
 * finds one by deriving the same keys again from the working folder, repository and branch. A
 * malformed request or unknown tool comes back as an error string, while later failures become
 * ordinary answers with isError set.
 */
#include "companion/save_tool.h"

#include <fmt/format.h>

#include "companion/hook_records.h"
#include "desktop/stories/seed_queue.h"
#include "desktop/stories/story_keys.h"
#include "base/unicode_text.h"
#include "desktop/stories/git_refs.h"

namespace kivo::companion {
namespace {

using nlohmann::json;
using stories::Seed;
using stories::SeedError;

// In seconds, so two hours. With now at 10,000, a ticket asked at 2,800 still counts and one asked
// at 2,799 does not.
constexpr std::int64_t kTicketWindow = 7'200;
constexpr std::string_view kSavedText =
    "Saved on this computer. Review it in Kivo \u2192 Story sources.";
constexpr std::string_view kOffText = "Story sources are off in Kivo";
constexpr std::string_view kFullText =
    "Your story-seed queue is full; review some in Kivo \u2192 Story sources";
constexpr std::string_view kFailedText =
    "Kivo couldn't save this seed on this computer. Nothing was saved.";

json tool_answer(std::string_view text, bool is_error) {
    return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

// An argument-reading failure: the member-facing text.
struct ArgumentError {
    std::string text;
};

std::string must_be_string(std::string_view field) { return fmt::format("`{}` must be a string.", field); }

// Reads an optional text member: absent or null is no value.
std::expected<std::optional<std::string>, ArgumentError> optional_text(const json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(ArgumentError{must_be_string(name)});
    // A blank string gives an empty value, not an absent one. A title of spaces therefore passes
    // required_text as "" and is left for validate_seed to judge.
    return std::string(base::trim_white_space(it->get_ref<const std::string&>()));
}

std::expected<std::string, ArgumentError> required_text(const json& args, const char* name) {
    auto value = optional_text(args, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(ArgumentError{stories::seed_error_message({SeedError::Kind::Missing, name, 0})});
    return std::move(**value);
}

struct Arguments {
    Seed seed;
    bool story_key_member_missing = true;  // absent or null: a ticket may be looked up
    bool via_given = false;
};

std::expected<Arguments, ArgumentError> read_arguments(const json& args) {
    Arguments out;
    Seed& seed = out.seed;
    auto title = required_text(args, "title");
    if (!title) return std::unexpected(title.error());
    seed.title = std::move(*title);
    auto what = required_text(args, "what_happened");
    if (!what) return std::unexpected(what.error());
    seed.what_happened = std::move(*what);
    auto why = optional_text(args, "why_it_mattered");
    if (!why) return std::unexpected(why.error());
    seed.why_it_mattered = why->value_or("");
    auto via = optional_text(args, "via");
    if (!via) return std::unexpected(via.error());
    if (*via) {
        seed.via = parse_via(**via);
        if (!seed.via) return std::unexpected(ArgumentError{"`via` must be \"hook\", \"ask\" or \"manual\"."});
        out.via_given = true;
    }
    if (auto it = args.find("pr_number"); it != args.end() && !it->is_null()) {
        // nlohmann/json parses a non-negative whole number as unsigned when it fits in 64 bits, so
        // -1, 12.0, "12" and anything above 2^64 - 1 are refused here.
        if (!it->is_number_unsigned()) return std::unexpected(ArgumentError{"`pr_number` must be a whole number."});
        seed.pr_number = it->get<std::uint64_t>();
    }
    for (const auto& [name, into] : {std::pair{"decision", &seed.decision}, std::pair{"reuse", &seed.reuse}}) {
        auto value = optional_text(args, name);
        if (!value) return std::unexpected(value.error());
        *into = value->value_or("");
    }
    auto key = optional_text(args, "story_key");
    if (!key) return std::unexpected(key.error());
    if (*key) {
        // A blank key still counts as given: " " switches the ticket lookup off, yet leaves the
        // seed without a story key.
        out.story_key_member_missing = false;
        if (!(*key)->empty()) seed.story_key = std::move(**key);
    }
    if (auto it = args.find("open_questions"); it != args.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(ArgumentError{"`open_questions` must be a list of strings."});
        for (const json& question : *it) {
            if (!question.is_string()) return std::unexpected(ArgumentError{"`open_questions` must be a list of strings."});
            const std::string_view trimmed = base::trim_white_space(question.get_ref<const std::string&>());
            // Blank questions are dropped, whereas a single entry that is not a string refuses the
            // whole call.
            if (!trimmed.empty()) seed.open_questions.emplace_back(trimmed);
        }
    }
    return out;
}

// Callers pass only outcome words, reasons and counts as log_text, so the text of a seed stays out
// of the log.
json finish(LogSink& log, std::string_view log_text, std::string_view answer, bool is_error) {
    log.log_line(fmt::format("save_story_seed {}", log_text));
    return tool_answer(answer, is_error);
}

}  // namespace

std::optional<stories::SeedVia> parse_via(std::string_view text) { return stories::parse_seed_via(text); }

// Picks the newest ticket for this folder and branch that was asked within the window. If the
// salt, branch or origin cannot be had, there is no value, and the caller goes on without a
// ticket.
std::optional<std::pair<std::string, std::uint64_t>> resolve_ticket(const Path& data_folder, const OwnerIds& ids,
                                                                    const Path& working_folder, RepoProbe& probe,
                                                                    std::int64_t now) {
    const Path notes_folder = work_notes_folder(data_folder, ids);
    const auto salt = stories::read_salt(notes_folder);
    if (!salt) return std::nullopt;
    // A path may hold bytes that are not UTF-8, so it is repaired first. The text has to be built
    // just as it was for the ticket, or the keys never match.
    const std::string folder_key =
        stories::derive_story_key(*salt, cwd_key_text(base::repair_utf8(working_folder.native())));
    const auto branch = probe.git_current_branch(working_folder);
    if (!branch || stories::is_trunk_branch(*branch)) return std::nullopt;
    const auto origin = probe.git_origin_url(working_folder);
    const auto repo = origin ? stories::parse_repo_url(*origin) : std::nullopt;
    if (!repo) return std::nullopt;
    const std::string work_key = stories::derive_story_key(*salt, stories::branchwork_key_text(*repo, *branch));

    const Asked asked = load_asked(notes_folder);
    const Ticket* best = nullptr;
    for (const Ticket& ticket : asked.tickets) {
        // Both keys have to match, so a ticket for another branch in the same folder is passed
        // over. One dated after now, as when the clock was set back, is skipped too.
        if (ticket.cwd != folder_key || ticket.work != work_key || ticket.asked_at > now ||
            ticket.asked_at < now - kTicketWindow || !stories::is_story_key(ticket.story_key))
            continue;
        // `>=` lets the later entry win when two were asked in the same second. The pointer stays
        // valid because asked is const.
        if (best == nullptr || ticket.asked_at >= best->asked_at) best = &ticket;
    }
    if (best == nullptr) return std::nullopt;
    return std::pair{best->story_key, best->pr_number};
}

std::expected<void, base::IoError> forget_ticket(const Path& data_folder, const OwnerIds& ids,
                                                    std::string_view story_key) {
    const Path notes_folder = work_notes_folder(data_folder, ids);
    // Taken before the load because the whole list is written back: a ticket added by another
    // process between load and save would otherwise be lost.
    auto lock = lock_asked_waiting(notes_folder);
    if (!lock) return std::unexpected(lock.error());
    Asked asked = load_asked(notes_folder);
    const std::size_t removed =
        std::erase_if(asked.tickets, [&](const Ticket& ticket) { return ticket.story_key == story_key; });
    // A key with no ticket, such as one the agent made up itself, costs no write.
    if (removed == 0) return {};
    return save_asked(notes_folder, asked);
}

std::expected<json, std::string> call_save_story_seed(ServerContext& context, const json& params, LogSink& log) {
    if (!params.is_object()) return std::unexpected("params must be an object");
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) return std::unexpected("params.name is required");
    const std::string& tool = name->get_ref<const std::string&>();
    if (tool != "save_story_seed") {
        log.log_line("unknown_tool");
        return std::unexpected(fmt::format("Unknown tool: {}", base::first_chars(tool, 64)));
    }

    // A missing data folder and a closed gate give the same answer. It comes before the arguments
    // are read, so bad arguments are not reported while sources are off.
    const auto ids = context.data_folder ? read_sources_gate(*context.data_folder) : std::nullopt;
    if (!ids) return finish(log, "outcome=off", kOffText, true);
    const Path& data = *context.data_folder;

    json args = json::object();
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
        if (!it->is_object())
            return finish(log, "outcome=invalid reason=arguments",
                          "Arguments must be an object with `title` and `what_happened`.", true);
        args = *it;
    }
    auto read = read_arguments(args);
    if (!read) return finish(log, "outcome=invalid reason=arguments", read.error().text, true);
    Seed seed = std::move(read->seed);

    // An absent `via` is treated as a possible answer to the hook; `ask` and `manual` never pick
    // up a ticket.
    const bool answers_hook = !seed.via || *seed.via == stories::SeedVia::Hook;
    if (read->story_key_member_missing && answers_hook && context.working_folder) {
        const auto now = static_cast<std::int64_t>(now_unix_secs(context.clock));
        if (auto ticket = resolve_ticket(data, *ids, *context.working_folder, context.probe, now)) {
            seed.story_key = ticket->first;
            // A number the agent gave wins over the ticket's.
            if (!seed.pr_number) seed.pr_number = ticket->second;
            seed.via = stories::SeedVia::Hook;
        }
    }
    seed.version = 2;
    seed.created_at = utc_timestamp(context.clock);
    seed.agent = context.agent;
    seed.written_by = stories::SeedWrittenBy::Agent;

    if (auto valid = stories::validate_seed(seed); !valid)
        return finish(log, fmt::format("outcome=invalid reason={}", stories::seed_error_reason(valid.error().kind)),
                      stories::seed_error_message(valid.error()), true);

    const stories::SaveSeedResult result = stories::save_seed(data, *ids, seed);
    if (const auto* error = std::get_if<SeedError>(&result))
        return finish(log, fmt::format("outcome=invalid reason={}", stories::seed_error_reason(error->kind)),
                      stories::seed_error_message(*error), true);
    if (std::holds_alternative<stories::SeedsOff>(result)) return finish(log, "outcome=off", kOffText, true);
    if (std::holds_alternative<stories::QueueFull>(result)) return finish(log, "outcome=full", kFullText, true);
    // What is left after these four checks counts as saved, so a new alternative in SaveSeedResult
    // needs a check of its own.
    if (const auto* error = std::get_if<base::IoError>(&result))
        return finish(log, fmt::format("outcome=failed kind={}", base::io_kind_name(error->kind)), kFailedText, true);

    // Runs only after a successful save, so a failed one keeps its ticket for another try. The
    // result is ignored because the seed is already stored and the answer must still say so.
    if (seed.story_key) (void)forget_ticket(data, *ids, *seed.story_key);
    // queued=0 in the log can also mean that the count failed.
    const std::size_t queued = stories::count_queued_seeds(seed_queue_dir(data, *ids)).value_or(0);
    return finish(log, fmt::format("outcome=saved queued={}", queued), kSavedText, false);
}

}  // namespace kivo::companion
