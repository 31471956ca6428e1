#pragma once
// Running a child program, the one way both programs do it: no shell, an absolute program path
// found only on absolute PATH entries, pipes for standard input, output and error, a new process
// group, each output kept only up to a cap (and a cut reported as such), and a deadline after
// which the child and every process it started are killed, even those that left its group or
// session. With `end_leftovers`, nothing the child started outlives the run however it ends.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::base {

struct ChildRequest {
    // A bare name is looked up on `path_list` (absolute entries only); a name with a slash must be
    // an absolute path.
    std::string program;
    std::vector<std::string> args;  // without the program itself
    std::optional<std::filesystem::path> cwd;
    // The child's environment: the parent's unless `clear_env`, then `set` applied on top.
    bool clear_env = false;
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;
    // The PATH the program is looked up on; nullopt: the parent's PATH.
    std::optional<std::string> path_list;
    std::string stdin_data;  // written to the child's stdin, which is then closed
    std::chrono::milliseconds timeout{60'000};
    // The monotonic clock the deadline is measured on; none: the system's. Tests pass one that
    // races ahead, so a deadline passes without being waited for.
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    // Each output stream is read up to this many bytes; beyond it the pipe is closed.
    std::size_t output_cap = 2 * 1024 * 1024;
    // When the child has ended, whatever it started and left behind is killed before the run
    // returns (a double fork or `setsid` included), so nothing it started outlives the run.
    bool end_leftovers = false;
};

struct ChildResult {
    std::optional<int> exit_code;    // set when the child exited normally
    std::optional<int> term_signal;  // set when a signal ended it
    bool timed_out = false;          // the deadline passed and the group was killed
    std::string stdout_data;
    std::string stderr_data;
    // The stream had more than `output_cap` bytes: the data above is its beginning only.
    bool stdout_cut = false;
    bool stderr_cut = false;

    // Exited 0 in time with the whole of its standard output.
    bool succeeded() const { return exit_code == 0 && !timed_out && !stdout_cut; }
};

// Runs the child to its end (or the deadline), blocking the calling thread. An error means it
// could not be started: the program was not found, or the system refused. Runs share nothing and
// may run on several threads at once.
std::expected<ChildResult, std::string> run_child(const ChildRequest& request);

// The absolute path of `program` on `path_list` (":"-separated; relative and empty entries are
// skipped), or nullopt. A `program` containing "/" is accepted only when absolute and executable.
std::optional<std::filesystem::path> find_program(std::string_view program,
                                                  std::string_view path_list);

// Reads `fd` until end of file, a read error, or `cap` bytes; never closes `fd`.
std::string read_capped(int fd, std::size_t cap);

}  // namespace kivo::base
