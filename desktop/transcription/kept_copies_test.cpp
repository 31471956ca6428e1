#include "desktop/transcription/kept_copies.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/transcription/store_database.h"
#include "desktop/transcription/store_test_support.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using testing::RawDatabase;
using testing::StoreHarness;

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

// Holds the store's write lock from another connection, as another program would.
struct LockedStore {
    explicit LockedStore(const fs::path& file) : raw(file) { raw.exec("BEGIN EXCLUSIVE"); }
    ~LockedStore() { raw.exec("ROLLBACK"); }
    RawDatabase raw;
};

class KeptCopiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        h.use_test_key();
        ASSERT_TRUE(h.open().available());
        folders = {h.dir.path() / "data" / "kept-captures", h.dir.path() / "state" / "kept-captures"};
    }
    AdoptedCopies adopt() {
        return adopt_kept_copies(*h.store, folders, [this](std::string_view line) {
            log.emplace_back(line);
        });
    }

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
    for (const Case& c : {Case{SQLITE_FULL, 0, StoreFault::full},
                          Case{SQLITE_IOERR, ENOSPC, StoreFault::full},
                          Case{SQLITE_IOERR, EDQUOT, StoreFault::full},
                          Case{SQLITE_BUSY, 0, StoreFault::locked},
                          Case{SQLITE_LOCKED, 0, StoreFault::locked},
                          Case{SQLITE_CORRUPT, 0, StoreFault::damaged},
                          Case{SQLITE_NOTADB, 0, StoreFault::damaged},
                          Case{SQLITE_IOERR, EIO, StoreFault::failed},
                          Case{SQLITE_READONLY, 0, StoreFault::failed}})
        EXPECT_EQ(store_fault_of(c.code, c.system_errno), c.fault) << c.code << " " << c.system_errno;
}

TEST_F(KeptCopiesTest, AStoreLockedByAnotherProgramSaysSoAndNoStoreSaysItIsUnavailable) {
    {
        LockedStore locked(h.file());
        auto refused = h.store->put_capture("cap-1", record(1, 1));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), StoreFault::locked);
    }
    EXPECT_TRUE(h.store->put_capture("cap-1", record(1, 1)));
    CaptureStore none;
    EXPECT_EQ(none.put_capture("cap-1", record(1, 1)).error(), StoreFault::unavailable);
    EXPECT_FALSE(none.seal_copy("x"));
}

TEST_F(KeptCopiesTest, AKeptCopyIsSealedPrivateAndStoredAtTheNextStart) {
    std::string payload = record(3, 45, "typed after the checkpoint");
    auto kept = keep_copy_aside(*h.store, folders, "cap-1", payload, "2026-12-16T07:30:00Z");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, folders[0]);
    auto files = files_in(folders[0]);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".kept");
    EXPECT_EQ(files[0].stem().string().size(), 64u);  // named by a digest, never by the page's id
    EXPECT_EQ(mode_of(files[0]), 0600u);
    EXPECT_EQ(mode_of(folders[0]), 0700u);
    std::string text = testing::read_file(files[0]);
    EXPECT_EQ(text.find("typed after the checkpoint"), std::string::npos);
    EXPECT_NE(text.find("\"client_capture_uuid\":\"cap-1\""), std::string::npos);

    // Kept again, the newer version replaces the file.
    std::string newer = record(4, 50, "typed after the checkpoint");
    ASSERT_TRUE(keep_copy_aside(*h.store, folders, "cap-1", newer, "2026-12-16T07:30:05Z"));
    EXPECT_EQ(files_in(folders[0]).size(), 1u);

    // The next start, with the same device key: the store takes it and the file goes.
    h.open();
    auto adopted = adopt();
    EXPECT_EQ(adopted.stored, 1);
    EXPECT_EQ(adopted.left, 0);
    EXPECT_EQ(**h.store->load_capture("cap-1"), newer);
    EXPECT_TRUE(files_in(folders[0]).empty());
}

TEST_F(KeptCopiesTest, AFolderThatRefusesPassesTheCopyToTheNext) {
    fs::create_directories(folders[0].parent_path());
    testing::write_file(folders[0], "a file where the folder goes");
    auto kept = keep_copy_aside(*h.store, folders, "cap-1", record(1, 1), "now");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, folders[1]);

    testing::write_file(folders[1].parent_path() / "blocker", "");
    KeptCopyFolders nowhere = {folders[0], folders[1].parent_path() / "blocker" / "kept"};
    auto refused = keep_copy_aside(*h.store, nowhere, "cap-2", record(1, 1), "now");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(folders[0].string()), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("blocker"), std::string::npos) << refused.error();

    CaptureStore none;
    EXPECT_FALSE(keep_copy_aside(none, folders, "cap-3", record(1, 1), "now"));
}

TEST_F(KeptCopiesTest, AStoreRowThatHoldsMoreIsNeverReplacedByAKeptCopy) {
    struct Case {
        const char* name;
        std::string in_store;
        std::string kept;
        bool replaced;
    };
    const Case cases[] = {
        {"the kept copy holds more lines", record(2, 20), record(5, 45), true},
        {"the same lines, the kept copy typed more", record(5, 45, "a"), record(5, 45, "ab"), true},
        {"the store's row holds more lines", record(5, 45), record(2, 20), false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(h.store->put_capture("cap-1", c.in_store));
        ASSERT_TRUE(keep_copy_aside(*h.store, folders, "cap-1", c.kept, "now"));
        EXPECT_EQ(adopt().stored, 1) << c.name;
        EXPECT_EQ(**h.store->load_capture("cap-1"), c.replaced ? c.kept : c.in_store) << c.name;
        EXPECT_TRUE(files_in(folders[0]).empty()) << c.name;
    }
}

TEST_F(KeptCopiesTest, ACopyThatCannotBeStoredOrOpenedStaysWhereItIs) {
    ASSERT_TRUE(keep_copy_aside(*h.store, folders, "cap-1", record(1, 1), "now"));
    {
        LockedStore locked(h.file());
        EXPECT_EQ(adopt().left, 1);
    }
    EXPECT_EQ(files_in(folders[0]).size(), 1u);

    // Under another device key it does not open: logged, never deleted.
    StoreHarness other;
    ASSERT_TRUE(other.open().available());
    auto left = adopt_kept_copies(*other.store, folders, [this](std::string_view line) {
        log.emplace_back(line);
    });
    EXPECT_EQ(left.left, 1);
    EXPECT_EQ(files_in(folders[0]).size(), 1u);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("left the kept capture"), std::string::npos) << log.back();

    testing::write_file(folders[0] / "damaged.kept", "{\"client_capture_uuid\":\"x\"}");
    EXPECT_EQ(adopt().left, 1);  // the damaged one; the good one is stored now
    EXPECT_TRUE(fs::exists(folders[0] / "damaged.kept"));
    EXPECT_EQ(**h.store->load_capture("cap-1"), record(1, 1));
}

TEST_F(KeptCopiesTest, ForgettingACopyRemovesItFromEveryFolder) {
    ASSERT_TRUE(keep_copy_aside(*h.store, {folders[0]}, "cap-1", record(1, 1), "now"));
    ASSERT_TRUE(keep_copy_aside(*h.store, {folders[1]}, "cap-1", record(2, 2), "now"));
    ASSERT_TRUE(keep_copy_aside(*h.store, {folders[1]}, "cap-2", record(2, 2), "now"));
    forget_kept_copy(folders, "cap-1");
    EXPECT_TRUE(files_in(folders[0]).empty());
    EXPECT_EQ(files_in(folders[1]).size(), 1u);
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

}  // namespace
}  // namespace kivo::transcription
