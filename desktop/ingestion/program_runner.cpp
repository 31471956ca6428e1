/*
 * Starts a command-line tool through a process runner and reduces the result to a status with
 * repaired UTF-8 text. A request is checked, copied into the runner's own form and limited by its
 * timeout and its job's deadline before anything starts. The other functions build PATH values and
 * read folders from the environment, and keep no state.
 */
#include "desktop/ingestion/program_runner.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/unicode_text.h"

namespace kivo::ingestion {

namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

}  // namespace

RunOutcome run_with_timeout(platform::ProcessRunner& runner, const RunRequest& request) {
    // Comes before the deadline check, so a bad path is `failed` even when the job's time is up.
    if (request.program.empty() || !std::filesystem::path(request.program).is_absolute())
        return {RunStatus::failed, {}, {}};
    platform::ProcessRequest child;
    child.program = request.program;
    child.args = request.args;
    if (!request.cwd.empty())
        child.cwd = std::filesystem::path(request.cwd);
    child.clear_env = request.clear_env;
    child.set_env = request.env;
    child.stdin_data = request.input;
    // Added after the caller's pairs so that these win: NO_COLOR=0 in the request still ends as 1.
    for (const char* name : {"GH_PROMPT_DISABLED", "GH_NO_UPDATE_NOTIFIER", "NO_COLOR"})
        child.set_env.emplace_back(name, "1");
    if (request.job && request.job->passed()) {
        request.job->leave_rest();
        return {RunStatus::timed_out, {}, {}};
    }
    // Seconds beyond what milliseconds can hold are as good as forever.
    constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;
    const std::uint64_t secs =
        request.job ? request.job->child_secs(request.timeout_secs) : request.timeout_secs;
    // The cap is 3,153,600,000 s, which still fits once multiplied by 1000; a larger count could
    // overflow.
    child.timeout = std::chrono::seconds(std::min(secs, kMaxSecs));
    child.output_cap = kRunOutputCap;
    child.end_leftovers = true;
    auto result = runner.run(child);
    if (!result)
        return {RunStatus::failed, {}, {}};
    // Tested before the exit code, so a run that ran out of time is never reported as failed.
    if (result->timed_out) {
        // Cut by the job's deadline rather than its own: what it was to read is left for later.
        if (request.job && request.job->passed())
            request.job->leave_rest();
        return {RunStatus::timed_out, {}, {}};
    }
    if (result->exit_code != 0) {
        auto& err = result->stderr_data;
        // Cut first, repaired second: the cut can split a character, and the repair replaces the
        // broken end.
        return {RunStatus::failed, {}, base::repair_utf8(std::string_view(err).substr(0, 64 * 1024))};
    }
    return {result->stdout_cut ? RunStatus::cut : RunStatus::output,
            base::repair_utf8(result->stdout_data), {}};
}

RunOutcome run_with_timeout(const RunRequest& request) {
    platform::PosixProcessRunner runner;
    return run_with_timeout(runner, request);
}

std::vector<std::string> absolute_path_entries(std::string_view path_value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // At the very end one last empty entry is read and dropped, then `start` passes the size and
    // the loop stops.
    while (start <= path_value.size()) {
        auto end = path_value.find(':', start);
        if (end == std::string_view::npos)
            end = path_value.size();
        auto entry = path_value.substr(start, end - start);
        if (!entry.empty() && entry.front() == '/')
            out.emplace_back(entry);
        start = end + 1;
    }
    return out;
}

std::string child_process_path(const std::optional<std::string>& first_dir,
                               const std::optional<std::string>& inherited) {
    // Duplicates stay, and `first_dir` is used unchecked: /opt/node/bin with "/usr/bin::rel:/bin"
    // gives /opt/node/bin:/usr/bin:/bin.
    std::string_view base = inherited && !inherited->empty() ? *inherited : kDefaultPath;
    std::string value;
    if (first_dir && !first_dir->empty())
        value = *first_dir;
    for (const auto& entry : absolute_path_entries(base)) {
        if (!value.empty())
            value += ':';
        value += entry;
    }
    return value;
}

std::optional<std::string> inherited_path() {
    // A PATH that is set but empty comes back as an empty string, not as none.
    if (const char* path = std::getenv("PATH"))
        return std::string(path);
    return std::nullopt;
}

std::string temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && tmp[0] == '/')
        return tmp;
    return "/tmp";
}

}  // namespace kivo::ingestion
