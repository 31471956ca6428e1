/*
 * Drives the Codex run with a real child process: a generated shell script stands in for the
 * program and records its arguments, environment, input and working folder for the tests to read.
 * The fixture points CODEX_HOME and XDG_RUNTIME_DIR at temporary folders, so sign-in files and
 * scratch folders stay inside the test. Each run test prepares the member's auth.json, lets the
 * script act on its scratch copy, then checks the reply, the member's file and the clean-up. The
 * last two tests call the scratch folder functions directly, without a child.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "desktop/ingestion/codex_scratch.h"

namespace kivo::ingestion {
namespace {

namespace fs = std::filesystem;
using base::testing::file_mode;
using base::testing::read_file;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::write_file;

// A fake `codex` that behaves like the real one's exec mode: it finds the -o and --output-schema
// paths among its arguments, reads the prompt from standard input, and writes its last message to
// the -o file. `body` runs after that with $reply, $schema and $CODEX_HOME set; the log folder
// receives what the child saw.
class FakeCodex {
  public:
    // The script has no set -e, so a failing stat on a missing auth.json does not stop it before
    // body runs. Arguments are logged one per line, which lets a test count them by counting
    // newlines.
    explicit FakeCodex(const std::string& body) {
        program_ = dir_.path() / "codex";
        write_file(program_,
                   "#!/bin/sh\n"
                   "log='" +
                       log().string() +
                       "'\n"
                       "printf '%s\\n' \"$@\" > \"$log/args\"\n"
                       "env > \"$log/env\"\n"
                       "cat > \"$log/stdin\"\n"
                       "while [ $# -gt 0 ]; do\n"
                       "  case \"$1\" in -o) reply=\"$2\";; --output-schema) schema=\"$2\";; esac\n"
                       "  shift\n"
                       "done\n"
                       "cp \"$schema\" \"$log/schema\"\n"
                       "stat -c %a \"$CODEX_HOME/auth.json\" > \"$log/auth_mode\" 2>/dev/null\n"
                       "pwd > \"$log/cwd\"\n" +
                       body + "\n");
        fs::permissions(program_, fs::perms::owner_all);
        fs::create_directories(log());
    }
    std::string program() const { return program_.string(); }
    fs::path log() const { return dir_.path() / "log"; }

  private:
    TempDir dir_;
    fs::path program_;
};

class CodexExecTest : public ::testing::Test {
  protected:
    // The two folders are declared before the two environment overrides because members are
    // initialised in declaration order and the overrides need the folders' paths.
    CodexExecTest()
        : codex_env_("CODEX_HOME", member_.path().string()),
          runtime_env_("XDG_RUNTIME_DIR", runtime_.path().string()) {}

    fs::path member_auth() const { return member_.path() / "auth.json"; }
    std::optional<std::string> run(const FakeCodex& codex) {
        platform::PosixProcessRunner runner;
        return run_codex_exec(runner, codex.program(), std::string("/opt/node/bin"), "the prompt",
                              "{\"type\":\"object\"}", 20);
    }
    // Looks only at the direct children of the runtime folder, since that is where
    // make_codex_scratch puts its folders when XDG_RUNTIME_DIR is accepted.
    bool scratch_left() const {
        for (const auto& entry : fs::directory_iterator(runtime_.path()))
            if (entry.path().filename().string().starts_with(kCodexScratchPrefix))
                return true;
        return false;
    }

    TempDir member_;
    TempDir runtime_;
    ScopedEnv codex_env_;
    ScopedEnv runtime_env_;
};

TEST_F(CodexExecTest, RunsInAPrivateScratchWithThePromptOnStandardInput) {
    write_file(member_auth(), R"({"tokens":{"a":1}})");
    ::chmod(member_auth().c_str(), 0640);
    // Differs from PATH only in case and matches no whitelist entry, so it must not reach the
    // child.
    ScopedEnv path_like("Path", "/evil");
    ScopedEnv lang("LANG", "C.UTF-8");
    FakeCodex codex("printf ' {\"title\":\"t\"}\\n' > \"$reply\"");
    // The leading space and the final newline must survive: the reply is returned byte for byte,
    // without trimming.
    EXPECT_EQ(run(codex), " {\"title\":\"t\"}\n");

    EXPECT_EQ(read_file(codex.log() / "stdin"), "the prompt");
    EXPECT_EQ(read_file(codex.log() / "schema"), "{\"type\":\"object\"}");
    // The member's file is 0640 here, so 600 shows that the copy gets its own private mode instead
    // of inheriting one.
    EXPECT_EQ(read_file(codex.log() / "auth_mode"), "600\n");
    const std::string args = read_file(codex.log() / "args");
    // 7 leading arguments, 4 settings and 24 features at two arguments each (8 + 48), and 8
    // closing ones make 71. Adding or removing a switched-off feature moves this by 2.
    EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 71);
    EXPECT_TRUE(args.starts_with("exec\n--skip-git-repo-check\n--ephemeral\n"));
    EXPECT_TRUE(args.ends_with("/work\n--\n-\n"));
    EXPECT_NE(args.find("approval_policy=\"never\"\n"), std::string::npos);
    EXPECT_EQ(args.find("the prompt"), std::string::npos);
    const std::string env = read_file(codex.log() / "env");
    EXPECT_NE(env.find("PATH=/opt/node/bin:"), std::string::npos);
    EXPECT_NE(env.find("LANG=C.UTF-8"), std::string::npos);
    EXPECT_EQ(env.find("Path="), std::string::npos);
    EXPECT_EQ(env.find("XDG_RUNTIME_DIR="), std::string::npos);
    // HOME must lie inside the scratch folder, so the child does not see the member's real home.
    EXPECT_NE(env.find("HOME=" + runtime_.path().string() + "/kivo-codex-"), std::string::npos);
    EXPECT_TRUE(read_file(codex.log() / "cwd").starts_with(runtime_.path().string()));
    EXPECT_FALSE(scratch_left());
    EXPECT_EQ(file_mode(member_auth()), 0640u);  // untouched
}

TEST_F(CodexExecTest, RefreshedSignInIsCarriedBackOnlyWhenSafe) {
    struct Case {
        const char* what;
        std::string body;
        std::string member_after;
        bool reply;
    };
    const std::string before = R"({"tokens":{"v":1}})";
    // Each body edits the scratch auth.json and the member's file shows the verdict. The first
    // case exits with 1 and is still carried back, while the second returns a reply although its
    // sign-in is refused, so the two results are independent. In the link case the target holds
    // valid tokens, so only the file type can rule it out.
    const Case cases[] = {
        {"refreshed, even on a failed run",
         "printf '{\"tokens\":{\"v\":2}}' > \"$CODEX_HOME/auth.json\"; exit 1",
         R"({"tokens":{"v":2}})", false},
        {"refreshed copy without tokens",
         "printf '{\"other\":1}' > \"$CODEX_HOME/auth.json\"; echo '{}' > \"$reply\"", before,
         true},
        {"refreshed copy not JSON", "printf 'junk' > \"$CODEX_HOME/auth.json\"", before, false},
        {"member's file changed meanwhile",
         "printf '{\"tokens\":{\"v\":3}}' > \"$CODEX_HOME/auth.json\"; printf 'mine' > '" +
             member_auth().string() + "'",
         "mine", false},
        {"refreshed copy is a link",
         "rm \"$CODEX_HOME/auth.json\"; printf '{\"tokens\":{\"v\":9}}' > \"$CODEX_HOME/x\"; "
         "ln -s x \"$CODEX_HOME/auth.json\"",
         before, false},
    };
    for (const Case& c : cases) {
        write_file(member_auth(), before);
        ::chmod(member_auth().c_str(), 0600);
        FakeCodex codex(c.body);
        const auto reply = run(codex);
        EXPECT_EQ(reply.has_value(), c.reply) << c.what;
        EXPECT_EQ(read_file(member_auth()), c.member_after) << c.what;
        EXPECT_EQ(file_mode(member_auth()), 0600u) << c.what;
        EXPECT_FALSE(fs::exists(member_.path() / "auth.json.tmp")) << c.what;
        EXPECT_FALSE(scratch_left()) << c.what;
    }
}

TEST_F(CodexExecTest, NoReplyNoSignInAndMemberModeKept) {
    FakeCodex silent("exit 0");
    EXPECT_EQ(run(silent), std::nullopt);  // no auth.json at all: the run still happens
    EXPECT_EQ(read_file(silent.log() / "stdin"), "the prompt");

    // Mode 0640 differs from the 0600 that the temporary file is created with, so the last check
    // proves that the member's mode was put on the replacement.
    write_file(member_auth(), R"({"tokens":{"v":1}})");
    ::chmod(member_auth().c_str(), 0640);
    FakeCodex refresh(
        "printf '{\"tokens\":{\"v\":2}}' > \"$CODEX_HOME/auth.json\"; "
        "printf '\\377' > \"$reply\"");
    // The script's octal 377 is the byte 0xFF, which no valid UTF-8 contains. The sign-in
    // refreshed by the same run is still kept.
    EXPECT_EQ(run(refresh), std::nullopt);  // a reply that is not UTF-8
    EXPECT_EQ(read_file(member_auth()), R"({"tokens":{"v":2}})");
    EXPECT_EQ(file_mode(member_auth()), 0640u);
}

// Sets the time of a link itself, not of its target, because the sweep reads link times with lstat
// as well.
void set_mtime(const fs::path& path, std::int64_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(SweepCodexScratch, OnlyOldFoldersOfOursAndNoLinks) {
    TempDir temp, elsewhere;
    const std::int64_t now = 1'700'000'000;
    const fs::path old_dir = temp.path() / "kivo-codex-1-2-3";
    const fs::path hour_dir = temp.path() / "kivo-codex-1-2-4";
    const fs::path future_dir = temp.path() / "kivo-codex-1-2-5";
    const fs::path other = temp.path() / "other-dir";
    for (const fs::path& dir : {old_dir, hour_dir, future_dir, other})
        fs::create_directories(dir / "work");
    write_file(elsewhere.path() / "keep", "x");
    // A link inside a folder that does get removed: the removal must delete the link and leave its
    // target's contents alone.
    fs::create_directory_symlink(elsewhere.path(), old_dir / "work" / "link");
    fs::create_directory_symlink(elsewhere.path(), temp.path() / "kivo-codex-link");
    write_file(temp.path() / "kivo-codex-file", "x");
    // The times are set last, since creating entries in a folder renews its modification time. An
    // age of 3601 seconds is removed and 3600 is kept; the future folder has a negative age and is
    // kept too.
    set_mtime(old_dir, now - 3601);
    set_mtime(hour_dir, now - 3600);
    set_mtime(future_dir, now + 100000);
    set_mtime(other, now - 100000);
    set_mtime(temp.path() / "kivo-codex-file", now - 100000);
    set_mtime(temp.path() / "kivo-codex-link", now - 100000);

    // Just old_dir counts. The plain file and the link are old enough and have the prefix, so
    // their type alone spares them.
    EXPECT_EQ(sweep_codex_scratch(temp.path().string(), now), 1u);
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_TRUE(fs::exists(hour_dir) && fs::exists(future_dir) && fs::exists(other));
    EXPECT_TRUE(fs::exists(temp.path() / "kivo-codex-file"));
    EXPECT_TRUE(fs::is_symlink(temp.path() / "kivo-codex-link"));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "keep"));
}

TEST(CodexScratchParent, PrivateRuntimeFolderElseTemporary) {
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    {
        ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
        EXPECT_EQ(codex_scratch_parent(), runtime.path().string());
        ::chmod(runtime.path().c_str(), 0755);
        // 0755 gives group and others read and search rights, and any bit within 0077 makes the
        // folder unacceptable.
        EXPECT_EQ(codex_scratch_parent(), temp_folder());
    }
    ScopedEnv relative("XDG_RUNTIME_DIR", "run/user");
    EXPECT_EQ(codex_scratch_parent(), temp_folder());
    auto scratch = make_codex_scratch(runtime.path().string());
    ASSERT_TRUE(scratch);
    EXPECT_EQ(file_mode(*scratch), 0700u);
}

}  // namespace
}  // namespace kivo::ingestion
