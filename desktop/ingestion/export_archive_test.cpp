/*
 * Writes ZIP files and other inputs into a temporary folder, feeds them to the export code and
 * compares the answers. The refusal and size tests go through quick_look, which flattens success
 * or failure into one string, so a table row can expect either. The entry-choice and FIFO tests
 * call open_export_file directly, because they check values that such a string does not show.
 */
#include "desktop/ingestion/export_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "desktop/ingestion/chat_export.h"
#include "desktop/ingestion/zip_test_support.h"
#include "base/test_support.h"

namespace kivo::ingestion {
namespace {

using base::testing::TempDir;
using testing::ZipMember;
using testing::ZipOptions;
using testing::write_zip;

constexpr std::string_view kClaudeChats =
    R"([{"uuid":"c1","name":"A chat","created_at":"2024-05-01T10:00:00Z","chat_messages":[]}])";

// The sentences are written out here instead of being taken from export_error_message, so a
// changed word fails a test.
const std::string kNotAnExport =
    "This isn\u2019t a Claude or ChatGPT export. Choose the .zip from the export email. Nothing "
    "was added.";
const std::string kTooLarge =
    "This export is over 2 GB, more than kivo reads on this Mac. Nothing was added.";
const std::string kUnpacksTooFar =
    "This export unpacks to far more than its size, so kivo stopped reading it. Nothing was added.";
const std::string kTooManyFiles =
    "This export holds more files than kivo reads on this Mac. Nothing was added.";
const std::string kOutside =
    "This file has entries that point outside the export, so kivo won\u2019t read it. Nothing was "
    "added.";
const std::string kPassword =
    "This export is password-protected, so kivo can\u2019t read it. Nothing was added.";

// Returns "read " plus the recognized format, or the sentence the member would see for the error.
std::string quick_look(const std::filesystem::path& path) {
    auto source = open_picked_export(path);
    return source ? std::string("read ") + source->format : export_error_message(source.error());
}

// The first two entries would already make a readable Claude export, so the outcome of a case is
// decided by the entry added after them.
std::vector<ZipMember> claude_with(ZipMember extra) {
    return {ZipMember{.name = "conversations.json", .data = std::string(kClaudeChats)},
            ZipMember{.name = "users.json", .data = "[]"}, std::move(extra)};
}

TEST(ExportArchive, RefusesEachHostileArchiveWithItsOwnSentence) {
    struct Case {
        std::string what;
        std::vector<ZipMember> members;
        ZipOptions options;
        std::string expected;
    };
    const std::string ten_mib_zeros(10 * 1024 * 1024, '\0');
    // Valid JSON, an empty list padded to 10,485,762 bytes, so its case cannot be refused for
    // syntax. That entry declares only 50,000 bytes, and the expected answer shows that the
    // declared size alone does not decide.
    const std::string ten_mib_list = "[" + std::string(10 * 1024 * 1024, ' ') + "]";
    // 200 open brackets, past the 128 levels named in the expected sentence. They are never
    // closed, so the depth has to be noticed before the missing end is reported.
    std::string deep(200, '[');
    // The NUL name is built with an explicit length of 3, since a plain literal would end at "a".
    // The ZIP64 total of 200,001 is refused in find_directory before a header is read, though only
    // three entries exist. A plain size field of 0xFFFFFFFF starts the search for a ZIP64 locator;
    // when none is found, the value itself is over the 64 MiB limit.
    const std::vector<Case> cases = {
        {"a name with ..", claude_with({.name = "a/../../evil.txt", .data = "x"}), {}, kOutside},
        {"an absolute name", claude_with({.name = "/etc/passwd", .data = "x"}), {}, kOutside},
        {"a backslash root", claude_with({.name = "\\evil", .data = "x"}), {}, kOutside},
        {"a drive", claude_with({.name = "C:evil", .data = "x"}), {}, kOutside},
        {"a NUL", claude_with({.name = std::string("a\0b", 3), .data = "x"}), {}, kOutside},
        {"dots that stay inside", claude_with({.name = "a/.../b..c/.", .data = "x"}), {},
         "read conversations.json with chat_messages"},
        {"an encrypted conversations.json",
         {{.name = "conversations.json", .data = std::string(kClaudeChats), .flags = 1},
          {.name = "projects.json", .data = "[]"}},
         {},
         kPassword},
        {"a bzip2 entry",
         {{.name = "conversations.json", .data = "[]", .method = 12},
          {.name = "projects.json", .data = "[]"}},
         {},
         "Couldn\u2019t read this export (Claude, format seen: entries packed with Bzip2). "
         "Nothing was added."},
        {"an xz entry",
         {{.name = "conversations.json", .data = "[]", .method = 95},
          {.name = "chat.html", .data = ""}},
         {},
         "Couldn\u2019t read this export (ChatGPT, format seen: entries packed with Xz). Nothing "
         "was added."},
        {"a deflate64 entry",
         {{.name = "conversations.json", .data = "[]", .method = 9},
          {.name = "chat.html", .data = ""}},
         {},
         "Couldn\u2019t read this export (ChatGPT, format seen: entries packed with Deflate64). "
         "Nothing was added."},
        {"a 100x ratio bomb", {{.name = "conversations.json", .data = ten_mib_zeros}}, {},
         kUnpacksTooFar},
        {"a bomb that declares a small size",
         {{.name = "conversations.json", .data = ten_mib_list, .declared_size = 50'000}},
         {},
         kUnpacksTooFar},
        {"nesting past 128",
         {{.name = "conversations.json", .data = deep}, {.name = "chat.html", .data = ""}},
         {},
         "Couldn\u2019t read this export (ChatGPT, format seen: JSON nested more than 128 levels "
         "deep). Nothing was added."},
        {"bytes put in front", claude_with({.name = "notes.txt", .data = "x"}),
         {.prepend = std::string(4096, 'M')},
         "read conversations.json with chat_messages"},
        {"a ZIP64 total of 200,001", claude_with({.name = "notes.txt", .data = "x"}),
         {.zip64_end = true, .zip64_total = 200'001},
         kTooManyFiles},
        {"a directory size of all ones without a locator",
         claude_with({.name = "notes.txt", .data = "x"}),
         {.plain_size_field = 0xFFFFFFFF},
         kTooManyFiles},
        {"a ZIP64 archive in order", claude_with({.name = "notes.txt", .data = "x"}),
         {.zip64_end = true},
         "read conversations.json with chat_messages"},
        {"conversations.json two folders down",
         {{.name = "a/b/conversations.json", .data = "[]"}}, {}, kNotAnExport},
        {"Conversations.json with a capital",
         {{.name = "Conversations.json", .data = "[]"}}, {}, kNotAnExport},
        {"a name that is not UTF-8", claude_with({.name = "caf\xE9\xFF.txt", .data = "x"}), {},
         "read conversations.json with chat_messages"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const auto path = dir.path() / "export.zip";
        write_zip(path, c.members, c.options);
        EXPECT_EQ(quick_look(path), c.expected) << c.what;
    }
}

TEST(ExportArchive, RefusesMoreThan200000Entries) {
    TempDir dir;
    const auto path = dir.path() / "many.zip";
    std::vector<ZipMember> members;
    // This entry and the 200,000 below make 200,001, one over the inclusive limit. A declared
    // ZIP64 total and walk_directory's own count both lead to the same sentence.
    members.push_back({.name = "conversations.json", .data = "[]", .method = 0});
    for (int i = 0; i < 200'000; ++i)
        members.push_back({.name = std::to_string(i), .data = "", .method = 0});
    write_zip(path, members);
    EXPECT_EQ(quick_look(path), kTooManyFiles);
}

TEST(ExportArchive, SizeLimitIsTwoGibibytesInclusive) {
    TempDir dir;
    const auto path = dir.path() / "sparse.zip";
    // find_directory tests length > kMaxExportBytes before it reads, so one byte decides between
    // the two sentences.
    for (const std::uint64_t size : {2'147'483'648ULL, 2'147'483'649ULL}) {
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: nothing is written
        ::close(fd);
        const std::string answer = quick_look(path);
        if (size == 2'147'483'648ULL)
            EXPECT_EQ(answer, kNotAnExport);  // passes the size check, then finds no end record
        else
            EXPECT_EQ(answer, kTooLarge);
    }
}

TEST(ExportArchive, ShortAndMissingFiles) {
    TempDir dir;
    // 21 bytes is one less than the smallest end record, so this file is refused by its length;
    // the bare JSON file is longer and fails only when no end signature is found in it.
    base::testing::write_file(dir.path() / "short.zip", std::string(21, 'P'));
    base::testing::write_file(dir.path() / "conversations.json", std::string(kClaudeChats));
    EXPECT_EQ(quick_look(dir.path() / "short.zip"), kNotAnExport);
    EXPECT_EQ(quick_look(dir.path() / "conversations.json"), kNotAnExport);
    EXPECT_EQ(quick_look(dir.path() / "missing.zip"),
              "Couldn\u2019t open that file. Nothing was added.");
    EXPECT_EQ(quick_look(dir.path()), "Couldn\u2019t open that file. Nothing was added.");
}

TEST(ExportArchive, ChoosesEntriesAndVendor) {
    struct Case {
        std::vector<std::string> names;
        std::optional<ChatVendor> vendor;
        std::optional<std::uint64_t> conversations_index;
    };
    // A root conversations.json beats one in a folder although it comes second (index 1); at equal
    // depth the first stays (index 0). Signs of both apps, or of neither, leave the vendor empty.
    // A sign one folder down, as in x/user.json, still counts.
    const std::vector<Case> cases = {
        {{"conversations.json", "projects.json"}, ChatVendor::claude, 0},
        {{"conversations.json", "chat.html"}, ChatVendor::chatgpt, 0},
        {{"conversations.json", "projects.json", "chat.html"}, std::nullopt, 0},
        {{"conversations.json"}, std::nullopt, 0},
        {{"x/conversations.json", "conversations.json"}, std::nullopt, 1},
        {{"x/conversations.json", "y/conversations.json"}, std::nullopt, 0},
        {{"x/conversations.json", "x/user.json"}, ChatVendor::chatgpt, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::vector<ZipMember> members;
        for (const std::string& name : c.names)
            members.push_back({.name = name, .data = "[]"});
        const auto path = dir.path() / "e.zip";
        write_zip(path, members);
        // Goes below quick_look, since its string shows neither the chosen entry nor the vendor.
        // Nothing is unpacked here, so "[]" will do as the data of every entry.
        auto opened = open_export_file(path);
        ASSERT_TRUE(opened);
        auto archive = read_zip_directory(std::move(opened->file), opened->length);
        ASSERT_TRUE(archive) << c.names[0];
        EXPECT_EQ(archive->vendor, c.vendor) << c.names.size();
        EXPECT_EQ(archive->conversations_entry.index, c.conversations_index);
        // Surveying the directory unpacks nothing, so the whole budget must still be there.
        EXPECT_EQ(*archive->unpack_budget, kUnpackBudget);
    }
}

// A FIFO named like an export, picked in the chooser, is refused at once: nothing waits for a
// writer. (Should the open wait all the same, the test lets it go after a while by opening the
// FIFO's other end, and fails.)
TEST(ExportArchive, AFifoNamedLikeAnExportIsNotWaitedFor) {
    TempDir dir;
    const auto fifo = dir.path() / "export.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link = dir.path() / "link.zip";
    std::filesystem::create_symlink(fifo, link);
    // The link checks that following it does not skip the test for a regular file.
    for (const auto& picked : {fifo, link}) {
        // Runs on another thread because an open that waits for a writer would otherwise hang the
        // test. An open that succeeds yields an empty optional, which fails the comparison at the
        // end.
        auto opening = std::async(std::launch::async, [&picked] {
            auto opened = open_export_file(picked);
            return opened ? std::optional<ExportErrorKind>() : opened.error().kind;
        });
        const bool waited = opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
        if (waited) {
            // O_NONBLOCK makes this open fail at once if no reader is there. Letting the other
            // open go matters because opening.get(), like the destructor of a future from
            // std::async, blocks until the task ends.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        EXPECT_FALSE(waited) << picked;
        EXPECT_EQ(opening.get(), ExportErrorKind::cannot_open) << picked;
    }
}

TEST(ExportArchive, OutcomeVendorWritesNullWhenUndecided) {
    // The comparison with nullptr holds only for a JSON null, so an undecided vendor may not come
    // out as an empty string or "unknown app". The next line expects the key "chatgpt", not the
    // display name.
    EXPECT_EQ(vendor_json(std::nullopt), nullptr);
    EXPECT_EQ(vendor_json(ChatVendor::chatgpt), "chatgpt");
    EXPECT_EQ(export_error_message(unreadable("an empty conversations.json", std::nullopt)),
              "Couldn\u2019t read this export (unknown app, format seen: an empty "
              "conversations.json). Nothing was added.");
}

}  // namespace
}  // namespace kivo::ingestion
