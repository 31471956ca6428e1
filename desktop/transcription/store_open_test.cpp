#include "desktop/transcription/store.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/transcription/store_database.h"
#include "desktop/transcription/store_seal.h"
#include "desktop/transcription/store_test_support.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using testing::RawDatabase;
using testing::StoreHarness;

// Makes a store file with one capture in the given state, then forgets the key.
void file_with_capture_then_lose_key(StoreHarness& h, const std::string& state) {
    CaptureStore& s = h.open();
    ASSERT_TRUE(s.available());
    if (state != "none") {
        ASSERT_TRUE(s.store_capture("cap-1", "payload"));
        if (state == "failed") {
            ASSERT_TRUE(s.mark_capture_failed("cap-1"));
        }
        if (state == "uploaded")
            s.mark_capture_uploaded("cap-1");
    }
    h.store.reset();
    ASSERT_TRUE(h.credentials.remove(kDeviceKeyEntry));
}

TEST(OpenCaptureStore, FirstStartMakesKeyAndFile) {
    StoreHarness h;
    ASSERT_TRUE(h.open().available());
    EXPECT_TRUE(fs::exists(h.file()));
    auto key = h.credentials.read(kDeviceKeyEntry);
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->size(), 64u);
    EXPECT_TRUE(h.log.empty());

    // The next start finds both and reads what was stored.
    ASSERT_TRUE(h.store->store_capture("cap-1", "kept"));
    ASSERT_TRUE(h.open().available());
    EXPECT_EQ(**h.store->load_capture("cap-1"), "kept");
    EXPECT_EQ(**h.credentials.read(kDeviceKeyEntry), **key);
}

TEST(OpenCaptureStore, WithoutADataFolderThereIsNoStore) {
    platform::MemoryCredentialStore credentials;
    platform::FakeClock clock;
    auto store = open_capture_store(std::nullopt, {credentials, clock, [](std::string_view) {}});
    EXPECT_FALSE(store->available());
    EXPECT_FALSE(credentials.contains(kDeviceKeyEntry));
}

TEST(OpenCaptureStore, KeylessStoreWithoutWaitingCapturesIsSetAsideWithItsCompanions) {
    for (std::string state : {"none", "uploaded"}) {
        SCOPED_TRACE(state);
        StoreHarness h;
        file_with_capture_then_lose_key(h, state);
        std::string original = testing::read_file(h.file());
        // Companions that SQLite reads past: a journal whose first byte is zero is not hot.
        for (const char* suffix : {"-journal", "-wal", "-shm"})
            testing::write_file(h.file().string() + suffix, std::string(1, '\0') + suffix);

        ASSERT_TRUE(h.open().available());
        fs::path aside =
            h.dir.path() / fmt::format("captures.unreadable-{}.sqlite", h.clock.unix_seconds());
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(testing::read_file(aside), original);
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            EXPECT_TRUE(fs::exists(aside.string() + suffix)) << suffix;
            EXPECT_FALSE(fs::exists(h.file().string() + suffix)) << suffix;
        }
        // SQLite rebuilds the shared-memory index while it counts; the others arrive as they were.
        EXPECT_EQ(testing::read_file(aside.string() + "-journal"),
                  std::string(1, '\0') + "-journal");
        EXPECT_EQ(testing::read_file(aside.string() + "-wal"), std::string(1, '\0') + "-wal");
        ASSERT_EQ(h.log.size(), 1u);
        EXPECT_EQ(h.log[0],
                  "[kivo] capture store key missing — kept the old store as " + aside.string());

        // A new key and a new empty store.
        EXPECT_TRUE(h.credentials.contains(kDeviceKeyEntry));
        EXPECT_TRUE(h.store->pending_captures()->empty());
        EXPECT_TRUE(h.store->store_capture("cap-2", "new"));
    }
}

TEST(OpenCaptureStore, KeylessStoreWithWaitingCapturesIsNeverTouched) {
    // "none" with the hot journal below: a write was cut short, so what the file holds can't be
    // counted without rolling it back, which would change the file.
    for (std::string state : {"pending", "failed", "garbage", "none"}) {
        SCOPED_TRACE(state);
        StoreHarness h;
        if (state == "garbage")
            testing::write_file(h.file(), "not a database at all, but maybe the member's");
        else
            file_with_capture_then_lose_key(h, state);
        testing::write_file(h.file().string() + "-journal", "journal");
        std::string before = testing::read_file(h.file());
        struct stat st_before {};
        ASSERT_EQ(::stat(h.file().c_str(), &st_before), 0);

        CaptureStore& s = h.open();
        EXPECT_FALSE(s.available());
        EXPECT_FALSE(s.store_capture("cap-2", "x"));
        ASSERT_EQ(h.log.size(), 1u);
        EXPECT_EQ(
            h.log[0],
            "[kivo] capture store key missing and the store holds captures — leaving it untouched");

        struct stat st_after {};
        ASSERT_EQ(::stat(h.file().c_str(), &st_after), 0);
        EXPECT_EQ(testing::read_file(h.file()), before);
        EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
        EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
        EXPECT_EQ(testing::read_file(h.file().string() + "-journal"), "journal");
        EXPECT_FALSE(h.credentials.contains(kDeviceKeyEntry)) << "no new key over the old file";
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(h.dir.path()))
            ++entries;
        EXPECT_EQ(entries, 2u);
    }
}

TEST(OpenCaptureStore, AnEarlierSetAsideFileIsNeverOverwritten) {
    StoreHarness h;
    file_with_capture_then_lose_key(h, "none");
    fs::path aside =
        h.dir.path() / fmt::format("captures.unreadable-{}.sqlite", h.clock.unix_seconds());
    testing::write_file(aside, "set aside earlier in the same second");

    EXPECT_FALSE(h.open().available());
    EXPECT_EQ(testing::read_file(aside), "set aside earlier in the same second");
    EXPECT_TRUE(fs::exists(h.file()));
    ASSERT_EQ(h.log.size(), 1u);
    EXPECT_TRUE(h.log[0].starts_with(
        "[kivo] capture store key missing and the old store couldn't be set aside: "))
        << h.log[0];
}

TEST(OpenCaptureStore, KeyProblemsLeaveNoStore) {
    struct Case {
        std::string name;
        std::function<void(StoreHarness&)> arrange;
        std::string line;
    };
    for (const Case& c : {
             Case{"short key",
                  [](StoreHarness& h) {
                      (void)h.credentials.write(kDeviceKeyEntry, std::string(63, 'a'));
                  },
                  "[kivo] capture store key unavailable: stored key has the wrong length"},
             Case{"unreadable keyring and a key file that is a folder",
                  [](StoreHarness& h) {
                      h.credentials.fail_reads(true);
                      fs::create_directories(h.key_file());
                  },
                  "[kivo] capture store key unavailable: the key file KEYFILE is not a plain "
                  "file of this user"},
         }) {
        SCOPED_TRACE(c.name);
        StoreHarness h;
        c.arrange(h);
        EXPECT_FALSE(h.open().available());
        ASSERT_FALSE(h.log.empty());
        std::string line = c.line;
        if (auto at = line.find("KEYFILE"); at != std::string::npos)
            line.replace(at, 7, h.key_file().string());
        EXPECT_EQ(h.log.back(), line);
    }
}

TEST(OpenCaptureStore, WithoutAKeyringTheStoreOpensWithAKeyFileAndTheMemberIsToldOnce) {
    struct Case {
        std::string name;
        std::function<void(StoreHarness&)> lose_keyring;
    };
    for (const Case& c : {
             Case{"unreadable keyring", [](StoreHarness& h) { h.credentials.fail_reads(true); }},
             Case{"keyring that keeps nothing",
                  [](StoreHarness& h) { h.credentials.fail_writes(true); }},
         }) {
        SCOPED_TRACE(c.name);
        StoreHarness h;
        c.lose_keyring(h);
        ASSERT_TRUE(h.open().available());
        EXPECT_TRUE(fs::exists(h.key_file()));
        EXPECT_EQ(h.told, std::vector<std::string>{std::string(kKeyInFileNotice)});
        ASSERT_TRUE(h.store->store_capture("cap-1", "kept offline"));

        // A restart (after a crash) opens the same rows; the member is not told again.
        ASSERT_TRUE(h.open().available());
        EXPECT_EQ(**h.store->load_capture("cap-1"), "kept offline");
        EXPECT_EQ(h.told.size(), 1u);
        ASSERT_FALSE(h.log.empty());
        EXPECT_EQ(h.log.back(), "[kivo] capture store key kept in " + h.key_file().string() +
                                    ": no keyring took it, so file permissions alone protect it");

        // A keyring that works again takes the key; the file goes.
        h.credentials.fail_reads(false);
        h.credentials.fail_writes(false);
        ASSERT_TRUE(h.open().available());
        EXPECT_EQ(**h.store->load_capture("cap-1"), "kept offline");
        EXPECT_FALSE(fs::exists(h.key_file()));
        EXPECT_TRUE(h.credentials.contains(kDeviceKeyEntry));
    }
}

TEST(OpenCaptureStore, WithoutAKeyringAStoreSealedUnderTheKeyringsKeyIsLeftAlone) {
    StoreHarness h;
    ASSERT_TRUE(h.open().available());
    ASSERT_TRUE(h.store->store_capture("cap-1", "sealed under the keyring's key"));
    h.store.reset();
    h.credentials.fail_reads(true);
    EXPECT_FALSE(h.open().available());
    EXPECT_FALSE(fs::exists(h.key_file()));
    EXPECT_EQ(h.log.back(),
              "[kivo] capture store key missing and the store holds captures — leaving it untouched");
    h.credentials.fail_reads(false);
    ASSERT_TRUE(h.open().available());
    EXPECT_EQ(**h.store->load_capture("cap-1"), "sealed under the keyring's key");
}

TEST(OpenCaptureStore, AFifoWhereTheStoreGoesIsRefusedWithoutWaiting) {
    for (bool key_missing : {true, false}) {
        SCOPED_TRACE(key_missing ? "key missing" : "key present");
        StoreHarness h;
        if (!key_missing)
            h.use_test_key();
        ASSERT_EQ(::mkfifo(h.file().c_str(), 0600), 0);
        EXPECT_FALSE(h.open().available());
        ASSERT_FALSE(h.log.empty());
        EXPECT_EQ(h.log.back(),
                  key_missing ? "[kivo] capture store key missing and the store holds captures — "
                                "leaving it untouched"
                              : "[kivo] capture store unavailable: " + h.file().string() +
                                    " is not a regular file");
        EXPECT_TRUE(fs::is_fifo(h.file()));
    }
}

TEST(OpenCaptureStore, AFileThatIsNoDatabaseLeavesNoStore) {
    StoreHarness h;
    h.use_test_key();
    testing::write_file(h.file(), std::string(4096, 'x'));
    EXPECT_FALSE(h.open().available());
    ASSERT_EQ(h.log.size(), 1u);
    EXPECT_EQ(h.log[0], "[kivo] capture store unavailable: file is not a database");
}

TEST(OpenCaptureStore, MigratesAFileMadeBeforeFailedMarks) {
    StoreHarness h;
    h.use_test_key();
    auto key = parse_device_key(testing::kTestKeyHex);
    auto sealed = CaptureSeal(*key).seal("an older capture");
    ASSERT_TRUE(sealed);
    std::string nonce, ciphertext;
    for (auto b : sealed->nonce)
        nonce += fmt::format("{:02x}", b);
    for (auto b : sealed->ciphertext)
        ciphertext += fmt::format("{:02x}", b);
    {
        RawDatabase raw(h.file());
        raw.exec(
            "CREATE TABLE captures (id TEXT PRIMARY KEY, client_capture_uuid TEXT NOT NULL UNIQUE, "
            "created_at INTEGER NOT NULL, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, "
            "uploaded_at INTEGER);"
            "CREATE INDEX captures_pending ON captures (uploaded_at);");
        raw.exec(
            "INSERT INTO captures VALUES ('0123456789abcdef0123456789abcdef', 'old-1', 42, x'" +
            nonce + "', x'" + ciphertext + "', NULL)");
    }

    CaptureStore& s = h.open();
    ASSERT_TRUE(s.available());
    EXPECT_TRUE(h.log.empty());
    auto pending = s.pending_captures();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u) << (h.log.empty() ? "" : h.log[0]);
    EXPECT_EQ((*pending)[0].id, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ((*pending)[0].created_at, 42);
    EXPECT_EQ((*pending)[0].payload, "an older capture");
    ASSERT_TRUE(s.mark_capture_failed("old-1"));
    EXPECT_EQ(s.failed_captures()->size(), 1u);

    RawDatabase raw(h.file());
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('captures')"),
              (std::vector<std::string>{"id", "client_capture_uuid", "created_at", "nonce",
                                        "ciphertext", "uploaded_at", "failed_at"}));
    // Opening a current file again changes nothing.
    h.store.reset();
    ASSERT_TRUE(h.open().available());
    EXPECT_TRUE(h.log.empty());
    EXPECT_EQ(h.store->failed_captures()->size(), 1u);
}

// The files inside `folder` that this process maps, as /proc/self/maps names them.
std::vector<std::string> mapped_files_in(const fs::path& folder) {
    const std::string inside = fs::canonical(folder).string() + "/";
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> files;
    std::string line;
    while (std::getline(maps, line)) {
        auto path = line.find('/');
        if (path != std::string::npos && line.compare(path, inside.size(), inside) == 0)
            files.push_back(line.substr(path));
    }
    return files;
}

// Where the data folder is a mount that stops answering (a FUSE home whose daemon stopped), a
// shared mapping of a file in it holds the program in its exit for ever: the open store maps none,
// and keeps no write-ahead-log index beside it. Files from earlier versions keep their captures:
// one left in write-ahead-log mode with a capture that only its log holds (the program ended
// without folding it back), and one with a rollback journal that is deleted at each commit.
TEST(OpenCaptureStore, MapsNoFileOfTheDataFolderAndEarlierFilesKeepTheirCaptures) {
    struct Case {
        std::string name;
        std::string earlier_mode;  // the journal mode of the file found at start; "" for none
    };
    for (const Case& c :
         {Case{"a new store", ""}, Case{"a file with a capture only in its write-ahead log", "wal"},
          Case{"a file with a rollback journal", "delete"}}) {
        SCOPED_TRACE(c.name);
        StoreHarness h;
        std::vector<std::string> kept;
        if (!c.earlier_mode.empty()) {
            ASSERT_TRUE(h.open().store_capture("cap-1", "payload"));
            h.store.reset();
            {
                RawDatabase raw(h.file());
                raw.exec("PRAGMA journal_mode = " + c.earlier_mode);
                raw.keep_log_on_close();
                // Rows are sealed without associated data, so a copy under another id opens.
                raw.exec(
                    "INSERT INTO captures (id, client_capture_uuid, created_at, nonce, "
                    "ciphertext) SELECT '00000000000000000000000000000002', 'cap-2', "
                    "created_at, nonce, ciphertext FROM captures");
            }
            if (c.earlier_mode == "wal") {
                ASSERT_GT(fs::file_size(h.file().string() + "-wal"), 0u);
                ASSERT_TRUE(fs::exists(h.file().string() + "-shm"));
            }
            kept = {"cap-1", "cap-2"};
        }

        CaptureStore& s = h.open();
        ASSERT_TRUE(s.available());
        for (const auto& uuid : kept) {
            auto loaded = s.load_capture(uuid);
            ASSERT_TRUE(loaded && *loaded) << uuid;
            EXPECT_EQ(**loaded, "payload") << uuid;
        }
        ASSERT_TRUE(s.store_capture("cap-3", "after the opening"));
        EXPECT_TRUE(h.log.empty()) << h.log.front();
        EXPECT_EQ(mapped_files_in(h.dir.path()), std::vector<std::string>{});
        for (const char* suffix : {"-wal", "-shm"})
            EXPECT_FALSE(fs::exists(h.file().string() + suffix)) << suffix;
        // The journal keeps the room it took between commits: on a full disk a refused write
        // does not hand it back for the copy sealed at the end to take instead of its reserve.
        EXPECT_GT(fs::file_size(h.file().string() + "-journal"), 0u);
        // Another program still reads the file while the store is open. Only a write-ahead log
        // is a property of the file: another connection keeps its own rollback journal.
        RawDatabase raw(h.file());
        EXPECT_EQ(raw.value("PRAGMA journal_mode"), "delete");
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM captures"), std::to_string(kept.size() + 1));
    }
}

}  // namespace
}  // namespace kivo::transcription
