#pragma once
// What the capture store's tests share: a private temporary folder, a store opened in it with an
// in-memory credential store and a fake clock, and raw access to the file with SQLite.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "desktop/transcription/store.h"
#include "desktop/transcription/store_key.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/memory_credential_store.h"

namespace kivo::transcription::testing {

using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;

// A fixed device key for tests that check the file against the key.
inline constexpr std::string_view kTestKeyHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Runs SQL against the store's file from outside the store, as another program would.
class RawDatabase {
  public:
    explicit RawDatabase(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << file;
    }
    ~RawDatabase() { sqlite3_close(db_); }
    // Closes without folding a write-ahead log back into the file, as a program that ended
    // without closing would leave it: its -wal and -shm files stay, holding what it wrote.
    void keep_log_on_close() {
        if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot keep the log: " << sqlite3_errmsg(db_);
    }
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
            sqlite3_free(error);
        }
    }
    // The first column of every row, as text.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return values;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto* text = sqlite3_column_text(stmt, 0);
            values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(stmt);
        return values;
    }
    std::string value(const std::string& sql) {
        auto values = column(sql);
        return values.empty() ? std::string("<no row>") : values.front();
    }

  private:
    sqlite3* db_ = nullptr;
};

// A store in a temporary folder, with what it logged.
struct StoreHarness {
    TempDir dir;
    platform::MemoryCredentialStore credentials;
    platform::FakeClock clock;
    std::vector<std::string> log;
    std::vector<std::string> told;  // what the member was told
    std::unique_ptr<CaptureStore> store;

    std::filesystem::path file() const { return dir.path() / "captures.sqlite"; }
    std::filesystem::path key_file() const { return dir.path() / "capture-store.key"; }

    CaptureStoreServices services() {
        return {credentials, clock, [this](std::string_view line) { log.emplace_back(line); },
                [this](std::string_view notice) { told.emplace_back(notice); }};
    }
    CaptureStore& open() {
        store.reset();  // one connection at a time, as in the program
        store = open_capture_store(dir.path(), services());
        return *store;
    }
    void use_test_key() { (void)credentials.write(kDeviceKeyEntry, kTestKeyHex); }
};

}  // namespace kivo::transcription::testing
