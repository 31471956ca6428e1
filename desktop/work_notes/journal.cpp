/*
 * Writes journal lines durably and turns them back into store changes. append_journal repairs the
 * end of the file, adds one synced line and then moves the store's counters; on opening,
 * journal_lines and parse_journal_line produce the entries that replay_journal applies. last_seq
 * supplies the next number, while journal_seq says how far the store already reflects the journal,
 * so the two must move together on an append. Notes are matched through keys derived with the
 * store's salt, so the salt must be the one used when the line was written.
 */
#include "desktop/work_notes/journal.h"

#include "base/durable_file.h"
#include "base/files.h"
#include "base/io_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace kivo::work_notes {

namespace {

// Accepts one optional plus and then digits only. The plus is removed by hand because from_chars
// does not take it. A lone "+" and a value above the 64-bit range, such as 18446744073709551616,
// both give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view field) {
    if (!field.empty() && field.front() == '+')
        field.remove_prefix(1);
    if (field.empty() ||
        !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

// Takes one sign at most: after it is removed the rest must be digits, so "--5" and "+-5" are
// refused.
std::optional<std::int64_t> parse_i64(std::string_view field) {
    bool negative = false;
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    if (field.empty() ||
        !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // The minus is put back before converting, because the lowest 64-bit value has no positive
    // counterpart that could be parsed first and negated afterwards.
    std::string text = negative ? "-" + std::string(field) : std::string(field);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Cuts a last line that lacks its line feed: it is the remains of an append that never finished,
// and writing after it would glue the next entry onto it.
bool cut_torn_tail(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    const off_t size = info.st_size;
    if (size == 0)
        return true;
    char last = 0;
    if (::pread(fd, &last, 1, size - 1) != 1)
        return false;
    // The usual case: the last append finished, and reading one byte is enough to know it.
    if (last == '\n')
        return true;
    // Zero also means "no line feed found yet". That is unambiguous, since a line feed at offset 0
    // already gives 1. If none is found the whole file is one torn line and is emptied.
    off_t keep = 0;
    char buffer[4096];
    // Searches backwards in blocks of up to 4096 bytes; a 5000-byte file is read from 904 to 5000
    // and then from 0 to 904. For "1 skip 5 a\n2 sk" the line feed is at offset 10, so 11 bytes
    // are kept.
    for (off_t end = size; end > 0 && keep == 0;) {
        const off_t start =
            end > static_cast<off_t>(sizeof buffer) ? end - static_cast<off_t>(sizeof buffer) : 0;
        const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(end - start), start);
        if (n <= 0)
            return false;
        for (ssize_t i = n - 1; i >= 0; --i)
            if (buffer[i] == '\n') {
                keep = start + i + 1;
                break;
            }
        end = start;
    }
    return ::ftruncate(fd, keep) == 0;
}

}  // namespace

// These words are the file format. parse_journal_line compares against the same four, so changing
// one here makes lines already on disk unreadable unless the parser still accepts the old word.
std::string_view journal_verb_text(JournalVerb verb) {
    switch (verb) {
        case JournalVerb::skip:
            return "skip";
        case JournalVerb::unskip:
            return "unskip";
        case JournalVerb::gone:
            return "gone";
        case JournalVerb::purge:
            return "purge";
    }
    return "skip";
}

// Splits at single spaces into number, verb, time and keys. Two spaces in a row make an empty
// field and refuse the line; text after a fourth space is ignored. "7 skip 1720000000 a,b" gives
// number 7 and the keys a and b.
std::optional<JournalEntry> parse_journal_line(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (fields.size() < 4) {
        const std::size_t space = line.find(' ', start);
        fields.push_back(line.substr(
            start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
    if (fields.size() < 4 ||
        std::any_of(fields.begin(), fields.end(), [](auto f) { return f.empty(); }))
        return std::nullopt;
    JournalEntry entry;
    auto seq = parse_u64(fields[0]);
    auto ts = parse_i64(fields[2]);
    if (!seq || !ts)
        return std::nullopt;
    entry.seq = *seq;
    entry.ts = *ts;
    if (fields[1] == "skip")
        entry.verb = JournalVerb::skip;
    else if (fields[1] == "unskip")
        entry.verb = JournalVerb::unskip;
    else if (fields[1] == "gone")
        entry.verb = JournalVerb::gone;
    else if (fields[1] == "purge")
        entry.verb = JournalVerb::purge;
    else
        return std::nullopt;
    std::string_view keys = fields[3];
    while (!keys.empty()) {
        const std::size_t comma = keys.find(',');
        std::string_view key = keys.substr(0, comma);
        // Empty pieces are dropped, so "a,,b" yields two keys, and "," yields none and is refused
        // below. replay_journal depends on that refusal, since it reads the first key without
        // checking.
        if (!key.empty())
            entry.keys.emplace_back(key);
        if (comma == std::string_view::npos)
            break;
        keys.remove_prefix(comma + 1);
    }
    if (entry.keys.empty())
        return std::nullopt;
    return entry;
}

// The results are views into `text`, which must outlive them. Blank lines are returned too, and
// parse_journal_line turns them down.
std::vector<std::string_view> journal_lines(std::string_view text, bool keep_torn_tail) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            if (keep_torn_tail)
                lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, feed - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = feed + 1;
    }
    return lines;
}

// `keys` needs at least one entry, with the note's own key first, because replay finds the note by
// the first one. A key must not contain a comma, space or line feed, which the parser treats as
// separators.
std::expected<void, std::string> append_journal(WorkNotesStore& store, JournalVerb verb,
                                                std::int64_t ts,
                                                const std::vector<std::string>& keys) {
    if (auto made = ensure_store_dir(store.folder); !made)
        return made;
    // The keys mean nothing without the salt. If the line reached the disk and the salt did not, a
    // replay could not match it to any note.
    if (auto salted = persist_salt(store); !salted)
        return salted;
    const std::uint64_t seq = store.last_seq + 1;
    const Path path = store.folder / kJournalFile;
    // Reading is needed to inspect the last line, and O_APPEND puts the new line at the end of the
    // file after a cut.
    auto opened = base::open_regular_file(path, O_RDWR | O_APPEND | O_CREAT);
    if (!opened)
        return std::unexpected(opened.error().message);
    const int fd = *opened;
    std::string line = std::to_string(seq) + " " + std::string(journal_verb_text(verb)) + " " +
                       std::to_string(ts) + " ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i)
            line.push_back(',');
        line += keys[i];
    }
    line.push_back('\n');
    struct stat info {};
    // The size is taken after the cut, so it is where the new line will start; the rollback below
    // truncates to exactly that point.
    bool ok = cut_torn_tail(fd) && ::fstat(fd, &info) == 0;
    const int error_before = errno;
    if (!ok) {
        ::close(fd);
        return std::unexpected(base::errno_message(error_before));
    }
    ok = base::write_all(fd, line) && ::fsync(fd) == 0;
    // Saved before the cleanup calls, which may overwrite errno.
    const int error = errno;
    if (!ok) {
        // Leave no partial line behind: the operation fails and must not be replayed later.
        if (::ftruncate(fd, info.st_size) == 0)
            (void)::fsync(fd);
        ::close(fd);
        return std::unexpected(base::errno_message(error));
    }
    if (::close(fd) != 0)
        return std::unexpected(base::errno_message(errno));
    // Moved only once the line is on disk, so a failed write leaves the number free for the next
    // attempt. Raising journal_seq marks the entry as applied: the caller must make the matching
    // change in memory before the store is saved, because replay will skip this number.
    store.last_seq = seq;
    store.file.journal_seq = seq;
    if (verb == JournalVerb::gone || verb == JournalVerb::purge)
        store.purge_pending = true;
    return {};
}

void replay_journal(WorkNotesStore& store, const std::vector<JournalEntry>& entries) {
    // Fixed before the loop, because journal_seq itself advances with each applied entry. With 5
    // loaded and entries 4 to 7, only 6 and 7 are applied.
    const std::uint64_t threshold = store.file.journal_seq;
    std::uint64_t highest = 0;
    // Notes store their plain id and the journal only the derived key, so each comparison has to
    // derive the key again.
    auto id_key = [&](const WorkNote& note) {
        return stories::derive_story_key(store.salt, note.id);
    };
    for (const JournalEntry& entry : entries) {
        // Counts entries that are already applied as well, so that new lines get numbers above
        // everything in the file.
        highest = std::max(highest, entry.seq);
        if (entry.seq <= threshold)
            continue;
        const std::string& first = entry.keys.front();
        StoreFile& file = store.file;
        switch (entry.verb) {
            case JournalVerb::skip: {
                auto it = std::find_if(file.notes.begin(), file.notes.end(),
                                       [&](const WorkNote& note) { return id_key(note) == first; });
                if (it != file.notes.end()) {
                    // Moved out before the erase, which would destroy it. The tick is cleared, so
                    // a note that is later brought back returns unticked.
                    WorkNote note = std::move(*it);
                    file.notes.erase(it);
                    note.skipped_at = entry.ts;
                    note.ticked = false;
                    note.ticked_at.reset();
                    file.skipped.push_back(std::move(note));
                }
                // Done even when no note matched: the keys are what keeps the work skipped,
                // whether or not the note still exists.
                for (const std::string& key : entry.keys)
                    file.skipped_keys[key] = entry.ts;
                break;
            }
            case JournalVerb::unskip: {
                auto it = std::find_if(file.skipped.begin(), file.skipped.end(),
                                       [&](const WorkNote& note) { return id_key(note) == first; });
                if (it != file.skipped.end()) {
                    WorkNote note = std::move(*it);
                    file.skipped.erase(it);
                    note.skipped_at.reset();
                    // A note brought back counts as created at the moment of the unskip and goes
                    // to the end of the list.
                    note.created_at = entry.ts;
                    file.notes.push_back(std::move(note));
                }
                for (const std::string& key : entry.keys)
                    file.skipped_keys.erase(key);
                break;
            }
            case JournalVerb::gone:
            case JournalVerb::purge: {
                // The note may be in either list by now, so both are searched. Only purge also
                // forgets the seen entry; after gone it remains.
                std::erase_if(file.notes,
                              [&](const WorkNote& note) { return id_key(note) == first; });
                std::erase_if(file.skipped,
                              [&](const WorkNote& note) { return id_key(note) == first; });
                if (entry.verb == JournalVerb::purge)
                    std::erase_if(file.seen, [&](const std::string& seen) {
                        return stories::derive_story_key(store.salt, seen) == first;
                    });
                store.purge_pending = true;
                break;
            }
        }
        file.journal_seq = entry.seq;
    }
    // A journal that is empty or behind the saved store must not pull the number back, or new
    // entries would fall at or below journal_seq and be skipped on the next opening.
    store.last_seq = std::max(store.file.journal_seq, highest);
}

}  // namespace kivo::work_notes
