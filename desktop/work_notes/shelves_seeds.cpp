// New notes (redact_note), member and agent seeds, the expiry upkeep and the pending-work orders.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/unicode_text.h"
#include "desktop/work_notes/journal.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/shelves.h"

namespace kivo::work_notes {

namespace {

// Turns a seed into an inbox note, ages old entries out of the store and orders pending work. A
// seed passes through note_from_seed, which settles duplicates by key, builds the card with
// seed_card_text, hands it to redact_note and then fills in sections and authorship on the note
// just appended. The seen list, the skipped keys and the journal are shared with
// expire_and_compact, which first picks what is too old, then journals it, then changes the lists
// and saves. Both paths save at their end, while redact_note leaves saving to its caller.
constexpr std::int64_t kUntickedNoteLife = 1'209'600;  // 14 days
constexpr std::int64_t kSkippedNoteLife = 2'592'000;   // 30 days
constexpr std::int64_t kSkippedKeyLife = 31'536'000;   // 365 days
constexpr std::int64_t kSeedFileLife = 1'209'600;      // 14 days
// One second more than kSkippedKeyLife because the journal test uses >= where the other ages use
// >. Both let an entry of exactly 31,536,000 seconds stay and drop it one second later.
constexpr std::int64_t kJournalLineLife = 31'536'001;  // more than 365 days
constexpr std::int64_t kSeedFutureSlack = 300;

std::string trimmed(std::string_view text) {
    return std::string(base::trim_white_space(text));
}

// Deletes the plain files of the seed queue folder last written before `cutoff` (Unix seconds).
// Folders and links stay; every failure is passed over.
void delete_old_queue_files(const Path& folder, std::int64_t cutoff) {
    // O_NOFOLLOW with O_DIRECTORY refuses a queue path that is itself a link or a plain file.
    // Later calls work relative to this descriptor, so they stay in the folder opened here even if
    // the path is changed meanwhile.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    // On success the stream owns fd and closedir closes it; only on failure must fd be closed by
    // hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    // Names are gathered first and removed after the loop, since deleting entries while readdir
    // walks the folder can disturb the listing.
    std::vector<std::string> old;
    while (dirent* entry = ::readdir(dir)) {
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW judges a link as a link, not as its target, so the regular-file test
        // passes it over, along with "." and "..".
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        if (static_cast<std::int64_t>(info.st_mtim.tv_sec) < cutoff)
            old.emplace_back(entry->d_name);
    }
    for (const std::string& name : old)
        (void)::unlinkat(::dirfd(dir), name.c_str(), 0);
    ::closedir(dir);
}

}  // namespace

// Checks neither for a known key nor for room in the inbox; the caller must settle both first.
void redact_note(WorkNotesStore& store, std::string id, NoteSource source, std::string_view title,
                 std::string_view text, const RedactionContext& terms,
                 std::optional<std::string_view> cwd, std::int64_t now, std::string occurred_at,
                 std::optional<std::string> seed_file, NoteExtras extras) {
    // Redaction runs on the full title and text, before any clipping: a cut made first could split
    // a term and leave a piece that no longer matches.
    RedactionResult red_title = redact_text(title, terms, cwd, false);
    RedactionResult red_text = redact_text(text, terms, cwd, false);
    Hits hits = red_title.counts;
    add_hits(hits, red_text.counts);
    log_story_event(store.env, "note_redacted", hits);
    // Text and spans are clipped together so that the spans stored in note.eye still fit the
    // shortened text. The limit depends on the source.
    clip_text_with_spans(red_text.text, red_text.spans, text_limit(source));
    WorkNote note;
    note.id = std::move(id);
    note.source = source;
    note.title = base::clip_words(red_title.text, kTitleLimit);
    note.text = std::move(red_text.text);
    note.summary = std::move(hits);
    note.eye = std::move(red_text.spans);
    note.created_at = now;
    note.occurred_at = std::move(occurred_at);
    note.seed_file = std::move(seed_file);
    note.keys = std::move(extras.keys);
    note.work_keys = std::move(extras.work_keys);
    note.session_keys = std::move(extras.session_keys);
    note.project = std::move(extras.project);
    note.source_label = std::move(extras.source_label);
    note.reference = std::move(extras.reference);
    note.merged = std::move(extras.merged);
    note.tool = std::move(extras.tool);
    note.imported = extras.imported;
    note.other_repo = extras.other_repo;
    // Appending at the end is relied on by note_from_seed, which picks the note up with back(). It
    // may also move the whole vector, so references into notes taken earlier are no longer valid.
    store.file.notes.push_back(std::move(note));
}

stories::CardText seed_card_text(const stories::Seed& seed) {
    // This line is present even when the field is blank; the labelled lines after it are left out
    // when their value trims to nothing.
    std::vector<std::string> lines{"What happened: " + trimmed(seed.what_happened)};
    auto line = [&](std::string_view label, std::string_view value) {
        const std::string text = trimmed(value);
        if (!text.empty())
            lines.push_back(std::string(label) + text);
    };
    line("What I decided: ", seed.decision);
    line("Why it mattered: ", seed.why_it_mattered);
    line("What others can reuse: ", seed.reuse);
    if (!seed.open_questions.empty()) {
        lines.emplace_back("Open questions:");
        for (const std::string& question : seed.open_questions)
            lines.push_back("- " + trimmed(question));
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
            text.push_back('\n');
        text += lines[i];
    }
    // The cut falls on the end of the joined text, so in a long card the open questions are lost
    // first.
    return stories::CardText{base::clip_words(seed.title, kTitleLimit), base::clip_chars(text, kSeedTextLimit)};
}

std::optional<stories::NoteSections> note_sections(const stories::Seed& seed, std::string_view card_text,
                                          const RedactionContext& terms) {
    // The search uses the unredacted field, so card_text must be the card before redaction. A
    // field cut by the card limit is not found: with 4190 characters of what_happened, the 15 of
    // its label bring the line to 4205, over 4200, and the section stays empty.
    auto section = [&](std::string_view field, std::size_t limit) -> std::optional<std::string> {
        const std::string text = trimmed(field);
        if (text.empty() || card_text.find(text) == std::string_view::npos)
            return std::nullopt;
        RedactionResult red = redact_text(text, terms, std::nullopt, false);
        clip_text_with_spans(red.text, red.spans, limit);
        return std::move(red.text);
    };
    // Filled by position, in an order that differs from the card's: why it mattered comes before
    // the decision here.
    stories::NoteSections sections{section(seed.what_happened, 2000), section(seed.why_it_mattered, 1000),
                          section(seed.decision, 1000), section(seed.reuse, 400)};
    if (!sections.any())
        return std::nullopt;
    return sections;
}

std::expected<std::optional<std::string>, std::string> note_from_seed(WorkNotesStore& store,
                                                                      std::string_view seed_id,
                                                                      const stories::Seed& seed,
                                                                      const RedactionContext& terms,
                                                                      std::int64_t now) {
    using Result = std::expected<std::optional<std::string>, std::string>;
    // Serves both as the entry in the seen list and as the id of the new note.
    const std::string key = "seed-" + std::string(seed_id);
    if (is_known_key(store, key))
        return Result(std::nullopt);
    // A story key that fails is_story_key is treated as absent, so the seed is then matched by its
    // own id alone.
    std::optional<std::string> story_key;
    if (seed.story_key && stories::is_story_key(*seed.story_key))
        story_key = *seed.story_key;
    // Remembered before the story key is judged, so that a seed dropped below is saved as seen and
    // is not weighed again next time.
    remember_seen_key(store, key);
    auto save_without_note = [&]() -> Result {
        if (auto saved = save_store(store); !saved)
            return std::unexpected(saved.error());
        return Result(std::nullopt);
    };
    std::optional<WorkNote> replaced;
    if (story_key) {
        if (store.file.skipped_keys.contains(*story_key))
            return save_without_note();
        // A seen story key normally means the seed is dropped. The exception is a note still in
        // the inbox that is an unticked desktop_note with a reference and no seed file: the seed
        // takes its place. Notes made here carry a seed file, so a second seed with the same story
        // key cannot replace the first one's note.
        if (std::find(store.file.seen.begin(), store.file.seen.end(), *story_key) !=
            store.file.seen.end()) {
            auto& notes = store.file.notes;
            auto it = std::find_if(notes.begin(), notes.end(), [&](const WorkNote& note) {
                return std::find(note.keys.begin(), note.keys.end(), *story_key) != note.keys.end();
            });
            if (it == notes.end() || it->source != NoteSource::desktop_note || !it->reference ||
                it->seed_file || it->ticked)
                return save_without_note();
            // The journal line comes before the erase, and carries the key derived from the id,
            // not the id itself. If it cannot be written, the old note stays in the inbox.
            if (auto journaled = append_journal(store, JournalVerb::gone, now,
                                                {stories::derive_story_key(store.salt, it->id)});
                !journaled)
                return std::unexpected(journaled.error());
            // Moved out before the erase because its keys, project and reference are still needed
            // for the new note.
            replaced = std::move(*it);
            notes.erase(it);
        }
        remember_seen_key(store, *story_key);
    }

    const stories::CardText card = seed_card_text(seed);
    NoteExtras extras;
    NoteSource source = NoteSource::mcp_seed;
    // A member's own seed becomes a desktop_note, which also decides the text limit in
    // redact_note; other seeds stay mcp_seed. The tool is set just for the first two agents.
    switch (seed.agent) {
        case stories::SeedAgent::ClaudeCode:
            extras.source_label = "Claude Code";
            extras.tool = "Claude Code";
            break;
        case stories::SeedAgent::Codex:
            extras.source_label = "Codex";
            extras.tool = "Codex";
            break;
        case stories::SeedAgent::Unknown:
            extras.source_label = "Agent";
            break;
        case stories::SeedAgent::Member:
            extras.source_label = "You";
            source = NoteSource::desktop_note;
            break;
        case stories::SeedAgent::ClaudeDesktop:
            extras.source_label = "Claude";
            break;
    }
    // Stored on the note so that the lookup by story key above can find it when a later seed
    // brings the same key.
    if (story_key)
        extras.keys.push_back(*story_key);
    if (seed.pr_number)
        extras.reference = "PR #" + std::to_string(*seed.pr_number);
    const std::string created = trimmed(seed.created_at);
    const auto created_secs = base::parse_rfc3339(created);
    // The seed's own time is kept as written if it parses and lies at most 300 seconds ahead. With
    // now at 1000, a time of 1300 is accepted, while 1301 or unreadable text gives way to now.
    std::string occurred_at = created_secs && *created_secs <= saturating_add(now, kSeedFutureSlack)
                                  ? created
                                  : base::format_utc_timestamp(now);
    // The new note inherits the old one's keys without duplicates, so work matched by them stays
    // tied to it. The seed's own PR number wins over the old reference.
    if (replaced) {
        for (const std::string& old_key : replaced->keys)
            if (std::find(extras.keys.begin(), extras.keys.end(), old_key) == extras.keys.end())
                extras.keys.push_back(old_key);
        extras.work_keys = replaced->work_keys;
        extras.project = replaced->project;
        extras.merged = replaced->merged;
        if (!extras.reference)
            extras.reference = replaced->reference;
    }
    redact_note(store, key, source, card.title, card.text, terms, std::nullopt, now,
                std::move(occurred_at), std::string(seed_id) + ".json", std::move(extras));
    // The reference holds as long as nothing else is added to notes. Sections are cut from the raw
    // card.text, not from the redacted note.text.
    WorkNote& note = store.file.notes.back();
    note.sections = note_sections(seed, card.text, terms);
    // An explicit author in the seed wins; without one, the agent decides.
    if (seed.written_by)
        note.written_by = *seed.written_by == stories::SeedWrittenBy::Member ? WrittenBy::member
                                                                             : WrittenBy::agent;
    else
        note.written_by =
            seed.agent == stories::SeedAgent::Member ? WrittenBy::member : WrittenBy::agent;
    if (auto saved = save_store(store); !saved)
        return std::unexpected(saved.error());
    return Result(key);
}

std::expected<std::size_t, std::string> expire_and_compact(WorkNotesStore& store, std::int64_t now,
                                                           const std::optional<Path>& seed_queue) {
    StoreFile& file = store.file;
    // Positions, not copies, are collected, so neither list may change until both drops below.
    // Ticked notes do not expire, nor do skipped notes without a skipped_at. An inbox note aged
    // exactly 1,209,600 seconds stays; a time in the future gives a negative age and stays too.
    std::vector<std::size_t> expired, expired_skipped;
    for (std::size_t i = 0; i < file.notes.size(); ++i)
        if (!file.notes[i].ticked &&
            saturating_sub(now, file.notes[i].created_at) > kUntickedNoteLife)
            expired.push_back(i);
    for (std::size_t i = 0; i < file.skipped.size(); ++i)
        if (file.skipped[i].skipped_at &&
            saturating_sub(now, *file.skipped[i].skipped_at) > kSkippedNoteLife)
            expired_skipped.push_back(i);

    std::vector<std::string> seed_files;
    // All journal lines are written before anything changes in memory, so a journal failure
    // returns with the lists untouched.
    for (std::size_t i : expired) {
        const WorkNote& note = file.notes[i];
        if (auto journaled = append_journal(store, JournalVerb::gone, now,
                                            {stories::derive_story_key(store.salt, note.id)});
            !journaled)
            return std::unexpected(journaled.error());
        if (note.seed_file)
            seed_files.push_back(*note.seed_file);
    }
    for (std::size_t i : expired_skipped)
        if (auto journaled =
                append_journal(store, JournalVerb::purge, now, note_keys(store, file.skipped[i]));
            !journaled)
            return std::unexpected(journaled.error());
    // In the seen list the plain id gives way to the derived key, the same one its journal line
    // carries.
    for (std::size_t i : expired) {
        const std::string id = file.notes[i].id;
        std::erase(file.seen, id);
        remember_seen_key(store, stories::derive_story_key(store.salt, id));
    }
    const std::set<std::size_t> gone(expired.begin(), expired.end());
    const std::set<std::size_t> gone_skipped(expired_skipped.begin(), expired_skipped.end());
    // Ids are copied now because the positions mean nothing once the lists are rebuilt.
    std::set<std::string> skipped_ids;
    for (std::size_t i : expired_skipped)
        skipped_ids.insert(file.skipped[i].id);
    // Rebuilds the list in one pass, keeping the order of what remains; erasing one by one would
    // shift the later positions.
    auto drop = [](std::vector<WorkNote>& list, const std::set<std::size_t>& positions) {
        std::vector<WorkNote> kept;
        kept.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i)
            if (!positions.contains(i))
                kept.push_back(std::move(list[i]));
        list = std::move(kept);
    };
    drop(file.notes, gone);
    drop(file.skipped, gone_skipped);
    if (!skipped_ids.empty())
        std::erase_if(file.seen,
                      [&](const std::string& seen) { return skipped_ids.contains(seen); });
    const std::size_t keys_before = file.skipped_keys.size();
    // A skipped key can outlast the 30 days of its note, so note_from_seed goes on dropping seeds
    // for that story after the note is gone.
    std::erase_if(file.skipped_keys, [&](const auto& entry) {
        return saturating_sub(now, entry.second) > kSkippedKeyLife;
    });
    const bool keys_dropped = file.skipped_keys.size() != keys_before;

    (void)delete_seed_files(seed_queue, seed_files);
    // File times follow the system's clock, so the cutoff is taken from a clock reading and not
    // from the caller's now.
    if (seed_queue) {
        const std::int64_t wall = store.env.clock ? store.env.clock->unix_seconds()
                                                  : platform::system_clock().unix_seconds();
        delete_old_queue_files(*seed_queue, saturating_sub(wall, kSeedFileLife));
    }
    // Nothing is written when nothing aged out. A failed save returns before the journal is
    // compacted.
    if (!expired.empty() || !expired_skipped.empty() || keys_dropped)
        if (auto saved = save_store(store); !saved)
            return std::unexpected(saved.error());

    // Compaction: drop journal lines older than a year. Failures are passed over.
    const Path journal = store.folder / kJournalFile;
    if (auto text = base::read_small_file(journal, std::size_t{1} << 30)) {
        std::string kept;
        bool any_old = false;
        for (std::string_view line : journal_lines(*text, true)) {
            auto entry = parse_journal_line(line);
            // Unreadable lines do not cause a rewrite, but they are left out when an old line
            // causes one.
            if (!entry)
                continue;
            if (saturating_sub(now, entry->ts) >= kJournalLineLife) {
                any_old = true;
                continue;
            }
            kept.append(line);
            kept.push_back('\n');
        }
        if (any_old)
            (void)write_file_atomic(journal, kept);
    }
    // Counts inbox notes alone; purged skipped notes and dropped keys are not included.
    return expired.size();
}

bool recent_first_order(const std::vector<stories::PendingWork>& pending, std::size_t a, std::size_t b) {
    // Equal times compare false both ways, which leaves a stable sort to keep their existing
    // order.
    return pending[a].last_seen_at > pending[b].last_seen_at;
}

// The earliest check comes first; among equal check times, the most recently seen work leads.
bool next_check_order(const std::vector<stories::PendingWork>& pending, std::size_t a, std::size_t b) {
    if (pending[a].next_check_at != pending[b].next_check_at)
        return pending[a].next_check_at < pending[b].next_check_at;
    return pending[a].last_seen_at > pending[b].last_seen_at;
}

std::optional<std::string> most_common_tool(std::vector<std::string> tools) {
    if (tools.empty())
        return std::nullopt;
    std::map<std::string, std::size_t> counts;
    for (std::string& tool : tools)
        ++counts[std::move(tool)];
    std::size_t best = 0;
    for (const auto& [name, count] : counts)
        best = std::max(best, count);
    // On a tie this tool wins if it is among the leaders. Otherwise the map's sorted order
    // decides: for b, a, a, b both count 2 and "a" is returned.
    if (auto it = counts.find("Claude Code"); it != counts.end() && it->second == best)
        return it->first;
    for (const auto& [name, count] : counts)
        if (count == best)
            return name;
    return std::nullopt;
}

}  // namespace kivo::work_notes
