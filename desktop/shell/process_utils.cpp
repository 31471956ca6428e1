/*
 * Small helpers with little shared state: they build a child's PATH entry, drain a child's output
 * pipe, walk a folder and clean or classify text. Only the folder walker keeps state between
 * calls. The pipe reader is meant to be a thread's body: it takes over both the descriptor and the
 * promise. The text functions that decode step by whole characters, so a cut never splits a UTF-8
 * sequence.
 */
#include "desktop/shell/process_utils.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/unicode_text.h"

namespace kivo::shell {

std::pair<std::string, std::string> child_process_path(
    std::optional<std::string_view> inherited,
    const std::optional<std::filesystem::path>& interpreter_dir) {
    std::string base =
        inherited && !inherited->empty() ? std::string(*inherited) : std::string(kDefaultChildPath);
    std::vector<std::string> folders;
    if (interpreter_dir)
        folders.push_back(interpreter_dir->string());
    std::size_t start = 0;
    while (true) {
        // Empty entries are kept, so splitting and joining gives back the same list: "/a::/b"
        // becomes "/a", "", "/b" and then "/a::/b" again.
        auto end = base.find(':', start);
        folders.push_back(
            base.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // Entries split from the base hold no ":", so only the interpreter folder can trigger
        // this.
        if (folders[i].find(':') != std::string::npos)
            return {"PATH", base};
        if (i > 0)
            joined += ':';
        joined += folders[i];
    }
    return {"PATH", joined};
}

void read_child_pipe(int fd, std::promise<std::string> channel) {
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < kChildOutputCap) {
        // Asking for no more than the room left makes the total land exactly on the cap: with
        // 2,090,000 bytes in, 7,152 are requested rather than 65,536.
        std::size_t want = std::min(sizeof(chunk), kChildOutputCap - bytes.size());
        ssize_t n = ::read(fd, chunk, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    // The value goes out before the close, so a caller woken by the future must still join the
    // thread before relying on `fd` being closed.
    channel.set_value(std::move(bytes));
    ::close(fd);
}

DirEntries::DirEntries(const std::filesystem::path& folder) {
    std::error_code ec;
    it_ = std::filesystem::directory_iterator(folder, ec);
    if (ec)
        done_ = true;
}

std::optional<std::filesystem::directory_entry> DirEntries::next() {
    if (done_)
        return std::nullopt;
    if (it_ == std::filesystem::directory_iterator()) {
        done_ = true;
        it_ = {};
        return std::nullopt;
    }
    // Copied before the iterator moves, so a failing increment still hands out this entry and only
    // the next call returns none.
    std::filesystem::directory_entry entry = *it_;
    std::error_code ec;
    it_.increment(ec);
    if (ec) {
        // The listing cannot go on past an entry it cannot read; what came before it stands.
        done_ = true;
        it_ = {};
    }
    return entry;
}

// Text is read one character at a time; bytes that are not UTF-8 are kept, one character each.
using base::decode_at;
using base::is_control_char;
using base::is_unicode_white_space;

std::string clean_notice_text(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t count = 0;
    bool pending_space = false;
    for (std::size_t at = 0; at < text.size() && count < limit;) {
        const base::Utf8Char d = decode_at(text, at);
        if (is_control_char(d.c) || is_unicode_white_space(d.c)) {
            // A gap is only remembered here and written when a visible character follows, which
            // drops leading and trailing space without a second pass.
            pending_space = !out.empty();
        } else {
            if (pending_space) {
                out += ' ';
                pending_space = false;
                // The space counts toward the limit too: "ab cd" cut to 3 stops here with "ab ".
                if (++count == limit)
                    break;
            }
            out.append(text.substr(at, d.length));
            ++count;
        }
        at += d.length;
    }
    return out;
}

bool is_blank_text(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const base::Utf8Char d = decode_at(text, at);
        if (!is_unicode_white_space(d.c))
            return false;
        at += d.length;
    }
    return true;
}

std::string keep_word_chars(std::string_view text) {
    std::string out;
    for (char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            out += c;
    }
    return out;
}

bool is_trim_punctuation(char32_t c) {
    switch (c) {
        case U',':
        case U'.':
        case U';':
        case U':':
        case U'!':
        case U'?':
        case U'"':
        case U'\'':
        case U'(':
        case U')':
        case U'[':
        case U']':
        case U'{':
        case U'}':
        case U'*':
            return true;
        default:
            return false;
    }
}

}  // namespace kivo::shell
