/*
 * Runs the store and its journal against real files in a temporary data folder and checks the
 * bytes, names, modes and log lines left there. Most cases follow one path: put files in the
 * member's folder, open the store, change or save it, then read the folder or open again to see
 * what survived. Opening merges notes.json or its backup with journal lines numbered above the
 * file's journal_seq, so many checks turn on that number and last_seq. Two cases record the file
 * calls to pin their order, and the last one kills a child process between its journal line and
 * its save.
 */
#include "desktop/work_notes/store_file.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/durable_file.h"
#include "base/recording_file_calls.h"
#include "desktop/work_notes/journal.h"
#include "desktop/work_notes/shelves.h"
#include "desktop/work_notes/store_test_support.h"

// POSIX leaves this declaration to the program; posix_spawn below needs it to hand the test's
// environment to the child.
extern char** environ;

namespace kivo::work_notes {
namespace {

using testing::golden;
using testing::kMember;
using testing::make_note;
using testing::read_file;
using testing::StoreFixture;
using testing::write_file;
namespace fs = std::filesystem;

// Built with an explicit length because a random salt may hold zero bytes, which would cut short a
// string made from a plain char pointer.
std::string salt_bytes(const WorkNotesStore& store) {
    return std::string(reinterpret_cast<const char*>(store.salt.data()), store.salt.size());
}

TEST(StoreFile, FirstSaveCreatesThePrivateFolderSaltAndNotesButNoBackup) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    EXPECT_FALSE(store.restored);
    EXPECT_FALSE(store.salt_saved);
    EXPECT_FALSE(fs::exists(f.folder()));
    ASSERT_TRUE(save_store(store));
    EXPECT_EQ(read_file(f.folder() / "notes.json"), golden("empty_store.json"));
    EXPECT_EQ(read_file(f.folder() / "salt"), salt_bytes(store));
    EXPECT_FALSE(fs::exists(f.folder() / "notes.json.bak"));
    EXPECT_FALSE(fs::exists(f.folder() / "notes.json.tmp"));
    EXPECT_EQ(base::testing::file_mode(f.folder()), 0700u);
    EXPECT_EQ(base::testing::file_mode(f.folder() / "notes.json"), 0600u);

    // The second save keeps the first file as the backup, so the backup stays one version behind:
    // it holds the empty store while notes.json holds "a".
    store.file.seen.push_back("a");
    ASSERT_TRUE(save_store(store));
    EXPECT_EQ(read_file(f.folder() / "notes.json.bak"), golden("empty_store.json"));
    WorkNotesStore again = f.open();
    EXPECT_EQ(again.file.seen, std::vector<std::string>{"a"});
    EXPECT_EQ(again.salt, store.salt);
    EXPECT_TRUE(again.salt_saved);
}

// The bytes must be flushed before the rename, or a crash could leave notes.json naming incomplete
// data. The flush of the folder makes the rename itself last, so a save that has returned survives
// a power cut.
TEST(StoreFile, ASaveIsOnDiskBeforeItsRenameAndTheRenameBeforeItReturns) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    // This save runs before the recorder is in place, so the folder and salt already exist and the
    // recorded list holds the calls of a plain repeat save only.
    ASSERT_TRUE(save_store(store));
    store.file.seen.push_back("a");
    base::testing::RecordingFileCalls recorder;
    {
        base::ScopedFileCalls scoped(recorder);
        ASSERT_TRUE(save_store(store));
    }
    const std::string folder = f.folder().string();
    const std::string temp = (f.folder() / "notes.json.tmp").string();
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                  "write " + temp,
                                  "fsync " + temp,
                                  "rename " + temp + " -> " + (f.folder() / "notes.json").string(),
                                  "fsync " + folder,
                              }));
}

TEST(StoreFile, TheFirstSaveFlushesTheNewFolderAndTheSalt) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    base::testing::RecordingFileCalls recorder;
    {
        base::ScopedFileCalls scoped(recorder);
        ASSERT_TRUE(save_store(store));
    }
    const std::string folder = f.folder().string();
    const auto& calls = recorder.calls;
    // Gives the index of the first matching call. A call that was never made gets calls.size(),
    // which is not less than any index, so a call missing on the left of EXPECT_LT fails the
    // check.
    auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    // "salt" has no extension to replace, so "json.tmp" is added to the whole name.
    const std::string salt_temp = (f.folder() / "salt.json.tmp").string();
    const std::string salt_rename = "rename " + salt_temp + " -> " + (f.folder() / "salt").string();
    // The store's folder is flushed into its parent as soon as it is made.
    EXPECT_LT(at("fsync " + f.folder().parent_path().string()), at("write " + salt_temp));
    EXPECT_LT(at("fsync " + salt_temp), at(salt_rename));
    // at() finds the earlier of the two folder flushes, so the salt's rename is made lasting
    // before the save goes on to its final flush.
    EXPECT_LT(at(salt_rename), at("fsync " + folder));
    EXPECT_EQ(calls.back(), "fsync " + folder);
    // One flush follows the rename of the salt and one the rename of notes.json; the flush of the
    // parent folder is a different call and is not counted.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fsync " + folder), 2);
}

// Only the last extension goes: notes.json.bak becomes notes.json plus .json.tmp. The four results
// differ, so writing the backup cannot disturb a half-written notes.json.tmp.
TEST(StoreFile, TempPathReplacesTheLastExtension) {
    EXPECT_EQ(atomic_temp_path("/d/salt"), Path("/d/salt.json.tmp"));
    EXPECT_EQ(atomic_temp_path("/d/notes.json.bak"), Path("/d/notes.json.json.tmp"));
    EXPECT_EQ(atomic_temp_path("/d/deleted_keys.journal"), Path("/d/deleted_keys.json.tmp"));
    EXPECT_EQ(atomic_temp_path("/d/notes.json"), Path("/d/notes.json.tmp"));
}

TEST(StoreFile, DamagedNotesOpenFromTheBackupAndAreKeptAside) {
    StoreFixture f;
    StoreFile backup;
    // Two notes here let the count below show that the content came from the backup and not from
    // an empty store.
    backup.notes = {make_note("a"), make_note("b")};
    write_file(f.folder() / "notes.json.bak", encode_store_file(backup));
    write_file(f.folder() / "notes.json", "{broken");
    WorkNotesStore store = f.open();
    EXPECT_TRUE(store.restored);
    EXPECT_EQ(store.file.notes.size(), 2u);
    EXPECT_EQ(f.log, (std::vector<std::string>{"[stories] store_set_aside",
                                               "[stories] store_restored notes=2"}));
    EXPECT_EQ(read_file(f.folder() / "notes.json.damaged-1"), "{broken");
    // The next save must not rotate anything damaged over the only good backup.
    ASSERT_TRUE(save_store(store));
    // Opening has moved the damaged file away, so the save finds no notes.json to turn into a
    // backup and the good backup keeps its bytes.
    EXPECT_EQ(read_file(f.folder() / "notes.json.bak"), encode_store_file(backup));
    EXPECT_EQ(read_file(f.folder() / "notes.json.damaged-1"), "{broken");
}

TEST(StoreFile, DamagedNotesAndBackupAreBothKeptAsideAndNoSaveTouchesThem) {
    StoreFixture f;
    fs::create_directories(f.folder());
    write_file(f.folder() / "notes.json", "{broken notes");
    write_file(f.folder() / "notes.json.bak", "{broken backup");
    WorkNotesStore store = f.open();
    EXPECT_TRUE(store.restored) << "the member is told";
    EXPECT_TRUE(store.file.notes.empty());
    store.file.notes = {make_note("new")};
    ASSERT_TRUE(save_store(store));
    // The first save had no notes.json to keep. This second one does and takes the name
    // notes.json.bak for it, so a damaged backup still standing there would be lost at this step.
    store.file.notes.push_back(make_note("newer"));
    ASSERT_TRUE(save_store(store));
    EXPECT_EQ(read_file(f.folder() / "notes.json.damaged-1"), "{broken notes");
    EXPECT_EQ(read_file(f.folder() / "notes.json.bak.damaged-1"), "{broken backup");

    // A second damaged pair later takes the next free names.
    write_file(f.folder() / "notes.json", "{again");
    write_file(f.folder() / "notes.json.bak", "{again backup");
    WorkNotesStore again = f.open();
    ASSERT_TRUE(save_store(again));
    // The number 1 is taken for both names, so the new damaged files get 2 and the earlier ones
    // keep their bytes.
    EXPECT_EQ(read_file(f.folder() / "notes.json.bak.damaged-1"), "{broken backup");
    EXPECT_EQ(read_file(f.folder() / "notes.json.bak.damaged-2"), "{again backup");
    EXPECT_EQ(read_file(f.folder() / "notes.json.damaged-2"), "{again");
}

TEST(StoreFile, AFifoInPlaceOfAStoreFileIsRefusedWithoutWaiting) {
    for (const char* name : {"notes.json", "notes.json.bak", "deleted_keys.journal"}) {
        SCOPED_TRACE(name);
        StoreFixture f;
        fs::create_directories(f.folder());
        // A plain open of a pipe waits for the other end, and nobody holds it here, so a store
        // that opened the file without checking its kind would hang this test.
        ASSERT_EQ(::mkfifo((f.folder() / name).c_str(), 0600), 0);
        WorkNotesStore store = f.open();
        EXPECT_TRUE(store.file.notes.empty());
        // The journal is also opened for writing, which could wait for a reader in the same way.
        // The append has to come back with an error that names the path.
        if (std::string_view(name) == "deleted_keys.journal") {
            auto appended = append_journal(store, JournalVerb::skip, 1, {"k"});
            ASSERT_FALSE(appended);
            EXPECT_EQ(appended.error(), (f.folder() / name).string() + " is not a regular file");
        }
        EXPECT_TRUE(fs::is_fifo(f.folder() / name));
    }
}

TEST(StoreFile, OpeningFallsBackCaseByCase) {
    struct Case {
        const char* what;
        std::optional<std::string> notes;
        std::optional<std::string> backup;
        bool restored;
        std::size_t note_count;
        std::vector<std::string> log;
    };
    StoreFile one;
    one.notes = {make_note("a")};
    const std::string good = encode_store_file(one);
    // restored is false for a new member with neither file, since nothing was lost, but true once
    // a file was bad or only the backup was left. The store_restored line appears when a backup
    // file exists, even a bad one, which gives notes=0. With good notes the bad backup "y" is not
    // reported at all.
    const Case cases[] = {
        {"neither file", std::nullopt, std::nullopt, false, 0, {}},
        {"bad notes, no backup", "x", std::nullopt, true, 0, {"[stories] store_set_aside"}},
        {"no notes, backup", std::nullopt, good, true, 1, {"[stories] store_restored notes=1"}},
        {"bad notes, bad backup",
         "x",
         "y",
         true,
         0,
         {"[stories] store_set_aside", "[stories] backup_set_aside",
          "[stories] store_restored notes=0"}},
        {"good notes", good, "y", false, 1, {}},
    };
    for (const Case& c : cases) {
        StoreFixture f;
        fs::create_directories(f.folder());
        // An absent optional leaves the file missing, which the store treats differently from a
        // file that cannot be decoded.
        if (c.notes)
            write_file(f.folder() / "notes.json", *c.notes);
        if (c.backup)
            write_file(f.folder() / "notes.json.bak", *c.backup);
        WorkNotesStore store = f.open();
        EXPECT_EQ(store.restored, c.restored) << c.what;
        EXPECT_EQ(store.file.notes.size(), c.note_count) << c.what;
        EXPECT_EQ(f.log, c.log) << c.what;
    }
}

TEST(StoreFile, ASaltOfTheWrongSizeIsKeptAsideAndReported) {
    // One byte below and one above the 32 a salt must have, so neither cutting nor padding to size
    // is accepted.
    for (std::size_t size : {31u, 33u}) {
        StoreFixture f;
        const std::string bad(size, 'x');
        write_file(f.folder() / "salt", bad);
        WorkNotesStore store = f.open();
        EXPECT_FALSE(store.salt_saved);
        ASSERT_TRUE(save_store(store));
        EXPECT_EQ(read_file(f.folder() / "salt"), salt_bytes(store));
        EXPECT_EQ(read_file(f.folder() / "salt.unusable-1"), bad);
        EXPECT_EQ(f.log, (std::vector<std::string>{"[stories] salt_unusable",
                                                   "[stories] salt_set_aside"}));
    }
}

TEST(StoreFile, ADeletionRewritesTheBackupWithTheNewBytes) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    store.file.skipped = {make_note("gone")};
    ASSERT_TRUE(save_store(store));
    // Saving twice puts the note "gone" into the backup as well. Without this the backup would not
    // exist yet, and the check that the deletion clears it would prove nothing.
    ASSERT_TRUE(save_store(store));
    ASSERT_TRUE(delete_skipped_now(store, "gone", 10));
    EXPECT_FALSE(store.purge_pending);
    EXPECT_EQ(read_file(f.folder() / "notes.json"), read_file(f.folder() / "notes.json.bak"));
    EXPECT_EQ(read_file(f.folder() / "notes.json.bak").find("gone"), std::string::npos);
}

TEST(StoreFile, SeedFilesAreDeletedOnlyByBareSeedFileNames) {
    StoreFixture f;
    const std::string seed = "01HZX3K4M5N6P7Q8R9S0T1V2W3.json";
    write_file(f.queue() / seed, "{}");
    write_file(f.dir.path() / "outside.json", "{}");
    // In order: an existing seed file, a name with only 25 digits, a path that climbs out of the
    // folder, a name whose first digit 8 is above 7, and a well-formed name without a file. Only
    // the first leads to a removal, and none makes the call fail.
    const std::vector<std::string> names = {
        seed, "01HZX3K4M5N6P7Q8R9S0T1V2W.json", "../../../outside.json",
        "81HZX3K4M5N6P7Q8R9S0T1V2W3.json", "01HZX3K4M5N6P7Q8R9S0T1V2W9.json"};
    ASSERT_TRUE(delete_seed_files(f.queue(), names));
    EXPECT_FALSE(fs::exists(f.queue() / seed));
    EXPECT_TRUE(fs::exists(f.dir.path() / "outside.json"));
    EXPECT_TRUE(delete_seed_files(std::nullopt, names));
}

TEST(StoreFile, EventLinesAndOwnerCheck) {
    EXPECT_EQ(story_event_line("skip", {{"notes", 3}}), "[stories] skip notes=3");
    // The fields are given as b, a and come out as a, b because the map sorts its keys; the order
    // at the call site has no effect on the line.
    EXPECT_EQ(story_event_line("x", {{"b", 2}, {"a", 1}}), "[stories] x a=1 b=2");
    EXPECT_EQ(story_event_line("store_restored", {}), "[stories] store_restored");
    EXPECT_TRUE(check_store_owner(kMember, kMember.tenant_id, kMember.member_id));
    // The tenant is the same and only the member differs, so a match on the tenant alone is not
    // enough.
    EXPECT_EQ(
        check_store_owner(kMember, kMember.tenant_id, testing::kOtherMember.member_id).error(),
        std::string(kOtherAccount));
}

TEST(StoreFile, TreeRemovalNeverFollowsLinks) {
    StoreFixture f;
    write_file(f.dir.path() / "keep" / "precious", "x");
    write_file(f.folder() / "notes.json", "{}");
    // Removing the tree has to delete this link as an entry of its own and leave the folder it
    // points to alone.
    fs::create_symlink(f.dir.path() / "keep", f.folder() / "link");
    ASSERT_TRUE(
        remove_tree_beneath(f.data(), {"work-notes", kMember.tenant_id, kMember.member_id}));
    EXPECT_FALSE(fs::exists(f.folder()));
    EXPECT_TRUE(fs::exists(f.dir.path() / "keep" / "precious"));

    // A link on the way down is refused, not followed.
    fs::create_symlink(f.dir.path() / "keep", f.data() / "work-notes" / "linked-tenant");
    // "precious" does exist behind the link, so following it would delete the file instead of
    // merely finding nothing.
    EXPECT_FALSE(remove_tree_beneath(f.data(), {"work-notes", "linked-tenant", "precious"}));
    EXPECT_TRUE(fs::exists(f.dir.path() / "keep" / "precious"));
    EXPECT_TRUE(remove_tree_beneath(f.data(), {"work-notes", "missing", "x"}));
}

// --- Journal ----------------------------------------------------------------------------------

TEST(Journal, ParsesLinesByItsRules) {
    struct Case {
        const char* line;
        bool ok;
    };
    // A line is a number, a verb, a time and a comma-separated key list, parted by single spaces;
    // a doubled or leading space makes an empty field and fails. The number is unsigned and the
    // time signed, both with an optional plus. Empty keys are dropped but one must remain, and
    // text after the keys is ignored. 18446744073709551616 is 2^64, one more than 64 bits hold.
    const Case cases[] = {
        {"1 skip 5 k-a", true},
        {"+1 gone -5 k-a,k-b", true},
        {"1 purge +5 ,k-a,,", true},
        {"1 skip 5 k-a extra", true},
        {"1  skip 5 k-a", false},
        {" 1 skip 5 k-a", false},
        {"1 SKIP 5 k-a", false},
        {"1 skip 5", false},
        {"1 skip 5 ,,", false},
        {"-1 skip 5 k-a", false},
        {"18446744073709551616 skip 5 k-a", false},
        {"1 skip 5x k-a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_journal_line(c.line).has_value(), c.ok) << c.line;
    EXPECT_EQ(*parse_journal_line("+7 unskip -3 ,k-a,k-b"),
              (JournalEntry{{"k-a", "k-b"}, 7, -3, JournalVerb::unskip}));
    // With false, a last line without its newline is left out, as it may be half written; with
    // true it is kept. A carriage return before the newline is dropped either way.
    EXPECT_EQ(journal_lines("a\r\nb\nc", false), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(journal_lines("a\r\nb\nc", true), (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(Journal, ReplaysOnlyWhatTheSaveMissed) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    store.file.notes = {make_note("a"), make_note("b")};
    store.file.journal_seq = 7;
    ASSERT_TRUE(save_store(store));
    // Journal lines name notes by keys derived from the salt, so they match after reopening only
    // because the save above also stored that salt.
    const std::string a = stories::derive_story_key(store.salt, "a");
    const std::string b = stories::derive_story_key(store.salt, "b");
    write_file(f.folder() / "deleted_keys.journal", "5 gone 1 " + a + "\n6 skip 1 " + b +
                                                        "\n8 skip 100 " + b +
                                                        ",k-extra\n9 gone 101 k-nothing\n");
    WorkNotesStore opened = f.open();
    EXPECT_EQ(opened.file.notes.size(), 1u);
    ASSERT_EQ(opened.file.skipped.size(), 1u);
    EXPECT_EQ(opened.file.skipped[0].skipped_at, 100);
    EXPECT_EQ(opened.file.skipped_keys.at("k-extra"), 100);
    EXPECT_EQ(opened.file.journal_seq, 9u);
    EXPECT_EQ(opened.last_seq, 9u);
    EXPECT_TRUE(opened.purge_pending);
    ASSERT_TRUE(append_journal(opened, JournalVerb::skip, 1, {"k-x"}));
    EXPECT_EQ(opened.last_seq, 10u);
}

TEST(Journal, OldLinesAndOutOfOrderLines) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    store.file.journal_seq = 5;
    ASSERT_TRUE(save_store(store));
    write_file(f.folder() / "deleted_keys.journal", "3 skip 1 k-a\n");
    EXPECT_EQ(f.open().last_seq, 5u);
    // Both numbers are above 5, so both lines apply in file order and the unskip undoes the skip.
    // journal_seq ends at 8, from the last line applied, while last_seq keeps the highest number,
    // 9, so that no number is used twice.
    write_file(f.folder() / "deleted_keys.journal", "9 skip 1 k-a\n8 unskip 2 k-a\n");
    WorkNotesStore opened = f.open();
    EXPECT_EQ(opened.file.journal_seq, 8u);
    EXPECT_EQ(opened.last_seq, 9u);
    EXPECT_FALSE(opened.file.skipped_keys.contains("k-a"));
}

TEST(Journal, SkipsReplayedWithoutAnyNotesFileRebuildSkippedKeys) {
    StoreFixture f;
    // Without notes.json the replay starts from 0 and takes both lines. The skipped keys are kept
    // though no note matches them, while the purged k-c is not added to them.
    write_file(f.folder() / "deleted_keys.journal", "1 skip 4 k-a,k-b\n2 purge 5 k-c\n");
    WorkNotesStore store = f.open();
    EXPECT_EQ(store.file.skipped_keys,
              (std::map<std::string, std::int64_t>{{"k-a", 4}, {"k-b", 4}}));
}

TEST(Journal, PurgeRemovesTheSeenEntriesOfItsFirstKey) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    store.file.skipped = {make_note("a")};
    store.file.seen = {"a", "other"};
    store.file.skipped_keys = {{"k-keep", 1}};
    ASSERT_TRUE(save_store(store));
    // The first key belongs to the purged note, whose entries in skipped and seen both go. k-keep
    // comes second and stays in skipped_keys.
    write_file(f.folder() / "deleted_keys.journal",
               "1 purge 2 " + stories::derive_story_key(store.salt, "a") + ",k-keep\n");
    WorkNotesStore opened = f.open();
    EXPECT_TRUE(opened.file.skipped.empty());
    EXPECT_EQ(opened.file.seen, std::vector<std::string>{"other"});
    EXPECT_TRUE(opened.file.skipped_keys.contains("k-keep"));
}

TEST(Journal, ATornLineNeverSwallowsTheNextEntry) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    ASSERT_TRUE(append_journal(store, JournalVerb::skip, 1, {"k-a"}));
    // A crash in mid-write left half a line behind.
    {
        std::ofstream out(f.folder() / "deleted_keys.journal", std::ios::app);
        // No newline ends this, as after a write cut short. Appending straight after it would give
        // "2 skip 170002 skip 3 k-b", which by the parsing rules reads as a skip of the key "skip"
        // and loses k-b.
        out << "2 skip 17000";
    }
    WorkNotesStore reopened = f.open();
    EXPECT_EQ(reopened.last_seq, 1u);
    EXPECT_FALSE(reopened.file.skipped_keys.contains("17000"));
    // The torn line never counted, so its number 2 is given out again, and the append removes the
    // half line before writing its own.
    ASSERT_TRUE(append_journal(reopened, JournalVerb::skip, 3, {"k-b"}));
    EXPECT_EQ(read_file(f.folder() / "deleted_keys.journal"), "1 skip 1 k-a\n2 skip 3 k-b\n");
    EXPECT_EQ(f.open().file.skipped_keys.size(), 2u);
}

TEST(Journal, AFailedAppendLeavesTheCountersAlone) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    ASSERT_TRUE(save_store(store));
    // A folder at the journal's name makes the append fail. The number must then stay at 0,
    // because no line on disk carries the next one.
    fs::create_directory(f.folder() / "deleted_keys.journal");
    EXPECT_FALSE(append_journal(store, JournalVerb::gone, 1, {"k-a"}));
    EXPECT_EQ(store.last_seq, 0u);
    EXPECT_EQ(store.file.journal_seq, 0u);
    EXPECT_FALSE(store.purge_pending);
}

// --- A crash between the journal append and the save --------------------------------------------

TEST(Journal, AKillBetweenTheAppendAndTheSaveLosesNothing) {
    StoreFixture f;
    {
        WorkNotesStore store = f.open();
        store.file.notes = {make_note("keep"), make_note("skip-me")};
        // This save has to come before the pipe is made, since it goes through notes.json.tmp
        // itself and would block there.
        ASSERT_TRUE(save_store(store));
    }
    // The child blocks inside its save: notes.json.tmp is a pipe that nobody reads, so the child
    // waits after its journal line is on disk and before notes.json changes. Then it is killed.
    ASSERT_EQ(::mkfifo((f.folder() / "notes.json.tmp").c_str(), 0600), 0);
    const std::string child = KIVO_WORK_NOTES_CRASH_CHILD;
    const std::string data = f.data().string();
    char* argv[] = {const_cast<char*>(child.c_str()), const_cast<char*>(data.c_str()),
                    const_cast<char*>("skip-me"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);
    const Path journal = f.folder() / "deleted_keys.journal";
    // Waits at most 2000 times 5 ms, about 10 seconds, for the child's line. The spaces around the
    // verb make the search match a whole field and not part of a key.
    for (int i = 0; i < 2000 && read_file(journal).find(" skip ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Proves that the child was still running when the signal came; one that had finished or
    // failed by itself would have an exit status instead.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_NE(read_file(journal).find(" skip "), std::string::npos);
    fs::remove(f.folder() / "notes.json.tmp");
    EXPECT_EQ(decode_store_file(read_file(f.folder() / "notes.json"))->notes.size(),
              2u);  // the save never ran

    // The journal line is now the only record of the skip. Replay finds the note through its
    // derived key and moves it from notes to skipped, so it is neither lost nor shown twice.
    WorkNotesStore reopened = f.open();
    ASSERT_EQ(reopened.file.notes.size(), 1u);
    EXPECT_EQ(reopened.file.notes[0].id, "keep");
    ASSERT_EQ(reopened.file.skipped.size(), 1u);
    EXPECT_EQ(reopened.file.skipped[0].id, "skip-me");
    EXPECT_TRUE(
        reopened.file.skipped_keys.contains(stories::derive_story_key(reopened.salt, "skip-me")));
}

}  // namespace
}  // namespace kivo::work_notes
