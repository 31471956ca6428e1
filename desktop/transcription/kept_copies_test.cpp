#include "desktop/transcription/kept_copies.h"

#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/transcription/store_database.h"
#include "desktop/transcription/store_test_support.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using testing::RawDatabase;
using testing::StoreHarness;

constexpr std::uint64_t kMiB = 1024 * 1024;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string record(int lines, double duration, std::string notes = "") {
    nlohmann::json value{{"client_capture_uuid", "cap-1"}, {"duration_seconds", duration}};
    std::string transcript;
    for (int i = 0; i < lines; ++i) {
        if (i > 0)
            transcript += '\n';
        transcript += nlohmann::json{{"text", "line " + std::to_string(i)}}.dump();
    }
    value["transcript_jsonl"] = transcript;
    if (!notes.empty())
        value["notes"] = notes;
    return value.dump();
}

// The kept file's name of a capture id.
std::string kept_name(std::string_view uuid) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(uuid.data()), uuid.size(), digest);
    std::string name;
    for (unsigned char byte : digest)
        fmt::format_to(std::back_inserter(name), "{:02x}", byte);
    return name + ".kept";
}

// A folder that takes no new file of `uuid`, as a full disk would not: its temporary file's name
// is taken by a folder. Renaming a file that already has its blocks there still works.
void refuse_new_files(const fs::path& folder, std::string_view uuid) {
    fs::create_directories(folder / (kept_name(uuid) + ".tmp"));
}

// Holds the store's write lock from another connection, as another program would; reads go on.
struct LockedStore {
    explicit LockedStore(const fs::path& file) : raw(file) { raw.exec("BEGIN IMMEDIATE"); }
    ~LockedStore() { raw.exec("ROLLBACK"); }
    RawDatabase raw;
};

class KeptCopiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        h.use_test_key();
        ASSERT_TRUE(h.open().available());
        folders = {{h.dir.path() / "data" / "kept-captures", true},
                   {h.dir.path() / "state" / "kept-captures", true},
                   {h.dir.path() / "runtime" / "kivo-kept-captures", false}};
    }
    KeptCopies copies() { return KeptCopies(h.store->seal(), folders); }
    std::vector<FoundCopy> find() {
        return copies().find([this](std::string_view line) { log.emplace_back(line); });
    }
    const fs::path& data() const { return folders[0].path; }

    StoreHarness h;
    KeptCopyFolders folders;
    std::vector<std::string> log;
};

TEST(StoreFault, EachFailureHasItsOwnWords) {
    struct Case {
        int code;
        int system_errno;
        StoreFault fault;
    };
    for (const Case& c :
         {Case{SQLITE_FULL, 0, StoreFault::full}, Case{SQLITE_IOERR, ENOSPC, StoreFault::full},
          Case{SQLITE_IOERR, EDQUOT, StoreFault::full}, Case{SQLITE_BUSY, 0, StoreFault::locked},
          Case{SQLITE_LOCKED, 0, StoreFault::locked}, Case{SQLITE_CORRUPT, 0, StoreFault::damaged},
          Case{SQLITE_NOTADB, 0, StoreFault::damaged}, Case{SQLITE_IOERR, EIO, StoreFault::failed},
          Case{SQLITE_READONLY, 0, StoreFault::failed}})
        EXPECT_EQ(store_fault_of(c.code, c.system_errno), c.fault)
            << c.code << " " << c.system_errno;
}

TEST_F(KeptCopiesTest, AStoreLockedByAnotherProgramSaysSoAndNoStoreSaysItIsUnavailable) {
    {
        LockedStore locked(h.file());
        auto refused = h.store->put_capture("cap-1", record(1, 1));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), StoreFault::locked);
        EXPECT_EQ(h.store->put_capture_unless_fuller("cap-1", record(1, 1)).error(),
                  StoreFault::locked);
    }
    EXPECT_TRUE(h.store->put_capture("cap-1", record(1, 1)));
    CaptureStore none;
    EXPECT_EQ(none.put_capture("cap-1", record(1, 1)).error(), StoreFault::unavailable);
    EXPECT_FALSE(none.seal());
    EXPECT_FALSE(KeptCopies(none.seal(), folders).keep("cap-1", record(1, 1), "now"));
}

TEST_F(KeptCopiesTest, AStoreWhoseFileDoesNotOpenStillSealsKeptCopies) {
    // Its device key loads, but something that is not a file stands where the store goes.
    h.store.reset();
    fs::remove(h.file());
    fs::create_directories(h.file());
    ASSERT_FALSE(h.open().available());
    ASSERT_TRUE(h.store->seal());
    auto kept = copies().keep("cap-1", record(2, 5), "now");
    ASSERT_TRUE(kept) << kept.error();
    auto found = find();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].payload, record(2, 5));
}

TEST_F(KeptCopiesTest, AKeptCopyIsSealedPrivateAndFoundAtTheNextStart) {
    std::string payload = record(3, 45, "typed after the checkpoint");
    auto kept = copies().keep("cap-1", payload, "2026-12-16T07:30:00Z");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->folder, data());
    EXPECT_TRUE(kept->lasting);
    auto files = files_in(data());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), kept_name("cap-1"));  // never named by the page's id
    EXPECT_EQ(mode_of(files[0]), 0600u);
    EXPECT_EQ(mode_of(data()), 0700u);
    std::string text = testing::read_file(files[0]);
    EXPECT_EQ(text.find("typed after the checkpoint"), std::string::npos);
    EXPECT_NE(text.find("\"client_capture_uuid\":\"cap-1\""), std::string::npos);

    // Kept again, the newer version replaces the file.
    std::string newer = record(4, 50, "typed after the checkpoint");
    ASSERT_TRUE(copies().keep("cap-1", newer, "2026-12-16T07:30:05Z"));
    EXPECT_EQ(files_in(data()).size(), 1u);

    // The next start, with the same device key, finds it.
    h.open();
    auto found = find();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].uuid, "cap-1");
    EXPECT_EQ(found[0].payload, newer);
    EXPECT_EQ(found[0].place.folder, data());
    EXPECT_TRUE(found[0].place.lasting);
    EXPECT_GT(found[0].kept_at_ms, 0);
}

TEST_F(KeptCopiesTest, AFolderThatRefusesPassesTheCopyToTheNextAndTheRuntimeFolderComesLast) {
    fs::create_directories(data().parent_path());
    testing::write_file(data(), "a file where the folder goes");
    auto kept = copies().keep("cap-1", record(1, 1), "now");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->folder, folders[1].path);
    EXPECT_TRUE(kept->lasting);

    testing::write_file(folders[1].path.parent_path() / "blocker", "");
    folders[1].path = folders[1].path.parent_path() / "blocker" / "kept";
    kept = copies().keep("cap-2", record(1, 1), "now");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->folder, folders[2].path);
    EXPECT_FALSE(kept->lasting);

    folders.pop_back();
    auto refused = copies().keep("cap-3", record(1, 1), "now");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(data().string()), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("blocker"), std::string::npos) << refused.error();
}

TEST_F(KeptCopiesTest, ACopyWrittenToALastingFolderRemovesItsOlderFilesElsewhere) {
    refuse_new_files(data(), "cap-1");
    refuse_new_files(folders[1].path, "cap-1");
    ASSERT_FALSE(copies().keep("cap-1", record(1, 1), "now")->lasting);
    fs::remove(data() / (kept_name("cap-1") + ".tmp"));
    ASSERT_EQ(copies().keep("cap-1", record(2, 2), "now")->folder, data());
    EXPECT_FALSE(fs::exists(folders[2].path / kept_name("cap-1")));
    // Kept only until logout, an older version in a lasting folder stays beside it: it outlives
    // the logout, and the next start takes whichever holds more.
    refuse_new_files(data(), "cap-1");
    ASSERT_FALSE(copies().keep("cap-1", record(3, 3), "now")->lasting);
    EXPECT_TRUE(fs::exists(data() / kept_name("cap-1")));
    auto found = find();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].payload, record(3, 3));
    EXPECT_FALSE(found[0].place.lasting);
    fs::remove_all(folders[2].path);  // a logout
    found = find();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].payload, record(2, 2));
}

TEST_F(KeptCopiesTest, ACopyThatDoesNotOpenIsLoggedAndLeftWhereItIs) {
    ASSERT_TRUE(copies().keep("cap-1", record(1, 1), "now"));
    // Under another device key it does not open: logged, never deleted.
    StoreHarness other;
    ASSERT_TRUE(other.open().available());
    auto found = KeptCopies(other.store->seal(), folders).find([this](std::string_view line) {
        log.emplace_back(line);
    });
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(files_in(data()).size(), 1u);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("left the kept capture"), std::string::npos) << log.back();

    testing::write_file(data() / "damaged.kept", "{\"client_capture_uuid\":\"x\"}");
    found = find();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].payload, record(1, 1));
    EXPECT_TRUE(fs::exists(data() / "damaged.kept"));
}

TEST_F(KeptCopiesTest, ForgettingACopyRemovesItFromEveryFolder) {
    ASSERT_TRUE(KeptCopies(h.store->seal(), {folders[0]}).keep("cap-1", record(1, 1), "now"));
    ASSERT_TRUE(KeptCopies(h.store->seal(), {folders[1]}).keep("cap-1", record(2, 2), "now"));
    ASSERT_TRUE(KeptCopies(h.store->seal(), {folders[1]}).keep("cap-2", record(2, 2), "now"));
    copies().forget("cap-1");
    EXPECT_TRUE(files_in(data()).empty());
    EXPECT_EQ(files_in(folders[1].path).size(), 1u);
}

TEST_F(KeptCopiesTest, ADeliveredCopyLeavesAMarkerUntilItIsForgotten) {
    KeptCopies kept = copies();
    ASSERT_TRUE(kept.keep("cap-1", record(2, 2), "now"));
    // An older version kept only until logout, which the marker outranks too.
    ASSERT_TRUE(KeptCopies(h.store->seal(), {folders[2]}).keep("cap-1", record(1, 1), "now"));
    ASSERT_TRUE(kept.mark_delivered("cap-1", "2026-12-16T07:30:00Z"));
    auto found = find();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].delivered);
    EXPECT_EQ(found[0].payload, "");
    EXPECT_EQ(files_in(data()).size(), 1u);
    EXPECT_TRUE(files_in(folders[2].path).empty());
    kept.forget("cap-1");
    EXPECT_TRUE(find().empty());
}

TEST_F(KeptCopiesTest, RoomIsTakenInAdvanceOnDiskForRealAndGivenBack) {
    KeptCopies kept = copies();
    kept.reserve(kMiB + 1);
    auto rooms = kept.reserve_files();
    ASSERT_EQ(rooms.size(), static_cast<std::size_t>(kReserveFiles));
    for (const auto& room : rooms) {
        struct stat info {};
        ASSERT_EQ(::stat(room.c_str(), &info), 0);
        EXPECT_EQ(info.st_size, static_cast<off_t>(2 * kMiB)) << room;
        // Allocated, not a sparse file that a full disk could not fill in.
        EXPECT_GE(static_cast<std::uint64_t>(info.st_blocks) * 512, 2 * kMiB) << room;
        EXPECT_EQ(mode_of(room), 0600u);
    }
    // It grows with the capture, and does not shrink while one is unsaved.
    kept.reserve(3 * kMiB);
    kept.reserve(kMiB);
    EXPECT_EQ(fs::file_size(rooms[0]), 3 * kMiB);
    kept.reserve(0);
    EXPECT_TRUE(kept.reserve_files().empty());
    EXPECT_TRUE(files_in(data()).empty());
}

TEST_F(KeptCopiesTest, WithNoRoomLeftTheCopyGoesIntoTheRoomTakenInAdvance) {
    KeptCopies kept = copies();
    kept.reserve(kMiB);
    for (const auto& folder : {folders[0].path, folders[1].path})
        refuse_new_files(folder, "cap-1");
    auto first = kept.keep("cap-1", record(3, 30, "part A"), "now");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->folder, data());
    EXPECT_TRUE(first->lasting);
    EXPECT_TRUE(first->in_reserve);
    EXPECT_TRUE(fs::exists(data() / kept_name("cap-1")));
    // The next version takes the other reserve file, and the room of the one it replaced is
    // taken again at once.
    auto second = kept.keep("cap-1", record(4, 40, "part A and part B"), "now");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->folder, data());
    EXPECT_EQ(kept.reserve_files().size(), static_cast<std::size_t>(kReserveFiles));

    auto found = find();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].payload, record(4, 40, "part A and part B"));
    EXPECT_TRUE(found[0].place.lasting);
    // Unused reserve files do not outlive the run that made them.
    EXPECT_EQ(files_in(data()).size(), 2u);  // the copy and the refusing temporary name

    // A reserve too small for the copy leaves it to the runtime folder, until logout.
    fs::remove(data() / kept_name("cap-1"));
    KeptCopies small = copies();
    small.reserve(1);
    auto large = small.keep("cap-1", std::string(3 * kMiB, 'x'), "now");
    ASSERT_TRUE(large) << large.error();
    EXPECT_FALSE(large->lasting);
}

TEST_F(KeptCopiesTest, AReserveFilledByARunThatEndedBeforeItsRenameIsFound) {
    KeptCopies kept = copies();
    kept.reserve(kMiB);
    ASSERT_TRUE(kept.keep("cap-1", record(1, 1), "now"));
    // A run wrote a newer version into a reserve file and ended before renaming it.
    std::string file = testing::read_file(data() / kept_name("cap-1"));
    ASSERT_TRUE(kept.keep("cap-1", record(2, 2), "now"));
    std::string newer = testing::read_file(data() / kept_name("cap-1"));
    testing::write_file(data() / "room-1.reserve", newer + std::string(1000, ' '));
    testing::write_file(data() / kept_name("cap-1"), file);
    auto found = find();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].payload, record(2, 2));
    EXPECT_EQ(files_in(data()), std::vector<fs::path>{data() / kept_name("cap-1")});
}

// A write that an earlier run began and did not rename leaves "<name>.kept.tmp": whole, it is the
// copy's newest version unless the named file holds more; cut short, it goes.
TEST_F(KeptCopiesTest, ATemporaryFileLeftByARunThatEndedIsAdoptedWhenWholeAndRemovedWhenCutShort) {
    KeptCopies kept = copies();
    ASSERT_TRUE(kept.keep("cap-1", record(1, 1), "now"));
    const std::string older = testing::read_file(data() / kept_name("cap-1"));
    ASSERT_TRUE(kept.keep("cap-1", record(2, 2), "now"));
    const std::string newer = testing::read_file(data() / kept_name("cap-1"));
    fs::remove(data() / kept_name("cap-1"));
    struct Case {
        const char* what;
        std::size_t folder;
        std::string named;  // the named file's text; empty: none
        std::string temp;
        std::string found;
    };
    const Case cases[] = {
        {"whole and newer", 0, older, newer, record(2, 2)},
        {"whole, with no named file", 1, "", newer, record(2, 2)},
        {"cut short", 0, older, newer.substr(0, newer.size() / 2), record(1, 1)},
        {"cut short, with no named file", 1, "", newer.substr(0, 10), ""},
        {"whole but holding less", 1, newer, older, record(2, 2)},
    };
    for (const Case& c : cases) {
        const fs::path folder = folders[c.folder].path;
        fs::create_directories(folder);
        if (!c.named.empty())
            testing::write_file(folder / kept_name("cap-1"), c.named);
        testing::write_file(folder / (kept_name("cap-1") + ".tmp"), c.temp);
        auto found = find();
        if (c.found.empty()) {
            EXPECT_TRUE(found.empty()) << c.what;
            EXPECT_TRUE(files_in(folder).empty()) << c.what;
        } else {
            ASSERT_EQ(found.size(), 1u) << c.what;
            EXPECT_EQ(found[0].payload, c.found) << c.what;
            EXPECT_EQ(files_in(folder), std::vector<fs::path>{folder / kept_name("cap-1")})
                << c.what;
        }
        fs::remove_all(folder);
    }
}

// A folder whose write never returns, as on a mount whose daemon stopped, has its time and no
// more: the copy goes to the next folder, the stuck write's thread is left behind, and the folder
// is passed over until that write returns.
TEST_F(KeptCopiesTest, AFolderWhoseWriteNeverReturnsPassesTheCopyOnInItsTime) {
    struct Stall {
        std::mutex mutex;
        std::condition_variable changed;
        int stuck = 0;
        bool released = false;
        int waits = 0;
        std::vector<std::shared_future<void>> stuck_calls;
    };
    auto stall = std::make_shared<Stall>();
    FolderCalls calls;
    calls.entering = [stall, stalled = data()](const fs::path& folder) {
        if (folder != stalled)
            return;
        std::unique_lock lock(stall->mutex);
        ++stall->stuck;
        stall->changed.notify_all();
        stall->changed.wait(lock, [&] { return stall->released; });
    };
    // The clock: a call into the stalled folder runs out of time once it is stuck there; every
    // other call, and every call once the mount answers again, finishes.
    calls.wait = [stall, stalled = data()](const fs::path& folder,
                                           const std::shared_future<void>& finished,
                                           std::chrono::milliseconds) {
        std::unique_lock lock(stall->mutex);
        if (folder != stalled || stall->released) {
            lock.unlock();
            finished.wait();
            return true;
        }
        int before = stall->waits++;
        stall->stuck_calls.push_back(finished);
        stall->changed.wait(lock, [&] { return stall->stuck > before; });
        return false;
    };
    KeptCopies kept(h.store->seal(), folders, {}, calls);
    auto first = kept.keep("cap-1", record(2, 20, "part B"), "now");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->folder, folders[1].path);
    EXPECT_TRUE(first->lasting);
    auto second = kept.keep("cap-1", record(3, 30, "part B and a heard line"), "now");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->folder, folders[1].path);
    EXPECT_EQ(stall->waits, 1);  // not tried again while its write is out
    // With no other place, the refusal says why.
    auto alone = KeptCopies(h.store->seal(), {folders[0]}, {}, calls).keep("cap-2", "x", "now");
    ASSERT_FALSE(alone);
    EXPECT_NE(alone.error().find(data().string() + ": the write did not finish"), std::string::npos)
        << alone.error();

    // The mount answers again: its writes land, and the folder is the first place again.
    {
        std::lock_guard lock(stall->mutex);
        stall->released = true;
        stall->changed.notify_all();
    }
    for (const auto& call : stall->stuck_calls)
        call.wait();
    auto third = kept.keep("cap-1", record(4, 40, "part B and two heard lines"), "now");
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->folder, data());
    auto found = find();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].payload, record(4, 40, "part B and two heard lines"));
    EXPECT_FALSE(fs::exists(folders[1].path / kept_name("cap-1")));
}

// A reserve that cannot be made says once what could not be taken, and where.
TEST_F(KeptCopiesTest, AReserveThatCannotBeMadeSaysWhatAndWhere) {
    struct Mounted {
        fs::path at;
        void unmount() {
            if (!at.empty())
                (void)::umount2(at.c_str(), MNT_DETACH);
            at.clear();
        }
        ~Mounted() { unmount(); }
    };
    struct Case {
        const char* what;
        // Readies the data folder; false when this machine cannot (the case is then passed over).
        std::function<bool(const fs::path& data, Mounted& mounted)> prepare;
        std::string why;
    };
    const Case cases[] = {
        {"a file where the folder goes",
         [](const fs::path& data, Mounted&) {
             fs::create_directories(data.parent_path());
             testing::write_file(data, "");
             return true;
         },
         "File exists"},
        {"3 MiB free",
         [](const fs::path& data, Mounted& mounted) {
             fs::create_directories(data);
             if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=3m,mode=0700") != 0)
                 return false;
             mounted.at = data;
             return true;
         },
         "No space left on device"},
    };
    for (const Case& c : cases) {
        Mounted mounted;
        log.clear();
        if (!c.prepare(data(), mounted)) {
            // Under CI a case that cannot run fails with its reason instead of passing unseen.
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string_view(ci) == "true")
                ADD_FAILURE() << "cannot mount a 3 MiB tmpfs here: " << c.what;
            std::cerr << "passed over on this machine: " << c.what << "\n";
            continue;
        }
        KeptCopies kept(h.store->seal(), folders,
                        [this](std::string_view line) { log.emplace_back(line); });
        kept.reserve(4 * kMiB);
        kept.reserve(4 * kMiB);  // asked again after each kept file: said once
        ASSERT_EQ(log.size(), 1u) << c.what;
        EXPECT_NE(log[0].find("no room could be kept in advance"), std::string::npos) << log[0];
        EXPECT_NE(log[0].find("4 MiB"), std::string::npos) << log[0];
        EXPECT_NE(log[0].find(data().string()), std::string::npos) << log[0];
        EXPECT_NE(log[0].find(c.why), std::string::npos) << log[0];
        mounted.unmount();
        fs::remove_all(data().parent_path());
    }
}

TEST(KeptFileSize, CoversTheFileOfARecord) {
    StoreHarness h;
    h.use_test_key();
    ASSERT_TRUE(h.open().available());
    KeptCopies kept(h.store->seal(), {{h.dir.path() / "kept", true}});
    for (std::size_t size : {0, 1, 100, 70'000}) {
        std::string payload(size, 'a');
        ASSERT_TRUE(kept.keep(std::string(64, 'u'), payload, "2026-12-16T07:30:00Z"));
        EXPECT_GE(kept_file_size(size),
                  fs::file_size(h.dir.path() / "kept" / kept_name(std::string(64, 'u'))))
            << size;
    }
}

TEST(HoldsAtLeastAsMuch, LinesThenDurationThenNotes) {
    EXPECT_TRUE(holds_at_least_as_much(record(3, 10), record(2, 60)));
    EXPECT_FALSE(holds_at_least_as_much(record(2, 60), record(3, 10)));
    EXPECT_TRUE(holds_at_least_as_much(record(2, 60), record(2, 10)));
    EXPECT_TRUE(holds_at_least_as_much(record(2, 10, "abc"), record(2, 10, "ab")));
    EXPECT_TRUE(holds_at_least_as_much(record(2, 10), record(2, 10)));
    EXPECT_FALSE(holds_at_least_as_much("not json", record(1, 1)));
    EXPECT_TRUE(holds_at_least_as_much(record(0, 0), "not json"));
    // An empty line and the "{}" of a note without words are no lines.
    EXPECT_FALSE(holds_at_least_as_much(R"({"transcript_jsonl":"{}\n\n"})", record(1, 0)));
}

TEST_F(KeptCopiesTest, ACopyStoredOnThePagesBehalfNeverReplacesARowThatHoldsMore) {
    struct Case {
        const char* name;
        std::optional<std::string> in_store;
        std::string copy;
        bool replaced;
    };
    const Case cases[] = {
        {"no row yet", std::nullopt, record(2, 20), true},
        {"the copy holds more lines", record(2, 20), record(5, 45), true},
        {"the same lines, the copy typed more", record(5, 45, "a"), record(5, 45, "ab"), true},
        {"the row holds more lines", record(5, 45), record(2, 20), false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(h.store->discard_capture("cap-1"));
        if (c.in_store) {
            ASSERT_TRUE(h.store->put_capture("cap-1", *c.in_store));
        }
        ASSERT_TRUE(h.store->put_capture_unless_fuller("cap-1", c.copy)) << c.name;
        EXPECT_EQ(**h.store->load_capture("cap-1"), c.replaced ? c.copy : *c.in_store) << c.name;
    }
}

}  // namespace
}  // namespace kivo::transcription
