/*
 * Asks git about a folder and falls back to the file system where git has no answer. The git
 * queries go through run_git, whose empty result covers a missing program, a failure and a timeout
 * alike. folder_origin_url tries three sources in turn, and the two later ones only locate another
 * repository and hand it back to query_origin_url. folder_repo turns the URL found into repository
 * text, from which github_slug cuts the part that gh takes. Nothing is cached between calls, so
 * each query starts git anew.
 */
#include "desktop/ingestion/git_repos.h"

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

#include "desktop/ingestion/program_runner.h"
#include "base/files.h"
#include "base/unicode_text.h"
#include "desktop/stories/git_refs.h"
#include "platform/process.h"

namespace kivo::ingestion {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kGitFileCap = 4096;
// Each counted sibling can cost one git run, so the search is held to about 8 × 10 = 80 seconds.
constexpr int kSiblingWorkspaces = 8;

// stat follows links, so a dangling link counts as absent, as does a path that may not be looked
// up.
bool exists_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool is_dir_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string_view strip_line_end(std::string_view line) {
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

// Stage two: a linked worktree's `.git` file names "<main git folder>/worktrees/<name>".
std::optional<std::string> worktree_origin_url(const fs::path& dir) {
    // The nearest `.git` on the way up decides: once one is found, the walk ends there, whatever
    // it turns out to be.
    for (fs::path level = dir;; level = level.parent_path()) {
        auto dot_git = level / ".git";
        if (exists_followed(dot_git)) {
            // Only a small regular file is read: a folder means an ordinary repository, and a
            // device or a huge file is no worktree pointer.
            auto text = base::read_small_file(dot_git, kGitFileCap, true);
            if (!text)
                return std::nullopt;
            auto trimmed = base::trim_white_space(*text);
            if (!trimmed.starts_with("gitdir:"))
                return std::nullopt;
            // 7 is the length of "gitdir:". From "gitdir: /r/main/.git/worktrees/wt" the target's
            // parent is "/r/main/.git/worktrees", and the parent of that is the main git folder
            // "/r/main/.git".
            fs::path target(std::string(base::trim_white_space(trimmed.substr(7))));
            // A relative pointer counts from the folder that holds the `.git` file, not from this
            // process's working folder.
            if (!target.is_absolute())
                target = level / target;
            // The entry for the worktree itself need not exist, only the folder around it. A
            // submodule's pointer, which leads into "modules", is turned away by the name check.
            auto worktrees = target.parent_path();
            if (!exists_followed(worktrees) || worktrees.filename() != "worktrees")
                return std::nullopt;
            auto main_git = worktrees.parent_path();
            if (!is_dir_followed(main_git) || !base::is_valid_utf8(main_git.string()))
                return std::nullopt;
            return query_origin_url({"--git-dir", main_git.string()});
        }
        // The parent of "/" is "/" itself, and a relative path runs out of parents; without both
        // tests the walk would not end.
        if (!level.has_parent_path() || level.parent_path() == level)
            return std::nullopt;
    }
}

// Stage three: ".../conductor/workspaces/<repo>/<workspace>/...": a sibling workspace's origin.
std::optional<std::string> sibling_workspace_origin_url(const fs::path& dir) {
    std::vector<fs::path> parts(dir.begin(), dir.end());
    // Four components must be there from k on. In "/h/conductor/workspaces/app/ws-2/src" k is 2,
    // the repository folder is "/h/conductor/workspaces/app", and "ws-2" is the workspace to leave
    // out.
    for (std::size_t k = 0; k + 3 < parts.size(); ++k) {
        if (parts[k] != "conductor" || parts[k + 1] != "workspaces")
            continue;
        fs::path repo_dir;
        for (std::size_t i = 0; i <= k + 2; ++i)
            repo_dir /= parts[i];
        std::vector<fs::path> siblings;
        std::error_code ec;
        // The error_code forms keep a vanished or unreadable folder from throwing. A successful
        // increment clears ec, so trouble with one entry skips that entry, while a failed listing
        // ends the loop with ec set.
        for (fs::directory_iterator it(repo_dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec) &&
                it->path().filename() != parts[k + 3])
                siblings.push_back(it->path());
        }
        if (ec)
            return std::nullopt;
        // Directory order is unspecified; sorting makes the same sibling win on every call.
        std::sort(siblings.begin(), siblings.end());
        int counted = 0;
        for (const auto& sibling : siblings) {
            if (!exists_followed(sibling / ".git"))
                continue;
            // Only folders with a `.git` count, so plain folders do not use up the limit. A ninth
            // ends the search without an answer.
            if (++counted > kSiblingWorkspaces)
                return std::nullopt;
            if (!base::is_valid_utf8(sibling.string()))
                continue;
            if (auto url = query_origin_url({"-C", sibling.string()}))
                return url;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// The run starts in the temporary folder, so callers must name their folder with -C or --git-dir,
// and a relative path would be resolved against that temporary folder.
std::optional<std::string> run_git(const std::vector<std::string>& args) {
    auto git = platform::find_program("git", inherited_path().value_or(""));
    if (!git)
        return std::nullopt;
    auto outcome = run_with_timeout(RunRequest{git->string(),
                                               args,
                                               temp_folder(),
                                               kGitTimeoutSecs,
                                               {{"GIT_TERMINAL_PROMPT", "0"}},
                                               false,
                                               {}});
    if (outcome.status != RunStatus::output)
        return std::nullopt;
    return std::move(outcome.output);
}

// git's output trimmed, or none when git gives no answer or only white space.
std::optional<std::string> git_answer(const std::vector<std::string>& args) {
    auto out = run_git(args);
    if (!out)
        return std::nullopt;
    auto trimmed = base::trim_white_space(*out);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// The caller's options go first because git takes -C and --git-dir only ahead of the subcommand.
std::optional<std::string> query_origin_url(const std::vector<std::string>& leading) {
    auto args = leading;
    args.insert(args.end(), {"remote", "get-url", "origin"});
    return git_answer(args);
}

bool is_repo_folder(const std::string& dir, const std::optional<std::string>& home) {
    // One run answers both questions, in the order of the flags: "true\n/h/proj\n" gives the top
    // level "/h/proj".
    auto out = run_git({"-C", dir, "rev-parse", "--is-inside-work-tree", "--show-toplevel"});
    if (!out)
        return false;
    std::string_view text = *out;
    auto nl = text.find('\n');
    if (nl == std::string_view::npos || strip_line_end(text.substr(0, nl)) != "true")
        return false;
    auto rest = text.substr(nl + 1);
    auto top = strip_line_end(rest.substr(0, rest.find('\n')));
    while (top.ends_with('/'))
        top.remove_suffix(1);
    // A top level of "/" has lost its only character by now, so a repository at the root does not
    // count.
    if (top.empty())
        return false;
    // The comparison is plain text, so `home` is expected without a trailing slash.
    return !home || top != *home;
}

std::optional<std::string> folder_origin_url(const std::string& dir) {
    if (auto url = query_origin_url({"-C", dir}))
        return url;
    if (auto url = worktree_origin_url(fs::path(dir)))
        return url;
    return sibling_workspace_origin_url(fs::path(dir));
}

std::optional<std::string> folder_repo(const std::string& dir) {
    auto url = folder_origin_url(dir);
    return url ? stories::parse_repo_url(*url) : std::nullopt;
}

// A leading "-" could be read as an option, and the ban on a leading "." also rules out "." and
// "..".
bool is_safe_git_name(std::string_view text) {
    if (text.empty() || text.front() == '-' || text.front() == '.')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::optional<std::string> github_slug(std::string_view repo) {
    std::string prefix = std::string(kGithubHost) + "/";
    if (!repo.starts_with(prefix))
        return std::nullopt;
    // "github.com/acme/tool" leaves "acme/tool". With "acme/group/tool" the second part is
    // "group/tool", whose slash fails the name check.
    auto rest = repo.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || !is_safe_git_name(rest.substr(0, slash)) ||
        !is_safe_git_name(rest.substr(slash + 1)))
        return std::nullopt;
    return std::string(rest);
}

std::string repo_short_name(std::string_view text) {
    auto slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::optional<std::string> git_user_email(const std::string& dir) {
    return git_answer({"-C", dir, "config", "user.email"});
}

std::vector<std::string> git_commit_subjects(const SessionScan& scan) {
    if (!scan.cwd || !scan.first_ts || !scan.last_ts)
        return {};
    struct stat info {};
    // git would search upwards and could report an enclosing repository's commits, so the folder
    // itself must hold a `.git`, be it a folder or a file.
    if (::stat((fs::path(*scan.cwd) / ".git").c_str(), &info) != 0)
        return {};
    auto email = git_user_email(*scan.cwd);
    if (!email)
        return {};
    auto out = run_git({"-C", *scan.cwd, "log", "--since=" + *scan.first_ts,
                        "--until=" + *scan.last_ts, "--no-merges", "-F",
                        "--author=<" + *email + ">", "--max-count=5", "--pretty=format:%s"});
    std::vector<std::string> subjects;
    if (!out)
        return subjects;
    std::string_view text = *out;
    std::size_t start = 0;
    // The format puts no newline after the last subject, so the final line is taken up to the end
    // of the text. Empty output passes once and adds nothing.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
        auto trimmed = base::trim_white_space(line);
        if (!trimmed.empty())
            subjects.emplace_back(trimmed);
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    return subjects;
}

}  // namespace kivo::ingestion
