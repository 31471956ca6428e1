/*
 * Runs the capture journals against real files in a temporary folder, mostly as two lives of the
 * program. A first writer is handed mirror messages and heard lines, is flushed and usually
 * destroyed, and a second one over the same folders then replays what lies on disk. The replayed
 * record is compared with the one a JournalState builds in memory from the same messages, or
 * searched for text that must or must not be there. The first writer has to be gone before
 * recover() runs, which is why many tests keep it in an inner block.
 */
#include "desktop/transcription/capture_journal.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/transcription/store_test_support.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using testing::kTestKeyHex;
using testing::TempDir;

// The key is dereferenced unchecked, so `hex` must be one that parse_device_key accepts.
CaptureSeal test_seal(std::string_view hex = kTestKeyHex) {
    return CaptureSeal(*parse_device_key(hex));
}

// A journal writer over two lasting folders, syncing as often as asked, never polling by itself.
struct Journals {
    // Declared before `folders`, whose initializer reads its path: members are built in the order
    // they are declared.
    TempDir dir;
    std::vector<std::string> log;
    KeptCopyFolders folders{{dir.path() / "data", true}, {dir.path() / "state", true}};

    // Each call builds a separate writer over the same folders, so calling it again after the
    // first is destroyed acts as a restart. The log callback holds `this`, so the Journals must
    // outlive every writer it made.
    std::unique_ptr<CaptureJournals> make(std::string_view hex = kTestKeyHex) {
        return std::make_unique<CaptureJournals>(
            test_seal(hex), folders, [this](std::string_view line) { log.emplace_back(line); },
            CaptureJournalOptions{std::chrono::milliseconds(0), std::chrono::hours(1), 4096});
    }
};

// For messages that can be read at all: EXPECT_TRUE does not stop the test, and the dereference
// after it needs a value.
CaptureDraftUpdate message(const nlohmann::json& value) {
    auto update = read_capture_draft(value);
    EXPECT_TRUE(update.has_value());
    return *update;
}

// A take is running from the start, because heard lines are ignored while none does.
nlohmann::json first_message(std::string_view uuid, std::string_view notes) {
    return {{"uuid", uuid},
            {"head", {{"client_capture_uuid", uuid}, {"title", "Stand-up"}, {"kind", "meeting"}}},
            {"notes", notes},
            {"take_running", true},
            {"take_offset_seconds", 0}};
}

// Replaces the characters from `from` up to `to` by `text`, so equal positions insert. It is tied
// to "cap-1"; a test with another capture needs its own message.
nlohmann::json edit(std::size_t from, std::size_t to, std::string_view text) {
    return {{"uuid", "cap-1"}, {"notes_edit", {{"from", from}, {"to", to}, {"text", text}}}};
}

// The text numbers its lines from zero: three lines give "heard 0" to "heard 2" at 0.5, 1.5 and
// 2.5, with a duration of 6. A test can therefore tell how long an answer was from the highest
// number it finds.
nlohmann::json take_answer(int lines) {
    std::string jsonl;
    for (int i = 0; i < lines; ++i) {
        if (i > 0)
            jsonl += '\n';
        jsonl +=
            nlohmann::json{
                {"speaker", "me"}, {"text", "heard " + std::to_string(i)}, {"at", i + 0.5}}
                .dump();
    }
    return {{"transcript_jsonl", jsonl}, {"speakers", {"me"}}, {"duration_seconds", lines * 2}};
}

// The record the backend's own copy would complete from the same messages: what a replay must give.
std::string expected_record(const std::vector<nlohmann::json>& messages,
                            const std::optional<nlohmann::json>& heard) {
    JournalState state;
    for (const auto& m : messages)
        state.apply(message(m));
    // Applied after every message, since the lines count only for a take that is running by then.
    if (heard)
        state.hear(*heard);
    return state.record("2026-12-17T10:00:00Z").value_or("");
}

// Records compared without their end time, which a replay takes from the file's last write.
nlohmann::json without_end(std::string_view record) {
    // An empty record does not parse and throws, so a capture that was not recovered fails the
    // test here at the latest.
    auto value = nlohmann::json::parse(record);
    value.erase("ended_at");
    return value;
}

// The temporary writer lives only for this one statement, so its thread has stopped before the
// copies are searched. An empty string means that no journal was recovered for `uuid`.
std::string recovered_record(Journals& j, std::string_view uuid) {
    auto found = j.make()->recover();
    for (const auto& copy : found)
        if (copy.uuid == uuid)
            return copy.payload;
    return "";
}

// The notes go from "Agenda" to "Agenda: budget" to "Plan: budget", so the second edit comes out
// right only if the first was replayed before it. One take is then finished with two lines and a
// second one started, which the heard lines belong to.
TEST(CaptureJournal, ReplaysTypedNotesTakesAndHeardLines) {
    Journals j;
    std::vector<nlohmann::json> messages{
        first_message("cap-1", "Agenda"),
        edit(6, 6, ": budget"),
        edit(0, 6, "Plan"),
        {{"uuid", "cap-1"}, {"notes_at", "notes"}},
        {{"uuid", "cap-1"},
         {"take_running", false},
         {"takes_from", 0},
         {"takes", {take_answer(2)["transcript_jsonl"]}}},
        {{"uuid", "cap-1"}, {"take_running", true}, {"take_offset_seconds", 4}},
    };
    {
        auto journals = j.make();
        for (const auto& m : messages)
            journals->record(message(m));
        journals->heard("cap-1", take_answer(3));
        ASSERT_TRUE(journals->flush(std::chrono::seconds(5)));
    }
    auto record = recovered_record(j, "cap-1");
    ASSERT_FALSE(record.empty()) << ::testing::PrintToString(j.log);
    EXPECT_EQ(without_end(record), without_end(expected_record(messages, take_answer(3))));
    auto value = nlohmann::json::parse(record);
    EXPECT_EQ(value["notes"], "Plan: budget");
    // The finished take ends at "heard 1", so "heard 2" can only come from the running take's
    // three lines.
    EXPECT_NE(value["transcript_jsonl"].get<std::string>().find("heard 2"), std::string::npos);
}

// A journal told when the running take changes asks for its lines then, and never on a clock; a
// change told before any take runs is asked for as soon as one does.
TEST(CaptureJournal, AsksForTheRunningTakeWhenToldAndOnlyThen) {
    Journals j;
    // Built by hand because make() sets a polling interval, while here there must be none.
    auto journals = std::make_unique<CaptureJournals>(
        test_seal(), j.folders, [&j](std::string_view line) { j.log.emplace_back(line); },
        CaptureJournalOptions{std::chrono::milliseconds(0), std::nullopt, 4096});
    // Atomic because the poll counts on the writer's thread while the test reads it on its own.
    std::atomic<int> polls{0};
    // The count doubles as the length of the answer: the first poll hands over one line, the
    // second two.
    journals->set_poll([&] { journals->heard("cap-1", take_answer(++polls)); });
    // A poll runs after the flush that its pass of the writer answered: the second flush is
    // answered once it has run.
    auto settle = [&] {
        // A failed ASSERT_TRUE leaves only this lambda: the test is marked as failed but goes on
        // to its next step.
        ASSERT_TRUE(journals->flush(std::chrono::seconds(5)));
        ASSERT_TRUE(journals->flush(std::chrono::seconds(5)));
    };
    // No journal is open yet, so this request has to wait. The record() below sets it off without
    // a second call, and the settle() after that shows it is used up by one poll.
    journals->take_changed();
    settle();
    EXPECT_EQ(polls.load(), 0);
    journals->record(message(first_message("cap-1", "Agenda")));
    settle();
    EXPECT_EQ(polls.load(), 1);
    settle();
    EXPECT_EQ(polls.load(), 1);
    journals->take_changed();
    settle();
    EXPECT_EQ(polls.load(), 2);
    journals.reset();
    // "heard 1" is in the second poll's answer only, so the lines of the last poll did reach the
    // file.
    EXPECT_NE(recovered_record(j, "cap-1").find("heard 1"), std::string::npos);
}

// Were the edit applied in spite of the refusal, the notes would become "abcd" before the whole
// copy replaces them. The replay has to treat the refusal as the live copy does, so the journal
// must carry it as an entry instead of dropping it.
TEST(CaptureJournal, AnEditAfterARefusedMessageStaysRefusedInTheReplay) {
    Journals j;
    std::vector<nlohmann::json> messages{first_message("cap-1", "abc"),
                                         {{"uuid", "cap-1"}, {"title", 5}},  // refused
                                         edit(3, 3, "d"),  // builds on the refused one
                                         {{"uuid", "cap-1"}, {"notes", "whole again"}}};
    {
        auto journals = j.make();
        for (const auto& m : messages) {
            auto update = read_capture_draft(m);
            ASSERT_TRUE(update);
            journals->record(*update);
        }
        ASSERT_TRUE(journals->flush(std::chrono::seconds(5)));
    }
    JournalState live;
    for (const auto& m : messages)
        live.apply(*read_capture_draft(m));
    auto record = recovered_record(j, "cap-1");
    // Any end time will do for the live record, as without_end() removes it from both sides.
    EXPECT_EQ(without_end(record), without_end(*live.record("x")));
    EXPECT_EQ(nlohmann::json::parse(record)["transcript_jsonl"].get<std::string>().find("abcd"),
              std::string::npos);
}

TEST(CaptureJournal, AnEntryCutShortOrDamagedEndsTheReplayWithWhatCameBefore) {
    for (bool damage : {false, true}) {
        Journals j;
        {
            auto journals = j.make();
            journals->record(message(first_message("cap-1", "kept")));
            ASSERT_TRUE(journals->flush(std::chrono::seconds(5)));
            journals->record(message(edit(4, 4, " and lost")));
            ASSERT_TRUE(journals->flush(std::chrono::seconds(5)));
        }
        auto files = j.make()->files();
        ASSERT_EQ(files.size(), 1u);
        // Taken once the writer is gone, so nothing is appended any more. Both cases count back
        // from this size to hit the second entry, the last in the file, and leave the first one
        // whole.
        auto size = fs::file_size(files[0]);
        if (damage) {
            std::fstream file(files[0], std::ios::in | std::ios::out | std::ios::binary);
            // Every bit of the byte flipped: writing a fixed value would leave the entry whole
            // whenever the sealed byte already held it.
            file.seekg(static_cast<std::streamoff>(size - 3));
            auto byte = static_cast<char>(file.get() ^ 0xff);
            // Reading the byte moved the position the stream shares between reading and writing,
            // so it is set back; a file stream also needs a seek between a read and a write.
            file.seekp(static_cast<std::streamoff>(size - 3));
            file.put(byte);
        } else {
            fs::resize_file(files[0], size - 5);
        }
        auto record = recovered_record(j, "cap-1");
        ASSERT_FALSE(record.empty());
        EXPECT_NE(record.find("kept"), std::string::npos);
        EXPECT_EQ(record.find("and lost"), std::string::npos);
    }
}

// Each edit swaps one character, so the notes stay 20,000 long while the entries pile up. An edit
// is about 58 bytes of JSON plus 16 for length and nonce, so 3000 of them would pass 200,000 bytes
// without compaction, far above the limit checked below.
TEST(CaptureJournal, GrowsNoLargerThanTwiceWhatItHoldsAndReplaysTheSameAfterCompaction) {
    Journals j;
    std::vector<nlohmann::json> messages{first_message("cap-1", std::string(20000, 'x'))};
    for (int i = 0; i < 3000; ++i)
        messages.push_back(edit(i % 100, i % 100 + 1, i % 2 ? "y" : "z"));
    {
        auto journals = j.make();
        for (const auto& m : messages)
            journals->record(message(m));
        for (int i = 1; i <= 40; ++i)
            journals->heard("cap-1", take_answer(i));
        ASSERT_TRUE(journals->flush(std::chrono::seconds(5)));
        auto files = journals->files();
        ASSERT_EQ(files.size(), 1u);
        // This is the size of the plain record, not of the sealed snapshot that compaction goes
        // by, so the limit below is three times and leaves some slack over two.
        auto holds = expected_record(messages, take_answer(40)).size();
        EXPECT_LT(fs::file_size(files[0]), 3 * holds);
    }
    EXPECT_EQ(without_end(recovered_record(j, "cap-1")),
              without_end(expected_record(messages, take_answer(40))));
}

TEST(CaptureJournal, ForgetRemovesTheFileAndReleaseKeepsIt) {
    Journals j;
    {
        auto journals = j.make();
        journals->record(message(first_message("cap-1", "one")));
        journals->record(message(first_message("cap-2", "two")));
        journals->forget("cap-1");
        journals->release("cap-2");
        // forget() deletes on this thread while the records may still be queued for the writer, so
        // the files are counted only once the queue has been worked off.
        ASSERT_TRUE(journals->flush(std::chrono::seconds(5)));
        EXPECT_EQ(journals->files().size(), 1u);
    }
    auto found = j.make()->recover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].uuid, "cap-2");
    EXPECT_TRUE(found[0].place.lasting);
    EXPECT_EQ(found[0].place.folder, j.dir.path() / "data");
}

// Once synced, a journal says where it lies while it holds everything handed over, also after
// the writer let go of it; a forgotten one, or one never written, says nothing.
TEST(CaptureJournal, AWholeJournalSaysWhereItLies) {
    Journals j;
    auto journals = j.make();
    journals->record(message(first_message("cap-1", "one")));
    journals->record(message(first_message("cap-2", "two")));
    journals->record(message(first_message("cap-3", "three")));
    journals->release("cap-2");
    journals->forget("cap-3");
    // whole() answers for what the last sync covered, so without this flush the places might not
    // be known yet.
    ASSERT_TRUE(journals->flush(std::chrono::seconds(5)));
    for (const char* uuid : {"cap-1", "cap-2"}) {
        auto place = journals->whole(uuid);
        ASSERT_TRUE(place) << uuid;
        EXPECT_EQ(place->file, j.dir.path() / "data" / capture_journal_name(uuid));
        EXPECT_TRUE(place->lasting);
    }
    EXPECT_FALSE(journals->whole("cap-3"));
    EXPECT_FALSE(journals->whole("cap-4"));
}

TEST(CaptureJournal, AJournalOfAnotherKeyIsLeftWhereItIsAndACompactionLeftoverGoes) {
    Journals j;
    {
        auto journals = j.make("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
        journals->record(message(first_message("cap-1", "sealed elsewhere")));
        ASSERT_TRUE(journals->flush(std::chrono::seconds(5)));
    }
    // Written after the first writer has closed, into the folder it created. The name ends in
    // ".journal.tmp", which sets it apart from the journal that must stay.
    testing::write_file(j.dir.path() / "data" / "abc.journal.tmp", "half");
    auto journals = j.make();
    EXPECT_TRUE(journals->recover().empty());
    EXPECT_EQ(journals->files().size(), 1u);
    EXPECT_FALSE(fs::exists(j.dir.path() / "data" / "abc.journal.tmp"));
}

TEST(CaptureJournal, ANoteWithNothingToKeepLeavesNoJournalBehind) {
    Journals j;
    {
        auto journals = j.make();
        // Without notes, title and running take, only the ids and the kind are left, and those
        // alone are not worth keeping.
        nlohmann::json empty = first_message("cap-1", "");
        empty["head"].erase("title");
        empty["take_running"] = false;
        journals->record(message(empty));
        ASSERT_TRUE(journals->flush(std::chrono::seconds(5)));
    }
    // The same writer is asked for both, because it is recover() that removes the file; a new
    // writer alone does not tidy up.
    auto journals = j.make();
    EXPECT_TRUE(journals->recover().empty());
    EXPECT_TRUE(journals->files().empty());
}

// A process killed outright: what was flushed before the kill is found by the next one.
TEST(CaptureJournal, SurvivesSigkillOfTheWritingProcess) {
    Journals j;
    // Forked before any writer exists, as only the forking thread lives on in a child. The child
    // makes its own writer, and SIGKILL runs no destructors, so neither a last sync nor the
    // removal of the temporary folder takes place.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto journals = j.make();
        journals->record(message(first_message("cap-1", "typed before the kill")));
        journals->heard("cap-1", take_answer(2));
        (void)journals->flush(std::chrono::seconds(5));
        // Not flushed, so it may or may not reach the disk. The checks hold either way: "maybe
        // typed before the kill" still contains the text searched for.
        journals->record(message(edit(0, 0, "maybe ")));
        ::kill(::getpid(), SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    // Besides fetching the status, this makes sure the child has stopped writing before its
    // journal is replayed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto record = recovered_record(j, "cap-1");
    ASSERT_FALSE(record.empty());
    auto value = nlohmann::json::parse(record);
    EXPECT_NE(record.find("typed before the kill"), std::string::npos);
    EXPECT_NE(value["transcript_jsonl"].get<std::string>().find("heard 1"), std::string::npos);
}

// Without a device key nothing can be sealed, so nothing is written at all.
TEST(CaptureJournal, WithoutAKeyWritesNothing) {
    Journals j;
    // The log is null as well. Every call must still return normally, and flush() must report
    // success, since nothing is waiting to be written.
    CaptureJournals journals(std::nullopt, j.folders, nullptr);
    journals.record(message(first_message("cap-1", "x")));
    EXPECT_TRUE(journals.flush(std::chrono::seconds(1)));
    EXPECT_TRUE(journals.files().empty());
    EXPECT_TRUE(journals.recover().empty());
}

}  // namespace
}  // namespace kivo::transcription
