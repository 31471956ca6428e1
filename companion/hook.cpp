/*
 * Decides whether a finished agent turn should be held back once to ask for a story seed.
 * decide_stop_hook runs a chain of checks, each with its own word for staying silent, ordered so
 * that switches and files come before git, and git before the slower gh call. read_transcript
 * counts the member's prompts without holding the whole transcript in memory. What was asked and
 * when gh was last tried live in the asked record under the notes folder, which is loaded and
 * saved under one lock. hook_output and hook_log_message then turn the outcome into the printed
 * decision and the log line.
 */
#include "companion/hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "companion/hook_records.h"
#include "companion/transcript_json.h"
#include "base/files.h"
#include "desktop/stories/member_prompts.h"
#include "desktop/stories/seed_queue.h"
#include "desktop/stories/story_keys.h"
#include "desktop/stories/story_prompt.h"
#include "desktop/stories/story_switches.h"
#include "base/strict_json.h"
#include "desktop/stories/git_refs.h"

namespace kivo::companion {
namespace {

using nlohmann::json;

// In seconds, so gh is asked about the same branch at most once in half an hour.
constexpr std::int64_t kGhThrottle = 1'800;
// Reading stops as soon as this many prompts are found, so the count never goes beyond it.
constexpr int kEnoughPrompts = 3;

struct HookInput {
    bool stop_hook_active = false;
    std::optional<std::string> transcript_path;
    std::optional<std::string> cwd;
};

// An absent field keeps its default, and a null path counts as absent, but a field of the wrong
// type makes the whole input malformed. Fields not named here are ignored.
std::optional<HookInput> parse_hook_input(std::string_view bytes) {
    auto parsed = base::parse_strict_json(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    HookInput input;
    if (auto it = parsed->find("stop_hook_active"); it != parsed->end()) {
        if (!it->is_boolean()) return std::nullopt;
        input.stop_hook_active = it->get<bool>();
    }
    for (const auto& [name, into] : {std::pair{"transcript_path", &input.transcript_path}, std::pair{"cwd", &input.cwd}}) {
        auto it = parsed->find(name);
        if (it == parsed->end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *into = it->get<std::string>();
    }
    return input;
}

// The key and number are spelled out in the text so that the agent can pass them back with the
// seed, which ties it to this pull request.
std::string block_reason(std::uint64_t number, std::string_view pr_key) {
    return fmt::format(
        "Kivo: this branch has pull request #{}, so this is a good moment to save the work as a "
        "story seed while "
        "you still know why it was done. If nothing here is worth telling colleagues about, just "
        "finish; Kivo "
        "won't ask again for this work.\n\n{}\n\nAlso pass `via`: \"hook\", `story_key`: \"{}\" "
        "and `pr_number`: {}.",
        number, stories::STORY_SEED_ASK_PROMPT, pr_key, number);
}

bool counts_as_prompt(std::string_view line) {
    const auto value = parse_transcript_json(line);
    return value && stories::member_prompt_text(*value).has_value();
}

}  // namespace

// A cheap text filter that spares most lines a JSON parse. It may say yes to a line that only
// mentions such a field somewhere inside, because counts_as_prompt makes the real decision
// afterwards.
bool looks_like_member_line(std::string_view bytes) {
    bytes = bytes.substr(0, kMemberLineWindow);
    for (const std::string_view name : {std::string_view("\"type\":"), std::string_view("\"role\":")}) {
        for (std::size_t at = bytes.find(name); at != std::string_view::npos; at = bytes.find(name, at + 1)) {
            std::string_view rest = bytes.substr(at + name.size());
            // Accepts both "type":"user" and "type": "user"; with two spaces the line does not
            // match.
            if (rest.starts_with(' ')) rest.remove_prefix(1);
            if (rest.starts_with("\"user\"") || rest.starts_with("\"human\"")) return true;
        }
    }
    return false;
}

// Reads the file in blocks and cuts it into lines by hand, with a state that carries over from one
// block to the next. An error on opening or reading gives no count at all, while an empty file
// gives 0.
std::expected<int, std::monostate> read_transcript(const base::Path& path) {
    // A FIFO or device named as the transcript is refused at once: a hook that waits blocks the agent.
    const auto opened = base::open_regular_file(path, O_RDONLY, /*follow_links=*/true);
    if (!opened) return std::unexpected(std::monostate{});
    const int fd = *opened;
    // Closes the descriptor on every way out, including the early return on a read error.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // Each line is first gathered up to its first 1 KiB (Head); a line that may be the member's is
    // then kept whole (Keep), any other is passed over unread (Skip).
    enum class Mode { Head, Keep, Skip };
    Mode mode = Mode::Head;
    std::string line;
    int prompts = 0;
    // Runs at each newline. A line still in Head is shorter than or just as long as the window and
    // has not been filtered yet, so the filter is applied here; a skipped line counts for nothing.
    const auto end_line = [&] {
        if ((mode == Mode::Head && looks_like_member_line(line)) || mode == Mode::Keep)
            if (counts_as_prompt(line)) ++prompts;
        line.clear();
        mode = Mode::Head;
    };
    const auto take = [&](std::string_view piece) {
        if (mode == Mode::Head) {
            // Fills the window first and decides only when there is more to come. With a window of
            // 1,024 and 1,000 bytes held, a piece of 100 gives 24 to the window, and the other 76
            // are kept or dropped by what the filter says.
            const std::size_t room = kMemberLineWindow - line.size();
            line.append(piece.substr(0, room));
            if (piece.size() <= room) return;
            piece.remove_prefix(room);
            if (!looks_like_member_line(line)) {
                mode = Mode::Skip;
                line.clear();
                return;
            }
            mode = Mode::Keep;
        }
        if (mode == Mode::Keep) {
            // A line too long to keep is dropped whole and not counted, which bounds the memory
            // one line can take.
            if (line.size() + piece.size() > kTranscriptLineLimit) {
                mode = Mode::Skip;
                line.clear();
                return;
            }
            line.append(piece);
        }
    };

    std::vector<char> buffer(65'536);
    std::size_t total = 0;
    while (total < kTranscriptReadLimit && prompts < kEnoughPrompts) {
        // The last read is shortened so that the total never passes the limit.
        const std::size_t want = std::min(buffer.size(), kTranscriptReadLimit - total);
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::monostate{});
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        while (prompts < kEnoughPrompts) {
            const std::size_t newline = chunk.find('\n');
            if (newline == std::string_view::npos) {
                take(chunk);
                break;
            }
            take(chunk.substr(0, newline));
            end_line();
            chunk.remove_prefix(newline + 1);
        }
    }
    // Counts a last line that has no newline after it, or one cut off by the read limit; a cut
    // line that no longer parses adds nothing.
    if (prompts < kEnoughPrompts && (!line.empty() || mode != Mode::Head)) end_line();
    return prompts;
}

// True when the key is in the "seen" list or is a member name in "skipped_keys". Notes that can't
// be read or parsed count as holding no key, so they do not stop the question.
bool is_skipped_key(const base::Path& work_notes_folder, std::string_view story_key) {
    auto bytes = base::read_small_file(work_notes_folder / "notes.json", std::numeric_limits<std::size_t>::max() / 2,
                                          /*follow_links=*/true);
    if (!bytes) return false;
    const json notes = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (notes.is_discarded() || !notes.is_object()) return false;
    if (auto seen = notes.find("seen"); seen != notes.end() && seen->is_array())
        for (const json& key : *seen)
            if (key.is_string() && key.get_ref<const std::string&>() == story_key) return true;
    if (auto skipped = notes.find("skipped_keys"); skipped != notes.end() && skipped->is_object())
        if (skipped->contains(story_key)) return true;
    return false;
}

// Looks for a queued seed that already carries this key; seeds without a key are passed over.
bool key_already_done(const base::Path& data_folder, const OwnerIds& ids, std::string_view story_key) {
    for (const stories::QueuedSeed& queued : stories::list_seed_queue(seed_queue_dir(data_folder, ids)))
        if (queued.seed.story_key && *queued.seed.story_key == story_key) return true;
    return false;
}

// Each early return leaves the asked record untouched until gh has been called. From then on the
// record is saved on every path, so the time of the check is not lost.
HookOutcome decide_stop_hook(std::string_view input_bytes, const HookContext& context) {
    const auto input = parse_hook_input(input_bytes);
    if (!input) return HookOutcome::silent("malformed");
    // Set when the agent is already going on because of a stop hook; blocking again could keep it
    // from ever finishing.
    if (input->stop_hook_active) return HookOutcome::silent("stop_hook_active");
    if (context.entrypoint && *context.entrypoint == "sdk-cli") return HookOutcome::silent("headless");
    if (!context.data_folder) return HookOutcome::silent("off");
    const base::Path& data = *context.data_folder;
    const auto ids = read_sources_gate(data);
    if (!ids) return HookOutcome::silent("off");
    const auto hook_ids = stories::read_switch_file(data / stories::kHookSwitchName);
    // Two switches must agree: the hook's file has to name the same account pair as the sources
    // gate, so a switch left by another account does not count.
    if (!hook_ids || *hook_ids != *ids) return HookOutcome::silent("hook_off");
    const base::Path notes_folder = work_notes_folder(data, *ids);
    const auto salt = stories::read_salt(notes_folder);
    if (!salt) return HookOutcome::silent("no_salt");
    if (!input->transcript_path) return HookOutcome::silent("malformed");
    const auto prompts = read_transcript(*input->transcript_path);
    if (!prompts) return HookOutcome::silent("transcript");
    if (*prompts < kEnoughPrompts) return HookOutcome::silent("few_prompts");
    if (!input->cwd || !input->cwd->starts_with('/')) return HookOutcome::silent("malformed");
    const base::Path cwd(*input->cwd);

    const auto branch = context.probe.git_current_branch(cwd);
    if (!branch) return HookOutcome::silent("not_repo");
    if (stories::is_trunk_branch(*branch)) return HookOutcome::silent("trunk");
    const auto origin = context.probe.git_origin_url(cwd);
    const auto repo = origin ? stories::parse_repo_url(*origin) : std::nullopt;
    if (!repo) return HookOutcome::silent("no_origin");
    // Made from repository and branch, so it is known before any pull request is. It carries the
    // "asked" mark and the gh throttle.
    const std::string work_key = stories::derive_story_key(*salt, stories::branchwork_key_text(*repo, *branch));

    // Held until the function returns, so it spans the load, the gh call and the save. A run that
    // can't get it stays silent.
    auto lock = lock_asked(notes_folder);
    if (!lock) return HookOutcome::silent("busy");
    Asked asked = load_asked(notes_folder);
    const std::int64_t now = context.now;
    if (auto it = asked.keys.find(work_key); it != asked.keys.end()) {
        if (it->second.asked_at) return HookOutcome::silent("asked");
    }
    if (is_skipped_key(notes_folder, work_key)) return HookOutcome::silent("seen");
    // With a check at second 1,000, a run at 2,799 is still throttled, and one at 2,800 asks gh
    // again.
    if (auto it = asked.keys.find(work_key);
        it != asked.keys.end() && it->second.last_pr_check_at && now - *it->second.last_pr_check_at < kGhThrottle)
        return HookOutcome::silent("throttled");

    const PullRequestLookup lookup = context.probe.gh_pr_for_branch(cwd, *branch);
    prune_asked(asked, now);
    // Set after pruning, and through the map's operator, which makes the entry anew if it is gone.
    // It is recorded before the answer is looked at, so a failed lookup is throttled like any
    // other.
    asked.keys[work_key].last_pr_check_at = now;
    // The result of this save is ignored because the run stays silent either way; at worst gh is
    // asked again sooner.
    const auto silent_after_save = [&](std::string_view word) {
        (void)save_asked(notes_folder, asked);
        return HookOutcome::silent(word);
    };
    if (std::holds_alternative<PullRequestLookupFailed>(lookup)) return silent_after_save("gh");
    if (std::holds_alternative<NoPullRequest>(lookup)) return silent_after_save("no_pr");
    const auto& pr = std::get<PullRequestInfo>(lookup);
    // A pull request closed without merging is no reason to ask. The work key is not marked as
    // asked, so a later one on the same branch can still lead to the question.
    if (pr.state != "OPEN" && pr.state != "MERGED") return silent_after_save("pr_closed");
    const auto ref = stories::parse_pr_url(pr.url);
    // The number in the address must match the one gh gave, since the key is built from the
    // address and the message names the number.
    if (!ref || ref->number != pr.number) return silent_after_save("no_pr");

    const std::string pr_key = stories::pr_story_key(*salt, ref->repo, ref->number);
    const auto pr_entry = asked.keys.find(pr_key);
    if ((pr_entry != asked.keys.end() && pr_entry->second.asked_at) || is_skipped_key(notes_folder, pr_key) ||
        key_already_done(data, *ids, pr_key)) {
        // The pull request was dealt with under its own key, perhaps from another branch. Marking
        // the work key too lets later runs stop at "asked" without calling gh.
        asked.keys[work_key].asked_at = now;
        return silent_after_save("seen");
    }
    asked.keys[work_key].asked_at = now;
    asked.keys[pr_key].asked_at = now;

    std::vector<std::string> ticket_folders{*input->cwd};
    // The project folder gets a ticket of its own only when it is absolute and differs from the
    // current one, so one folder does not get two.
    if (context.project_dir && context.project_dir->starts_with('/') && *context.project_dir != *input->cwd)
        ticket_folders.push_back(*context.project_dir);
    for (const std::string& folder : ticket_folders) {
        const std::string cwd_key = stories::derive_story_key(*salt, cwd_key_text(folder));
        // An older ticket for the same folder goes first, so each folder points to its latest
        // question only.
        std::erase_if(asked.tickets, [&](const Ticket& ticket) { return ticket.cwd == cwd_key; });
        asked.tickets.push_back(Ticket{cwd_key, work_key, pr_key, ref->number, now});
    }
    // The question is put only once it is on record. If it were asked without a saved mark, the
    // next stop would ask the same thing again.
    if (!save_asked(notes_folder, asked)) return HookOutcome::silent("write");
    return HookOutcome{true, block_reason(ref->number, pr_key)};
}

std::optional<std::string> hook_output(const HookOutcome& outcome) {
    if (!outcome.block) return std::nullopt;
    nlohmann::ordered_json decision;
    decision["decision"] = "block";
    decision["reason"] = outcome.reason;
    // Prints on one line, and replaces invalid UTF-8 where the default handler would throw.
    return decision.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The log gets only the decision and, when silent, its short word; the long reason text of a block
// is left out.
std::string hook_log_message(const HookOutcome& outcome) {
    if (outcome.block) return "[stories] hook decision=block";
    return "[stories] hook decision=silent reason=" + outcome.reason;
}

}  // namespace kivo::companion
