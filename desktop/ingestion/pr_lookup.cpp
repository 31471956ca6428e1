/*
 * Finds the pull request of a branch by running gh and sorts the JSON reply into states.
 * pr_for_branch settles which repository to ask and where to run, lists at most one pull request
 * and passes the reply to classify_pr_reply. Only a merged one leads to a second call, for the
 * issue it closes. Trouble before the reply is classified gives a default PrLookup, while trouble
 * with the issue leaves the merged result standing. The gh path comes from the caller; ready_gh
 * finds one and checks its sign-in.
 */
#include "desktop/ingestion/pr_lookup.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop/ingestion/git_repos.h"
#include "desktop/ingestion/program_runner.h"
#include "desktop/ingestion/transcript_scan.h"
#include "base/files.h"
#include "base/unicode_text.h"
#include "desktop/stories/git_refs.h"
#include "base/record_text.h"

namespace kivo::ingestion {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kPrFields =
    "number,title,body,state,mergedAt,closedAt,baseRefName,closingIssuesReferences,url";
// The same list without closingIssuesReferences, for a gh that does not know that field. The other
// names must stay in step, as classify_pr_reply reads both kinds of reply.
constexpr std::string_view kPrFieldsWithoutIssues =
    "number,title,body,state,mergedAt,closedAt,baseRefName,url";

// A missing key, a JSON null and a value of another type all give "", so an absent time later
// fails to parse and is never taken as early.
std::string text_or_empty(const json& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The time lies strictly before the work's first timestamp, both read as instants. A time or first
// timestamp that does not parse never does.
bool before_window(std::string_view when, const std::optional<std::string>& first_ts) {
    if (!first_ts)
        return false;
    auto at = base::parse_rfc3339(base::trim_white_space(when));
    auto start = base::parse_rfc3339(base::trim_white_space(*first_ts));
    if (!at || !start)
        return false;
    // With a first timestamp of 10:00Z, "12:30+03:00" is 09:30Z and lies before it, though its
    // text sorts after. Equal instants do not count as before.
    return *at < *start;
}

// gh refuses the whole command over one unknown field and says so only in its error text. Other
// failures do not match and so are not retried.
bool is_gh_field_refusal(const RunOutcome& outcome) {
    return outcome.status == RunStatus::failed &&
           outcome.diagnostics.find("Unknown JSON field") != std::string::npos;
}

}  // namespace

// Twelve hex digits keep 48 bits of the hash: short, and the same for the same text on every run.
std::string repo_tag(std::string_view repo_or_folder) {
    return sha256_hex(repo_or_folder).substr(0, 12);
}

std::optional<std::string> find_gh(const std::optional<std::string>& path_value) {
    std::vector<std::string> candidates;
    if (path_value)
        for (const auto& dir : absolute_path_entries(*path_value))
            candidates.push_back((fs::path(dir) / "gh").string());
    // The fixed places come after the PATH entries, so a gh on the member's PATH wins, and they
    // are tried even when no PATH is given.
    for (const char* fixed : {"/usr/local/bin/gh", "/opt/homebrew/bin/gh", "/usr/bin/gh"})
        candidates.emplace_back(fixed);
    for (const auto& candidate : candidates)
        if (base::is_trusted_program(candidate))
            return candidate;
    return std::nullopt;
}

GhState gh_sign_in_state(platform::ProcessRunner& runner, const std::optional<std::string>& gh,
                         const JobDeadline* job) {
    if (!gh)
        return GhState::missing;
    const RunOutcome outcome = run_with_timeout(runner, RunRequest{.program = *gh,
                                                                   .args = {"auth", "token"},
                                                                   .cwd = temp_folder(),
                                                                   .timeout_secs = kGhTimeoutSecs,
                                                                   .env = {},
                                                                   .clear_env = false,
                                                                   .input = {},
                                                                   .job = job});
    // Only the outcome counts; the printed token is dropped. A run that fails or times out reads
    // as signed out too.
    return outcome.status == RunStatus::output ? GhState::ready : GhState::signed_out;
}

GhState gh_sign_in_state(const std::optional<std::string>& gh, const JobDeadline* job) {
    platform::PosixProcessRunner runner;
    return gh_sign_in_state(runner, gh, job);
}

std::optional<std::string> ready_gh(const std::optional<std::string>& path_value,
                                    const JobDeadline* job) {
    auto gh = find_gh(path_value);
    // A gh that was not found needs no test of its own: it gives GhState::missing, which is not
    // ready either.
    if (gh_sign_in_state(gh, job) != GhState::ready)
        return std::nullopt;
    return gh;
}

std::vector<std::string> pr_list_args(const std::optional<std::string>& slug,
                                      std::string_view branch, bool closing_issues) {
    std::vector<std::string> args{"pr", "list"};
    // Without a slug gh works out the repository from the folder it runs in.
    if (slug)
        args.push_back("--repo=" + *slug);
    // Joined with "=", a branch name that starts with "-" stays a value and is not read as an
    // option.
    args.push_back("--head=" + std::string(branch));
    // gh lists open pull requests unless told otherwise, hence "--state all". With a limit of 1
    // only the newest for the branch is seen.
    args.insert(args.end(), {"--author=@me", "--state", "all", "--limit", "1", "--json",
                             std::string(closing_issues ? kPrFields : kPrFieldsWithoutIssues)});
    return args;
}

PrLookup classify_pr_reply(std::string_view reply, const std::optional<std::string>& first_ts,
                           const std::optional<std::string>& repo, std::string_view folder) {
    // With exceptions off, bad JSON comes back as a discarded value. An unreadable reply is
    // no_answer, while a valid empty list is a real not_found; callers can tell the two apart.
    json parsed = json::parse(reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return {PrState::no_answer, std::nullopt};
    if (parsed.empty())
        return {PrState::not_found, std::nullopt};
    const json& first = parsed.front();
    if (!first.is_object())
        return {PrState::no_answer, std::nullopt};
    auto state = first.find("state");
    if (state == first.end() || !state->is_string())
        return {PrState::no_answer, std::nullopt};
    const auto& word = state->get_ref<const std::string&>();
    if (word == "OPEN")
        return {PrState::open, std::nullopt};
    // A pull request closed before the work began cannot hold that work, so it counts as not
    // found, as for a merged one below. A time that does not parse leaves it closed.
    if (word == "CLOSED")
        return {before_window(text_or_empty(first, "closedAt"), first_ts) ? PrState::not_found
                                                                          : PrState::closed,
                std::nullopt};
    if (word != "MERGED")
        return {PrState::no_answer, std::nullopt};
    MergedPr pr;
    pr.merged_at = text_or_empty(first, "mergedAt");
    if (before_window(pr.merged_at, first_ts))
        return {PrState::not_found, std::nullopt};
    pr.title = text_or_empty(first, "title");
    pr.body = text_or_empty(first, "body");
    pr.base_ref = text_or_empty(first, "baseRefName");
    pr.url = text_or_empty(first, "url");
    if (auto number = first.find("number");
        number != first.end() && number->is_number_unsigned())
        pr.number = number->get<std::uint64_t>();
    // The URL names the repository the pull request lives in, which for a fork is not the folder's
    // origin, so it goes before the caller's `repo`.
    if (auto ref = stories::parse_pr_url(pr.url))
        pr.repo = ref->repo;
    else if (repo)
        pr.repo = *repo;
    // With no repository known, the folder is hashed instead, so the tag is never made from an
    // empty repository name.
    pr.repo_tag = repo_tag(pr.repo.empty() ? folder : std::string_view(pr.repo));
    return {PrState::merged, std::move(pr)};
}

PrLookup pr_for_branch(const PrQuery& query, const std::string& gh,
                       const std::optional<std::string>& home, const JobDeadline* job) {
    std::optional<std::string> repo = query.repo;
    std::optional<std::string> slug;
    std::string run_in = query.cwd;
    const bool in_work_tree = is_repo_folder(query.cwd, home);
    // Outside a usable work tree gh cannot tell the repository from the folder, so a GitHub slug
    // is required and the lookup ends without one.
    if (!in_work_tree) {
        if (!repo)
            repo = folder_repo(query.cwd);
        if (!repo)
            return {};
        slug = github_slug(*repo);
        if (!slug)
            return {};
        std::error_code ec;
        // query.cwd may no longer exist, so gh starts in a folder that does; the slug already
        // names the repository.
        run_in = home && fs::is_directory(*home, ec) ? *home : temp_folder();
    } else if (!repo) {
        // Here gh finds the repository by itself. This text only serves as the fallback for the
        // result, so none is acceptable.
        repo = folder_repo(query.cwd);
    }

    auto run_gh = [&](std::vector<std::string> args) {
        return run_with_timeout(
            RunRequest{gh, std::move(args), run_in, kGhTimeoutSecs, {}, false, {}, job});
    };
    auto outcome = run_gh(pr_list_args(slug, query.branch, true));
    // One retry with the shorter list. Its reply names no issue, so a merged result then returns
    // without issue texts.
    if (is_gh_field_refusal(outcome))
        outcome = run_gh(pr_list_args(slug, query.branch, false));
    if (outcome.status != RunStatus::output)
        return {};
    auto lookup = classify_pr_reply(outcome.output, query.first_ts, repo, query.cwd);
    if (lookup.state != PrState::merged)
        return lookup;

    // The closing issue, when gh named one.
    json parsed = json::parse(outcome.output, nullptr, false);
    const json* issue = nullptr;
    if (!parsed.is_discarded()) {
        // Only the first closing issue is used. contains() comes first because at() throws on a
        // path that is not there.
        auto pointer = json::json_pointer("/0/closingIssuesReferences/0");
        if (parsed.contains(pointer))
            issue = &parsed.at(pointer);
    }
    if (!issue || !issue->is_object())
        return lookup;
    std::string reference;
    bool by_url = false;
    // The URL is preferred because it names its own repository: the issue may live elsewhere,
    // where the bare number 12 would be another issue.
    if (auto url = issue->find("url"); url != issue->end() && url->is_string() &&
                                       url->get_ref<const std::string&>().size() >= 8 &&
                                       url->get_ref<const std::string&>().starts_with("https://")) {
        reference = url->get<std::string>();
        by_url = true;
    } else if (auto number = issue->find("number");
               number != issue->end() && number->is_number_unsigned()) {
        reference = std::to_string(number->get<std::uint64_t>());
    } else {
        return lookup;
    }
    std::vector<std::string> args{"issue", "view", reference};
    // A bare number needs a repository when gh runs outside the work tree. The pull request's own
    // comes first, then the slug, which is set on this path, so --repo is always added.
    if (!in_work_tree && !by_url) {
        std::optional<std::string> issue_slug;
        if (auto ref = stories::parse_pr_url(lookup.merged->url))
            issue_slug = github_slug(ref->repo);
        if (!issue_slug)
            issue_slug = slug;
        if (issue_slug)
            args.push_back("--repo=" + *issue_slug);
    }
    args.insert(args.end(), {"--json", "title,body"});
    auto issue_outcome = run_gh(std::move(args));
    if (issue_outcome.status != RunStatus::output)
        return lookup;
    json issue_json = json::parse(issue_outcome.output, nullptr, false);
    // A discarded parse is not an object, so this one test also covers unreadable JSON.
    if (issue_json.is_object()) {
        if (auto title = issue_json.find("title"); title != issue_json.end() && title->is_string())
            lookup.merged->issue_title = title->get<std::string>();
        if (auto body = issue_json.find("body"); body != issue_json.end() && body->is_string())
            lookup.merged->issue_body = body->get<std::string>();
    }
    return lookup;
}

}  // namespace kivo::ingestion
