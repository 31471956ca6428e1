/*
 * Checks the order of flushes and renames, which file content alone cannot show. Each test puts a
 * recording FileCalls in place for an inner scope, runs the save there, and afterwards compares
 * the recorded lines with an exact list, so an extra, missing or swapped call fails.
 */
#include "base/durable_file.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/recording_file_calls.h"
#include "base/test_support.h"

namespace kivo::base {
namespace {

using testing::read_file;
using testing::RecordingFileCalls;
using testing::TempDir;

TEST(DurableFile, AReplacementIsWrittenFlushedRenamedAndItsFolderFlushed) {
    TempDir dir;
    const Path target = dir.path() / "fired.json";
    RecordingFileCalls recorder;
    {
        ScopedFileCalls scoped(recorder);
        ASSERT_TRUE(write_atomic(target, "{}"));
    }
    const std::string temp = target.string() + ".tmp";
    // The order is what matters: a rename that came before the file's fsync could leave the final
    // name on unfinished bytes after a crash. Opens and closes do not appear in the list.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                  "write " + temp,
                                  "fsync " + temp,
                                  "rename " + temp + " -> " + target.string(),
                                  "fsync " + dir.path().string(),
                              }));
    EXPECT_EQ(read_file(target), "{}");
}

TEST(DurableFile, EveryNewFolderIsFlushedIntoItsParent) {
    TempDir dir;
    RecordingFileCalls recorder;
    {
        ScopedFileCalls scoped(recorder);
        ASSERT_TRUE(create_dir_all(dir.path() / "a" / "b"));
        // An existing folder changes nothing on disk.
        ASSERT_TRUE(create_dir_all(dir.path() / "a"));
    }
    // Two folders are made, so two flushes are expected: "a" into the temporary folder, then "b"
    // into "a". The second create_dir_all adds none.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                  "fsync " + dir.path().string(),
                                  "fsync " + (dir.path() / "a").string(),
                              }));
}

TEST(DurableFile, ARenameFromAnotherFolderFlushesBoth) {
    TempDir dir;
    // Made before recording starts, so its own flush stays out of the list.
    ASSERT_TRUE(create_dir_all(dir.path() / "from"));
    testing::write_file(dir.path() / "from" / "x", "x");
    RecordingFileCalls recorder;
    {
        ScopedFileCalls scoped(recorder);
        ASSERT_TRUE(rename_durably(dir.path() / "from" / "x", dir.path() / "x"));
        // A failed rename returns before any flush, so it adds only its rename line.
        EXPECT_FALSE(rename_durably(dir.path() / "missing", dir.path() / "y"));
    }
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                  "rename " + (dir.path() / "from" / "x").string() + " -> " +
                                      (dir.path() / "x").string(),
                                  "fsync " + dir.path().string(),
                                  "fsync " + (dir.path() / "from").string(),
                                  "rename " + (dir.path() / "missing").string() + " -> " +
                                      (dir.path() / "y").string(),
                              }));
}

}  // namespace
}  // namespace kivo::base
