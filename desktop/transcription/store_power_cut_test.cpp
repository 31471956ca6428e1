// A capture acknowledged as stored must survive a power cut. These tests put a recording file layer
// (an SQLite VFS over the default one) under the store: every write remembers what it replaced
// until the file is synced, and a "power cut" drops whatever the store still writes, then puts the
// unsynced bytes back as they were and throws the shared-memory index away, as a machine that lost
// power would find the folder. The store is then opened again and must still hold the capture.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/transcription/store_test_support.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using testing::StoreHarness;

// What a write or truncation replaced, until the file is next synced.
struct Undo {
    sqlite3_int64 offset = 0;
    std::string bytes;            // the old content from `offset`
    sqlite3_int64 old_size = 0;   // the file size before the change
};

class PowerCutVfs {
  public:
    PowerCutVfs() {
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.zName = "power-cut";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &PowerCutVfs::open;
        vfs_.xDelete = &PowerCutVfs::remove;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~PowerCutVfs() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }

    // From now on nothing reaches the disk; call restore() after the connection is gone.
    void cut() { off_ = true; }

    // Puts every file back as the disk holds it after the cut: unsynced changes undone newest
    // first, the shared-memory index gone.
    void restore() {
        for (auto& [path, undos] : pending_) {
            int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0) << path;
            for (auto it = undos.rbegin(); it != undos.rend(); ++it) {
                if (!it->bytes.empty()) {
                    ASSERT_EQ(::pwrite(fd, it->bytes.data(), it->bytes.size(), it->offset),
                              static_cast<ssize_t>(it->bytes.size()));
                }
                ASSERT_EQ(::ftruncate(fd, it->old_size), 0);
            }
            ::close(fd);
        }
        pending_.clear();
        for (const auto& path : shm_)
            ::unlink(path.c_str());
        off_ = false;
    }

    std::size_t syncs() const { return syncs_; }

  private:
    struct File {
        sqlite3_file base;  // methods_ of this layer
        PowerCutVfs* vfs;
        std::string path;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

    static sqlite3_int64 size_of(File* f) {
        sqlite3_int64 size = 0;
        f->real()->pMethods->xFileSize(f->real(), &size);
        return size;
    }

    // Remembers the bytes [offset, offset + amount) and the size before a change.
    void remember(File* f, sqlite3_int64 offset, sqlite3_int64 amount) {
        Undo undo;
        undo.old_size = size_of(f);
        undo.offset = offset;
        sqlite3_int64 present = std::max<sqlite3_int64>(
            0, std::min(undo.old_size, offset + amount) - offset);
        undo.bytes.resize(static_cast<std::size_t>(present));
        if (present > 0)
            f->real()->pMethods->xRead(f->real(), undo.bytes.data(), static_cast<int>(present),
                                       offset);
        pending_[f->path].push_back(std::move(undo));
    }

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* out_flags) {
        auto* self = static_cast<PowerCutVfs*>(vfs->pAppData);
        File* f = of(file);
        f->base.pMethods = nullptr;
        int rc = self->base_->xOpen(self->base_, name, f->real(), flags, out_flags);
        if (rc != SQLITE_OK)
            return rc;
        f->vfs = self;
        new (&f->path) std::string(name != nullptr ? name : "");
        f->base.pMethods = &kMethods;
        if (f->path.ends_with("-wal"))
            self->shm_.push_back(f->path.substr(0, f->path.size() - 4) + "-shm");
        return SQLITE_OK;
    }
    static int remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
        auto* self = static_cast<PowerCutVfs*>(vfs->pAppData);
        if (self->off_)
            return SQLITE_OK;
        self->pending_.erase(name);
        return self->base_->xDelete(self->base_, name, sync_dir);
    }

    static int close(sqlite3_file* file) {
        File* f = of(file);
        int rc = f->real()->pMethods->xClose(f->real());
        f->path.~basic_string();
        return rc;
    }
    static int read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
        return of(file)->real()->pMethods->xRead(of(file)->real(), out, amount, offset);
    }
    static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        File* f = of(file);
        if (f->vfs->off_)
            return SQLITE_OK;
        f->vfs->remember(f, offset, amount);
        return f->real()->pMethods->xWrite(f->real(), data, amount, offset);
    }
    static int truncate(sqlite3_file* file, sqlite3_int64 size) {
        File* f = of(file);
        if (f->vfs->off_)
            return SQLITE_OK;
        f->vfs->remember(f, size, std::max<sqlite3_int64>(0, size_of(f) - size));
        return f->real()->pMethods->xTruncate(f->real(), size);
    }
    static int sync(sqlite3_file* file, int flags) {
        File* f = of(file);
        if (f->vfs->off_)
            return SQLITE_OK;
        int rc = f->real()->pMethods->xSync(f->real(), flags);
        if (rc == SQLITE_OK) {
            f->vfs->pending_.erase(f->path);
            ++f->vfs->syncs_;
        }
        return rc;
    }
    static int file_size(sqlite3_file* file, sqlite3_int64* size) {
        return of(file)->real()->pMethods->xFileSize(of(file)->real(), size);
    }
    static int lock(sqlite3_file* file, int level) {
        return of(file)->real()->pMethods->xLock(of(file)->real(), level);
    }
    static int unlock(sqlite3_file* file, int level) {
        return of(file)->real()->pMethods->xUnlock(of(file)->real(), level);
    }
    static int check_reserved(sqlite3_file* file, int* out) {
        return of(file)->real()->pMethods->xCheckReservedLock(of(file)->real(), out);
    }
    static int file_control(sqlite3_file* file, int op, void* arg) {
        return of(file)->real()->pMethods->xFileControl(of(file)->real(), op, arg);
    }
    static int sector_size(sqlite3_file* file) {
        return of(file)->real()->pMethods->xSectorSize(of(file)->real());
    }
    static int device_characteristics(sqlite3_file* file) {
        return of(file)->real()->pMethods->xDeviceCharacteristics(of(file)->real());
    }
    static int shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
        return of(file)->real()->pMethods->xShmMap(of(file)->real(), page, size, extend, out);
    }
    static int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
        return of(file)->real()->pMethods->xShmLock(of(file)->real(), offset, n, flags);
    }
    static void shm_barrier(sqlite3_file* file) {
        of(file)->real()->pMethods->xShmBarrier(of(file)->real());
    }
    static int shm_unmap(sqlite3_file* file, int delete_flag) {
        // Removing the index is a file change too: while the power is off it stays.
        return of(file)->real()->pMethods->xShmUnmap(of(file)->real(),
                                                     of(file)->vfs->off_ ? 0 : delete_flag);
    }
    static int fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
        *out = nullptr;  // no memory-mapped reads: every read goes through read()
        return SQLITE_OK;
    }
    static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

    static constexpr sqlite3_io_methods kMethods = {
        3,         &close,        &read,          &write,
        &truncate, &sync,         &file_size,     &lock,
        &unlock,   &check_reserved, &file_control, &sector_size,
        &device_characteristics,  &shm_map,       &shm_lock,
        &shm_barrier, &shm_unmap, &fetch,         &unfetch};

    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
    bool off_ = false;
    std::size_t syncs_ = 0;
    std::map<std::string, std::vector<Undo>> pending_;
    std::vector<std::string> shm_;
};

std::string big_payload(char fill, std::size_t size) {
    return std::string(size, fill);
}

// The harness's own check: a commit that never syncs does not survive its power cut, so the store
// tests below would notice a store that acknowledged before its data was on the disk.
TEST(CapturePowerCut, UnsyncedCommitIsLost) {
    StoreHarness h;
    {
        PowerCutVfs vfs;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((h.dir.path() / "plain.sqlite").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v TEXT)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA synchronous = OFF; INSERT INTO t VALUES ('x')", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        vfs.cut();
        sqlite3_close(db);
        vfs.restore();
    }
    testing::RawDatabase raw(h.dir.path() / "plain.sqlite");
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM t"), "0");
}

struct Step {
    std::string uuid;
    std::string payload;
};

struct PowerCutCase {
    std::string name;
    std::vector<Step> steps;  // stored in order; the power goes right after the last one
};

TEST(CapturePowerCut, AcknowledgedCapturesSurvive) {
    const std::vector<PowerCutCase> cases = {
        {"one small capture", {{"cap-1", "{\"t\":1}"}}},
        {"a capture of megabytes", {{"cap-1", big_payload('a', 3 * 1024 * 1024)}}},
        {"several captures",
         {{"cap-1", big_payload('a', 200'000)},
          {"cap-2", "second"},
          {"cap-3", big_payload('c', 1'500'000)}}},
        {"a capture stored again",
         {{"cap-1", big_payload('a', 1'000'000)}, {"cap-1", big_payload('b', 700'000)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHarness h;
        h.open();  // the file and key exist before the recording layer goes in
        h.store.reset();
        {
            PowerCutVfs vfs;
            ASSERT_TRUE(h.open().available());
            std::size_t syncs_before = 0;
            for (const auto& step : c.steps) {
                syncs_before = vfs.syncs();
                ASSERT_TRUE(h.store->store_capture(step.uuid, step.payload));
            }
            EXPECT_GE(vfs.syncs(), syncs_before + 1) << "the store did not sync before answering";
            vfs.cut();
            h.store.reset();
            vfs.restore();
        }
        CaptureStore& again = h.open();
        ASSERT_TRUE(again.available());
        std::map<std::string, std::string> expected;
        for (const auto& step : c.steps)
            expected[step.uuid] = step.payload;
        for (const auto& [uuid, payload] : expected) {
            auto loaded = again.load_capture(uuid);
            ASSERT_TRUE(loaded.has_value()) << uuid << ": " << loaded.error();
            ASSERT_TRUE(loaded->has_value()) << uuid << " lost";
            EXPECT_EQ(**loaded, payload) << uuid;
        }
        auto pending = again.pending_captures();
        ASSERT_TRUE(pending.has_value());
        EXPECT_EQ(pending->size(), expected.size());
    }
}

}  // namespace
}  // namespace kivo::transcription
