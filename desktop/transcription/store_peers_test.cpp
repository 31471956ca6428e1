// The store's file as programs that share none of its code see it: the sqlite3 tool and Node's
// AES-GCM.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/transcription/store.h"
#include "desktop/transcription/store_test_support.h"

extern char** environ;

namespace kivo::transcription {
namespace {

using testing::RawDatabase;
using testing::StoreHarness;

// Finds `name` on PATH, or an empty path.
std::filesystem::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Runs the program without a shell and returns what it wrote to standard output, or nullopt when
// it did not exit with 0.
std::optional<std::string> run(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe(out) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    ssize_t n = 0;
    while (spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (spawned != 0)
        return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

std::string hex_of(std::string_view text) {
    std::string hex;
    for (unsigned char c : text)
        hex += fmt::format("{:02X}", c);
    return hex;
}

constexpr std::string_view kPayload =
    R"({"title":"Quarterly plan","transcript":"we agreed on the launch"})";

TEST(CaptureStoreFile, TheSqliteToolSeesOnlyCiphertext) {
    auto sqlite3_tool = find_program("sqlite3");
    if (sqlite3_tool.empty())
        GTEST_SKIP() << "the sqlite3 tool is not installed";
    StoreHarness h;
    ASSERT_TRUE(h.open().store_capture("cap-1", kPayload));
    ASSERT_TRUE(h.store->store_capture("cap-2", kPayload));
    ASSERT_TRUE(h.store->mark_capture_failed("cap-2"));
    // The tool reads the file while the store is open, as tools and tests do while Kivo runs.
    EXPECT_EQ(run({sqlite3_tool.string(), h.file().string(),
                   "SELECT client_capture_uuid FROM captures ORDER BY 1"}),
              "cap-1\ncap-2\n");
    h.store.reset();

    auto dump = run({sqlite3_tool.string(), h.file().string(), ".dump"});
    ASSERT_TRUE(dump);
    EXPECT_NE(dump->find("cap-1"), std::string::npos) << *dump;
    for (std::string_view secret : {std::string_view("Quarterly"), std::string_view("launch")}) {
        EXPECT_EQ(dump->find(secret), std::string::npos) << *dump;
        EXPECT_EQ(dump->find(hex_of(secret)), std::string::npos) << *dump;
    }
    // The raw file too, page by page, journal or not.
    EXPECT_EQ(testing::read_file(h.file()).find("Quarterly"), std::string::npos);
}

TEST(CaptureStoreFile, ARowOpensWithNodesAesGcmAndTheKey) {
    auto node = find_program("node");
    if (node.empty())
        GTEST_SKIP() << "node is not installed";
    StoreHarness h;
    ASSERT_TRUE(h.open().store_capture("cap-1", kPayload));
    auto key = h.credentials.read(kDeviceKeyEntry);
    ASSERT_TRUE(key && *key);

    RawDatabase raw(h.file());
    std::string nonce =
        raw.value("SELECT hex(nonce) FROM captures WHERE client_capture_uuid = 'cap-1'");
    std::string sealed =
        raw.value("SELECT hex(ciphertext) FROM captures WHERE client_capture_uuid = 'cap-1'");
    const char* source = std::getenv("KIVO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::string script =
        (std::filesystem::path(source) / "desktop/transcription/testdata/open_capture_row.js")
            .string();

    auto opened = run({node.string(), script, **key, nonce, sealed});
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, kPayload);

    // And Node refuses the row under any other key.
    EXPECT_FALSE(run({node.string(), script, std::string(64, '0'), nonce, sealed}));
}

}  // namespace
}  // namespace kivo::transcription
