#pragma once
// The deletion journal "deleted_keys.journal": one line per skip, unskip, gone or purge, written
// and flushed before the store changes in memory, so that opening the store replays what the last
// save missed. A line is "<seq> <verb> <unix seconds> <key>[,<key>...]\n"; keys are story keys
// only.
//
// A line cut short (a failed append, a crash in mid-write) never swallows the next entry: a failed
// append truncates the file back to where it started, and before every append a last line without
// its line feed is cut off. Opening ignores such a torn last line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/work_notes/store_file.h"

namespace kivo::work_notes {

enum class JournalVerb { skip = 0, unskip = 1, gone = 2, purge = 3 };
std::string_view journal_verb_text(JournalVerb verb);

struct JournalEntry {
    std::vector<std::string> keys;
    std::uint64_t seq = 0;
    std::int64_t ts = 0;
    JournalVerb verb = JournalVerb::skip;
    bool operator==(const JournalEntry&) const = default;
};

std::optional<JournalEntry> parse_journal_line(std::string_view line);

// The journal text split into lines (line feeds; a carriage return before one is dropped), the
// last piece only when `keep_torn_tail` or it ended with a line feed.
std::vector<std::string_view> journal_lines(std::string_view text, bool keep_torn_tail);

// Appends one line (after the salt is on disk) and flushes it; only then moves `last_seq`,
// `journal_seq` and, for gone and purge, `purge_pending`.
std::expected<void, std::string> append_journal(WorkNotesStore& store, JournalVerb verb,
                                                std::int64_t ts,
                                                const std::vector<std::string>& keys);

// Applies the entries numbered above the loaded `journal_seq`, in file order.
void replay_journal(WorkNotesStore& store, const std::vector<JournalEntry>& entries);

}  // namespace kivo::work_notes
