#pragma once
// Running the member's command-line tools (gh, git, claude, codex) when their output is needed:
// no shell, an absolute program path, standard input closed, standard error dropped, a deadline
// in whole seconds after which the child's whole process group is killed, and nothing the child
// started left running when the run returns. At most 2 MiB of standard output is kept.
//
// A run never reports an error text: it ends in one of four outcomes and each caller decides what
// to tell the member. Runs share nothing and may run on several threads at once; each blocks its
// calling thread until the outcome is known.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ingestion/job_deadline.h"
#include "platform/process.h"

namespace kivo::ingestion {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

enum class RunStatus {
    output,     // exited 0 within the deadline; `output` holds standard output
    failed,     // could not start, or exited non-zero or by a signal (output dropped)
    timed_out,  // the deadline passed before the exit, or before the output was complete
    cut,        // exited 0, but wrote more than kRunOutputCap: `output` holds only the beginning,
                // which is never to be read as the whole answer
};

struct RunOutcome {
    RunStatus status = RunStatus::failed;
    std::string output;  // UTF-8, each invalid sequence replaced by U+FFFD
    // A failed run's standard error (at most 64 KiB), so a caller can recognise a refusal of its
    // arguments; never shown or logged.
    std::string diagnostics;
};

inline constexpr std::size_t kRunOutputCap = 2 * 1024 * 1024;

struct RunRequest {
    std::string program;  // an absolute path; anything else fails without starting
    std::vector<std::string> args;
    std::string cwd;
    std::uint64_t timeout_secs = 15;
    // Set in order on top of the inherited environment (or of an empty one when `clear_env`);
    // GH_PROMPT_DISABLED, GH_NO_UPDATE_NOTIFIER and NO_COLOR are then set to "1" on every run.
    EnvPairs env;
    bool clear_env = false;
    // Written to the child's standard input, which is then closed (empty: closed at once). Long
    // texts such as agent prompts go here: an argument of 128 KiB or more is refused by the
    // system, and arguments are visible to every user in the process list.
    std::string input;
    // The deadline of the job this run belongs to: the run gets no more than what is left of it,
    // and once it has passed the run does not start (timed_out) and the job learns that it left
    // work for later.
    const JobDeadline* job = nullptr;
};

RunOutcome run_with_timeout(platform::ProcessRunner& runner, const RunRequest& request);
// The same through the real process runner.
RunOutcome run_with_timeout(const RunRequest& request);

// The PATH value for a coding-agent child: `first_dir` (a script's interpreter folder) when given,
// then the entries of `inherited` (or of the system default when it is absent or empty).
std::string child_process_path(const std::optional<std::string>& first_dir,
                               const std::optional<std::string>& inherited);

// The absolute folders of a PATH value, in order; empty and relative entries are dropped.
std::vector<std::string> absolute_path_entries(std::string_view path_value);

// The process's PATH, or none when unset.
std::optional<std::string> inherited_path();

// The system's temporary folder: $TMPDIR when absolute, else /tmp.
std::string temp_folder();

}  // namespace kivo::ingestion
