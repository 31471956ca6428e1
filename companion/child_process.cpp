/*
 * Finds git and gh on disk, runs them as bounded child processes and turns what they print into
 * plain values. A lookup starts in ProcessRepoProbe, which resolves the program with find_program,
 * runs it through run_with_deadline and then either trims the text to one line or parses it as
 * JSON. The program is looked up again on each call, so a changed PATH takes effect at once.
 * Failure travels as an empty optional, and gh_pr_for_branch turns it into
 * PullRequestLookupFailed, which callers can tell apart from "there is no pull request".
 */
#include "companion/child_process.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/files.h"
#include "base/unicode_text.h"

namespace kivo::companion {
namespace {

// The answers read here are a branch name, a remote's address and one pull request's number,
// state and address: a megabyte is far beyond any of them, and a child that writes more is no
// answer at all.
constexpr std::size_t kOutputCap = 1024 * 1024;

}  // namespace

std::optional<base::Path> find_program(std::string_view name, const std::vector<base::Path>& fallback_folders) {
    const auto executable_in = [name](std::string_view folder) -> std::optional<base::Path> {
        // The empty test must come first, because front() on an empty view is undefined.
        if (folder.empty() || folder.front() != '/') return std::nullopt;
        base::Path candidate = base::Path(folder) / name;
        if (base::is_trusted_program(candidate)) return candidate;
        return std::nullopt;
    };
    if (const char* path = std::getenv("PATH")) {
        std::string_view entries(path);
        while (true) {
            const std::size_t colon = entries.find(':');
            // With no colon left, substr(0, npos) is the whole rest, so the last entry is tried
            // before the loop ends. For "/a:/b" the passes see "/a" and then "/b"; a trailing
            // colon gives one more, empty entry, which executable_in drops.
            if (auto found = executable_in(entries.substr(0, colon))) return found;
            if (colon == std::string_view::npos) break;
            entries.remove_prefix(colon + 1);
        }
    }
    for (const auto& folder : fallback_folders)
        if (auto found = executable_in(folder.native())) return found;
    return std::nullopt;
}

const std::vector<base::Path>& gh_fallback_folders() {
    static const std::vector<base::Path> folders{"/usr/local/bin", "/usr/bin"};
    return folders;
}

std::optional<std::string> run_with_deadline(const base::Path& program,
                                             const std::vector<std::string>& args,
                                             const base::Path& folder,
                                             std::chrono::milliseconds deadline,
                                             const platform::Clock& clock) {
    base::ChildRequest request;
    request.program = program.string();
    request.args = args;
    request.cwd = folder;
    request.set_env = {{"GH_PROMPT_DISABLED", "1"},
                       {"GH_NO_UPDATE_NOTIFIER", "1"},
                       {"GIT_TERMINAL_PROMPT", "0"},
                       {"NO_COLOR", "1"}};
    request.timeout = deadline;
    // The clock is compared by address: only a clock other than the shared system one replaces the
    // run's own time source. The lambda holds a reference, so the clock must live until run_child
    // returns.
    if (&clock != &platform::system_clock())
        request.steady_now = [&clock] { return clock.steady_now(); };
    request.output_cap = kOutputCap;
    request.end_leftovers = true;
    const auto result = base::run_child(request);
    // Both a run that gave no result and one that ended badly become none, so callers can't tell a
    // program that did not start from one that failed.
    if (!result || !result->succeeded())
        return std::nullopt;
    return base::repair_utf8(result->stdout_data);
}

PullRequestLookup parse_gh_pr_list(std::string_view output) {
    const nlohmann::json list = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
    if (list.is_discarded() || !list.is_array()) return PullRequestLookupFailed{};
    // An empty array is a real answer, not a failure: gh ran and found nothing for the branch.
    if (list.empty()) return NoPullRequest{};
    const nlohmann::json& first = list.front();
    if (!first.is_object()) return PullRequestLookupFailed{};
    const auto number = first.find("number");
    const auto state = first.find("state");
    const auto url = first.find("url");
    // Each end() test stands before the type test on the same iterator, since an absent field
    // can't be dereferenced. is_number_unsigned turns away -1, 1.5 and "1" alike.
    if (number == first.end() || !number->is_number_unsigned() || state == first.end() || !state->is_string() ||
        url == first.end() || !url->is_string())
        return PullRequestLookupFailed{};
    return PullRequestInfo{state->get<std::string>(), url->get<std::string>(), number->get<std::uint64_t>()};
}

std::optional<std::string> ProcessRepoProbe::git_line(const base::Path& folder, std::vector<std::string> args) {
    const auto git = find_program("git");
    if (!git) return std::nullopt;
    auto output = run_with_deadline(*git, args, folder, std::chrono::seconds(3), clock_);
    if (!output) return std::nullopt;
    // Git ends its answer with a newline, which would otherwise become part of the branch name or
    // address.
    const std::string_view line = base::trim_white_space(*output);
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

std::optional<std::string> ProcessRepoProbe::git_current_branch(const base::Path& folder) {
    return git_line(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
}

std::optional<std::string> ProcessRepoProbe::git_origin_url(const base::Path& folder) {
    return git_line(folder, {"remote", "get-url", "origin"});
}

PullRequestLookup ProcessRepoProbe::gh_pr_for_branch(const base::Path& folder, std::string_view branch) {
    const auto gh = find_program("gh", gh_fallback_folders());
    if (!gh) return PullRequestLookupFailed{};
    // The branch is joined to --head= so that a name with spaces or a leading dash stays one
    // argument. State "all" brings merged and closed pull requests too, and the caller chooses by
    // state.
    auto output = run_with_deadline(*gh,
                                    {"pr", "list", "--head=" + std::string(branch), "--author=@me", "--state", "all",
                                     "--limit", "1", "--json", "number,state,url"},
                                    folder, std::chrono::seconds(5), clock_);
    if (!output) return PullRequestLookupFailed{};
    return parse_gh_pr_list(*output);
}

}  // namespace kivo::companion
