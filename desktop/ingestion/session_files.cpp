/*
 * Lists transcript files below a root and reads what callers need from them. One recursive walk
 * collects the entries into a vector, with a single counter passed by reference through all
 * levels; the two selection functions then filter, sort and cut that vector. The readers open a
 * file later by its path, so they cope with one that has changed or gone since the listing. The
 * JSON helpers work on values already parsed and answer none or false when the shape does not fit.
 */
#include "desktop/ingestion/session_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/strict_json.h"

namespace kivo::ingestion {

namespace {

using nlohmann::json;

struct DirCloser {
    // closedir also closes the descriptor given to fdopendir, so the walk must not close it again
    // once the stream exists.
    void operator()(DIR* dir) const { closedir(dir); }
};

// The agents keep their own helpers' transcripts and caches in these; none is the member's work.
bool is_skipped_folder(std::string_view name) {
    return name == "subagents" || name == "tool-results" || name == "memory";
}

bool has_jsonl_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name that is only ".jsonl" is refused by `dot != 0`, and "a.jsonl.bak" by its last
    // extension. Case matters.
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

bool is_text_part_type(const json& item) {
    const json* type = base::find_member(item, "type");
    if (!type || !type->is_string())
        return false;
    const auto& t = type->get_ref<const std::string&>();
    return t == "text" || t == "input_text" || t == "output_text";
}

void newest_first(std::vector<SessionFileEntry>& files) {
    std::stable_sort(files.begin(), files.end(),
                     [](const SessionFileEntry& a, const SessionFileEntry& b) {
                         return a.modified > b.modified;
                     });
}

}  // namespace

void walk_session_files(const std::filesystem::path& folder, unsigned level, unsigned& counter,
                        std::vector<SessionFileEntry>& out) {
    // The root is level 0, so a folder found at level 4 is counted as an entry but its own listing
    // ends here. A folder that cannot be opened adds nothing and is not reported.
    if (level > kWalkMaxLevel || counter > kWalkEntryLimit)
        return;
    // Below the root no folder is entered through a link, even one swapped in after the listing.
    const int fd =
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (level > 0 ? O_NOFOLLOW : 0));
    if (fd < 0)
        return;
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    // On failure fdopendir does not take over the descriptor, so it is still ours to close.
    if (!dir) {
        ::close(fd);
        return;
    }
    // A null entry means the end of the folder or a read error; either way the files found so far
    // stay in `out`.
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Links, skipped folders and files of other types count as well. The 50,000th entry lifts
        // the counter over the limit and is not examined; the counter stays there, which stops
        // every level above and tells the caller the walk was cut short.
        if (++counter > kWalkEntryLimit)
            return;
        struct stat info {};
        // Asked relative to the open folder, so the answer is about the entry just listed even if
        // the folder's path has been swapped meanwhile.
        if (fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(info.st_mode))
            continue;
        if (S_ISDIR(info.st_mode)) {
            if (!is_skipped_folder(name))
                walk_session_files(folder / name, level + 1, counter, out);
            if (counter > kWalkEntryLimit)
                return;
        } else if (S_ISREG(info.st_mode) && has_jsonl_extension(name)) {
            out.push_back({static_cast<std::int64_t>(info.st_mtim.tv_sec), folder / name,
                           static_cast<std::uint64_t>(info.st_size)});
        }
    }
}

std::vector<SessionFileEntry> walk_recent_files(const std::filesystem::path& root, bool newer_only,
                                                std::int64_t since, std::size_t cap) {
    std::vector<SessionFileEntry> files;
    unsigned counter = 0;
    walk_session_files(root, 0, counter, files);
    if (newer_only)
        std::erase_if(files, [since](const SessionFileEntry& f) { return f.modified < since; });
    // Sorting comes before the cut, so the cap drops the oldest files. Unlike
    // `session_files_in_window`, this function does not tell its caller when the walk hit its
    // limit.
    newest_first(files);
    if (files.size() > cap)
        files.resize(cap);
    return files;
}

SessionFileList session_files_in_window(const std::filesystem::path& root, std::int64_t from,
                                        std::int64_t to, std::size_t cap) {
    SessionFileList list;
    unsigned counter = 0;
    walk_session_files(root, 0, counter, list.files);
    std::erase_if(list.files,
                  [&](const SessionFileEntry& f) { return f.modified < from || f.modified > to; });
    newest_first(list.files);
    // Worked out before the resize, after which the size could no longer exceed `cap`: 700 matches
    // with a cap of 600 set the flag, then 600 remain.
    list.walk_truncated = counter > kWalkEntryLimit || list.files.size() > cap;
    if (list.files.size() > cap)
        list.files.resize(cap);
    return list;
}

bool may_hold_session(const SessionFileEntry& file) {
    constexpr std::size_t kBlock = 4096;
    constexpr std::size_t kLookLimit = 64 * 1024;
    // Uses the size from the listing, which saves opening the file.
    if (file.size == 0)
        return false;
    auto opened = base::open_regular_file(file.path, O_RDONLY);
    if (!opened)
        return false;
    const base::Fd fd(*opened);
    char block[kBlock];
    std::size_t read_so_far = 0;
    // Whether the bytes since the last line feed are only spaces and tabs (or none).
    bool line_start = true;
    while (read_so_far < kLookLimit) {
        // The request shrinks to what is left of the 64 KiB, so short reads cannot carry the look
        // past it.
        const ssize_t got = ::read(fd.get(), block, std::min(sizeof block, kLookLimit - read_so_far));
        if (got < 0 && errno == EINTR)
            continue;
        // End of file and a read error end alike: no line opened an object.
        if (got <= 0)
            return false;
        std::string_view bytes(block, static_cast<std::size_t>(got));
        if (read_so_far == 0 && bytes.starts_with("\xEF\xBB\xBF"))
            bytes.remove_prefix(3);
        // Counts the bytes as read, with a byte-order mark included, so the limit is measured in
        // file bytes.
        read_so_far += static_cast<std::size_t>(got);
        // `line_start` lives outside the read loop, so a line split between two blocks is judged
        // as one. In "hi {" the "h" clears it and the brace is ignored; after a line feed, "  {"
        // returns true. A carriage return leaves it as it is, so CRLF blank lines stay blank.
        for (const char c : bytes) {
            if (c == '\n')
                line_start = true;
            else if (line_start && c == '{')
                return true;
            else if (c != ' ' && c != '\t' && c != '\r')
                line_start = false;
        }
    }
    return false;
}

std::optional<std::string> read_session_head(const std::filesystem::path& path, std::size_t limit) {
    auto opened = base::open_regular_file(path, O_RDONLY);
    if (!opened)
        return std::nullopt;
    const base::Fd file(*opened);
    struct stat info {};
    std::string bytes;
    // The size only sets the reservation, held down to `limit`; the loop below reads to the limit
    // or the end, whatever the size was.
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0)
        bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), limit));
    char buffer[64 * 1024];
    bool failed = false;
    while (bytes.size() < limit) {
        const ssize_t got =
            ::read(file.get(), buffer, std::min(sizeof buffer, limit - bytes.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failed = true;
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    // After a failed read "a\nb" becomes "a\n", and a text with no line feed becomes an empty
    // string, not none. A line cut by `limit` is left cut: a limit of 5 on "one\ntwo\n" gives
    // "one\nt".
    if (failed) {
        const auto last_line_end = bytes.rfind('\n');
        bytes.resize(last_line_end == std::string::npos ? 0 : last_line_end + 1);
    }
    return bytes;
}

std::optional<std::string> message_text(const json& content) {
    if (content.is_string())
        return content.get<std::string>();
    if (!content.is_array())
        return std::nullopt;
    std::optional<std::string> joined;
    for (const json& item : content) {
        if (!is_text_part_type(item))
            continue;
        const json* text = base::find_member(item, "text");
        if (!text || !text->is_string())
            continue;
        // `joined` stays none until the first text part, so a list without any gives none while
        // one holding an empty text gives an empty string.
        if (joined)
            *joined += ' ';
        else
            joined.emplace();
        *joined += text->get_ref<const std::string&>();
    }
    return joined;
}

std::optional<std::string> tool_use_path(const json& content) {
    if (!content.is_array())
        return std::nullopt;
    for (const json& item : content) {
        const json* type = base::find_member(item, "type");
        // Comparing a JSON value of another type with a string is simply unequal, so no type check
        // is needed first.
        if (!type || *type != "tool_use")
            continue;
        const json* input = base::find_member(item, "input");
        if (!input)
            continue;
        // A key that is missing or not a string gives way to the next one, and a part with no
        // usable key to the next "tool_use" part.
        for (std::string_view key : {"file_path", "path", "notebook_path"})
            if (const json* path = base::find_member(*input, key); path && path->is_string())
                return path->get<std::string>();
    }
    return std::nullopt;
}

bool is_delegated_codex_session(const json& line) {
    const json* type = base::find_member(line, "type");
    if (!type || *type != "session_meta")
        return false;
    const json* payload = base::find_member(line, "payload");
    if (!payload)
        return false;
    // A match here settles it; otherwise `source` decides, either as the string "exec" or as an
    // object with a "subagent" key, whatever that key holds.
    if (const json* originator = base::find_member(*payload, "originator");
        originator && *originator == "codex_exec")
        return true;
    const json* source = base::find_member(*payload, "source");
    if (!source)
        return false;
    return *source == "exec" || (source->is_object() && source->contains("subagent"));
}

}  // namespace kivo::ingestion
