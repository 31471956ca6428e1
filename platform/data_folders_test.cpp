/*
 * Exercises the folder functions with made-up environments and real files. env_of turns a map into
 * the lookup these functions take, so tests that only compute paths can use names such as /home/m
 * that need not exist. Tests that touch the disk run on the TempFolder fixture, which gives each a
 * fresh folder in root_ and removes it afterwards; where they need an environment, they point its
 * variables into that folder. The fixture itself relies on make_private_temp_folder, so a failure
 * there fails all of its tests.
 */
#include "platform/data_folders.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

// The map moves into the lambda, so the lookup owns its values and outlives the caller's map.
// std::less<> lets find take a string_view without building a string.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
}

class TempFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // Uses the real environment, so root_ lies under $TMPDIR when that is absolute, else under
        // /tmp.
        auto made = make_private_temp_folder(process_environment(), "kivo-platform-test-");
        ASSERT_TRUE(made) << made.error();
        root_ = *made;
    }
    // remove_all removes links without following them, so links the tests make, even one back to
    // root_, do not lead it elsewhere.
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

// Each case gives an environment and the expected data folder and log file. Relative and empty
// values must act like unset ones, and without an absolute HOME or XDG variable both results are
// nullopt.
TEST(DataFolders, FollowTheXdgVariables) {
    struct Case {
        std::map<std::string, std::string, std::less<>> env;
        std::optional<fs::path> data;
        std::optional<fs::path> log;
    };
    for (const Case& c : {
             Case{{{"HOME", "/home/m"}},
                  "/home/m/.local/share/team.kivo.desktop",
                  "/home/m/.local/state/team.kivo.desktop/capture.log"},
             Case{{{"HOME", "/home/m"}, {"XDG_DATA_HOME", "/data"}},
                  "/data/team.kivo.desktop",
                  "/home/m/.local/state/team.kivo.desktop/capture.log"},
             Case{{{"HOME", "/home/m"}, {"XDG_DATA_HOME", "relative/data"}},
                  "/home/m/.local/share/team.kivo.desktop",
                  "/home/m/.local/state/team.kivo.desktop/capture.log"},
             Case{{{"HOME", "/home/m"}, {"XDG_DATA_HOME", ""}},
                  "/home/m/.local/share/team.kivo.desktop",
                  "/home/m/.local/state/team.kivo.desktop/capture.log"},
             Case{{{"HOME", "/home/m"}, {"XDG_STATE_HOME", "/state"}},
                  "/home/m/.local/share/team.kivo.desktop",
                  "/state/team.kivo.desktop/capture.log"},
             Case{{{"HOME", "home"}}, std::nullopt, std::nullopt},
             Case{{}, std::nullopt, std::nullopt},
         }) {
        auto env = env_of(c.env);
        EXPECT_EQ(roaming_app_data_dir(env), c.data);
        EXPECT_EQ(local_app_data_dir(env), c.data);
        EXPECT_EQ(capture_log_path(env), c.log);
    }
}

// Data and cache resolve separately: XDG_DATA_HOME moves the first to /data while the second stays
// under HOME until XDG_CACHE_HOME is set.
TEST(DataFolders, WebViewDataSitsInTheDataFolderAndItsCacheInTheCacheHome) {
    auto env = env_of({{"HOME", "/home/m"}, {"XDG_DATA_HOME", "/data"}});
    EXPECT_EQ(web_view_data_dir(env), fs::path("/data/team.kivo.desktop/webview"));
    EXPECT_EQ(web_view_cache_dir(env), fs::path("/home/m/.cache/team.kivo.desktop"));
    EXPECT_EQ(web_view_cache_dir(env_of({{"HOME", "/home/m"}, {"XDG_CACHE_HOME", "/c"}})),
              fs::path("/c/team.kivo.desktop"));
}

// Covers both ways of moving: kivo-desktop has no counterpart yet and is renamed whole, while the
// log folder already exists and is merged entry by entry.
TEST_F(TempFolder, EarlierFoldersMoveInWithoutOverwritingAnything) {
    auto env = env_of({{"HOME", (root_ / "home").string()}});
    fs::path share = root_ / "home/.local/share";
    fs::path state = root_ / "home/.local/state/team.kivo.desktop";
    auto write = [](const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next step.
        std::ofstream(path) << text;
    };
    auto read = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    write(share / "kivo-desktop/localstorage/app.sqlite", "storage");
    write(share / "Kivo/Logs/capture.log", "old log");
    write(share / "Kivo/Logs/updater.log", "old updater");
    write(state / "updater.log", "new updater");  // already written by this build: kept
    write(share / "Kivo/notes.txt", "not ours to move");

    EXPECT_TRUE(move_earlier_folders(env).empty());
    EXPECT_EQ(read(share / "team.kivo.desktop/webview/localstorage/app.sqlite"), "storage");
    EXPECT_FALSE(fs::exists(share / "kivo-desktop"));
    EXPECT_EQ(read(state / "capture.log"), "old log");
    EXPECT_EQ(read(state / "updater.log"), "new updater");
    // A name taken on both sides leaves the old file where it was. That keeps Kivo/Logs from being
    // empty, so it is not removed.
    EXPECT_EQ(read(share / "Kivo/Logs/updater.log"), "old updater");
    EXPECT_TRUE(fs::exists(share / "Kivo/notes.txt"));

    // A second start finds nothing more to do.
    EXPECT_TRUE(move_earlier_folders(env).empty());
    // The second run walks Kivo/Logs again because updater.log stayed there, but a name conflict
    // is not reported as a problem.
    EXPECT_EQ(read(state / "capture.log"), "old log");
}

// Whatever an earlier build or a loose umask left: the three folders end 0700, every folder in them
// 0700 and every file 0600; a link inside is not followed, and what it points at keeps its mode.
TEST_F(TempFolder, TheProgramsFoldersAreMadePrivateToTheMember) {
    auto env = env_of({{"HOME", (root_ / "home").string()}});
    auto data = *roaming_app_data_dir(env);
    // lstat keeps a link from being followed, and the mask drops the file type bits so that only
    // the mode is compared.
    auto mode = [](const fs::path& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    };
    // The umask belongs to the whole process, so it is fixed for known starting modes and then put
    // back. With 022, new folders get 0755 and new files 0644, which the assertions below confirm.
    auto old_mask = ::umask(022);
    fs::create_directories(data / "webview" / "storage");
    std::ofstream(data / "capture-store.sqlite") << "x";
    std::ofstream(data / "webview" / "storage" / "local.db") << "x";
    std::ofstream(root_ / "elsewhere") << "x";
    fs::create_symlink(root_ / "elsewhere", data / "link");
    ::umask(old_mask);
    ASSERT_EQ(mode(data), 0755u);
    ASSERT_EQ(mode(data / "capture-store.sqlite"), 0644u);

    EXPECT_TRUE(make_folders_private(env).empty());
    // The log and cache folders did not exist before the call, so this also checks that they are
    // created.
    for (const auto& folder :
         {data, data / "webview", data / "webview" / "storage", *log_dir(env), *web_view_cache_dir(env)})
        EXPECT_EQ(mode(folder), 0700u) << folder;
    EXPECT_EQ(mode(data / "capture-store.sqlite"), 0600u);
    EXPECT_EQ(mode(data / "webview" / "storage" / "local.db"), 0600u);
    // chmod follows links, so this file would have become 0600 had the link inside the data folder
    // been treated as a file.
    EXPECT_EQ(mode(root_ / "elsewhere"), 0644u);
}

TEST(DataFolders, TempFolderNeedsAnAbsoluteTmpdir) {
    EXPECT_EQ(temp_dir(env_of({{"TMPDIR", "/var/tmp"}})), "/var/tmp");
    EXPECT_EQ(temp_dir(env_of({{"TMPDIR", "tmp"}})), "/tmp");
    EXPECT_EQ(temp_dir(env_of({})), "/tmp");
}

TEST_F(TempFolder, DownloadsComeFromTheVariableThenUserDirsThenHome) {
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "user-dirs.dirs")
        << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
    auto home = root_.string();
    // The variable wins without a look at the disk; /dl need not exist.
    EXPECT_EQ(downloads_dir(env_of({{"HOME", home}, {"XDG_DOWNLOAD_DIR", "/dl"}})), "/dl");
    EXPECT_EQ(
        downloads_dir(env_of({{"HOME", home}, {"XDG_CONFIG_HOME", (root_ / "config").string()}})),
        root_ / "Telechargements");
    // Without XDG_CONFIG_HOME the file is looked for in root_/.config, which does not exist, so
    // the last fallback applies.
    EXPECT_EQ(downloads_dir(env_of({{"HOME", home}})), root_ / "Downloads");
    EXPECT_EQ(downloads_dir(env_of({})), std::nullopt);
}

TEST_F(TempFolder, PrivateFolderIsMadeOnlyForThisUser) {
    auto env = env_of({{"XDG_RUNTIME_DIR", root_.string()}});
    auto folder = private_folder(env, "kivo-capture-spool");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, root_ / "kivo-capture-spool");
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // On this second call mkdir reports EEXIST, and the folder passes because it is still 0700 and
    // ours.
    EXPECT_TRUE(private_folder(env, "kivo-capture-spool"))
        << "an existing private folder is reused";

    fs::create_directory(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "linked");
    EXPECT_FALSE(private_folder(env, "linked")) << "a link is refused";
    fs::create_directory(root_ / "open");
    // Sets exactly 0744 whatever the umask; 0744 & 077 is 044, so the read bits alone are enough
    // for a refusal.
    fs::permissions(root_ / "open",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(private_folder(env, "open")) << "a folder others may read is refused";
    // The slash fails the name test before anything is created.
    EXPECT_FALSE(private_folder(env, "../escape"));

    // Without XDG_RUNTIME_DIR the folder goes into TMPDIR with the uid appended.
    auto fallback = private_folder(env_of({{"TMPDIR", root_.string()}}), "spool");
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(*fallback, root_ / ("spool-" + std::to_string(::getuid())));
}

TEST_F(TempFolder, DeletingFilesNeverFollowsLinks) {
    auto folder = root_ / "spool";
    fs::create_directory(folder);
    std::ofstream(folder / "a.spool") << "x";
    std::ofstream(root_ / "precious") << "keep me";
    fs::create_symlink(root_ / "precious", folder / "link-to-precious");
    fs::create_directory(folder / "sub");
    std::ofstream(folder / "sub" / "inner") << "x";
    fs::create_directory_symlink(root_, folder / "link-to-root");

    auto deleted = delete_files_in_folder(folder);
    ASSERT_TRUE(deleted) << deleted.error();
    // The three are a.spool and the two links, one of them to a folder; sub is refused by unlinkat
    // and not counted.
    EXPECT_EQ(*deleted, 3u);
    EXPECT_TRUE(fs::exists(root_ / "precious"));
    EXPECT_TRUE(fs::exists(folder / "sub" / "inner")) << "sub-folders stay";
    EXPECT_FALSE(fs::exists(folder / "a.spool"));
    EXPECT_FALSE(fs::is_symlink(folder / "link-to-precious"));

    fs::create_directory_symlink(folder, root_ / "spool-link");
    EXPECT_FALSE(delete_files_in_folder(root_ / "spool-link"))
        << "the folder itself may not be a link";
    EXPECT_FALSE(delete_files_in_folder(root_ / "missing"));
}

}  // namespace
}  // namespace kivo::platform
