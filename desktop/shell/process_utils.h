#pragma once
// Small services that many subsystems lean on: the PATH handed to coding-agent programs, the reader
// of a child program's output, a folder listing that skips unreadable entries, and the text
// cleaners of notices and export descriptions.

#include <cstddef>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::shell {

// The PATH a child gets when nothing is inherited.
inline constexpr std::string_view kDefaultChildPath = "/usr/bin:/bin";

// The environment entry ("PATH", value) for a coding-agent child: the program's own interpreter
// folder first (when the lookup found one), then every entry of the inherited PATH in order (the
// default list when it is unset or empty). Entries are not checked and duplicates stay. When a
// folder cannot be written into a PATH list (it holds ":"), the value is the base list unchanged.
std::pair<std::string, std::string> child_process_path(
    std::optional<std::string_view> inherited,
    const std::optional<std::filesystem::path>& interpreter_dir);

// At most this much of a child's standard output is read.
inline constexpr std::size_t kChildOutputCap = 2'097'152;

// Body of the reader thread of one child's standard output: reads `fd` until the child closes it or
// kChildOutputCap bytes have come, sends the bytes (possibly none) on `channel` exactly once, then
// closes `fd`. A read error ends the reading and keeps what came before it; a runner that no longer
// listens simply never reads the value.
void read_child_pipe(int fd, std::promise<std::string> channel);

// The entries of one folder, skipping entries that cannot be read. A folder that cannot be opened
// lists nothing. Links are reported as links (never followed).
class DirEntries {
  public:
    explicit DirEntries(const std::filesystem::path& folder);
    // The next entry, or none at the end (and on every later call).
    std::optional<std::filesystem::directory_entry> next();

  private:
    std::filesystem::directory_iterator it_;
    bool done_ = false;
};

// Every control character (U+0000-U+001F, U+007F-U+009F) becomes a space, runs of Unicode white
// space become one space, the ends are trimmed, and the text is cut to `limit` characters (scalar
// values) with no mark at the cut.
std::string clean_notice_text(std::string_view text, std::size_t limit);

// True when `text` is empty or holds only Unicode white space.
bool is_blank_text(std::string_view text);

// Only the ASCII letters, digits and "_" of `text`, in order.
std::string keep_word_chars(std::string_view text);

// True exactly for , . ; : ! ? " ' ( ) [ ] { } *
bool is_trim_punctuation(char32_t c);

}  // namespace kivo::shell
