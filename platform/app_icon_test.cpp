/*
 * Checks the icon's path against made-up environments and its installation in a temporary folder.
 * The install test is one sequence on a single path: a first write, the same image again, then a
 * different one, and last a target that cannot be replaced.
 */
#include "platform/app_icon.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Tells a file left in place from one replaced by a rename, which equal bytes alone could not
// show.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

TEST(AppIcon, LivesInTheIconThemeFolderOfTheDataFolder) {
    // Answers for one variable only, so the result cannot depend on the real environment.
    EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME")
            return "/data";
        return std::nullopt;
    };
    EXPECT_EQ(app_icon_path(env),
              fs::path("/data/team.kivo.desktop/icons/hicolor/256x256/apps/team.kivo.desktop.png"));
    // With no variable set there is no data folder, and so no path.
    EXPECT_EQ(app_icon_path([](std::string_view) { return std::nullopt; }), std::nullopt);
}

TEST(AppIcon, IsWrittenOnceAndReplacedWhenTheImageChanges) {
    auto root = make_private_temp_folder(process_environment(), "kivo-icon-test-");
    ASSERT_TRUE(root) << root.error();
    fs::path path = *root / "icons/hicolor/256x256/apps/team.kivo.desktop.png";

    auto first = install_app_icon(path, std::string_view("\x89PNG one", 8));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(read_file(path), std::string("\x89PNG one", 8));
    ino_t written = inode_of(path);

    ASSERT_TRUE(install_app_icon(path, std::string_view("\x89PNG one", 8)));
    EXPECT_EQ(inode_of(path), written) << "the same image is not written again";

    ASSERT_TRUE(install_app_icon(path, "\x89PNG two"));
    EXPECT_EQ(read_file(path), "\x89PNG two");
    // The single entry is the image itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file is left behind";

    // A folder where the file should be: the reason comes back, nothing is lost.
    fs::path blocked = *root / "blocked.png";
    // The folder has to hold something: a file cannot be renamed over a directory, and `inside`
    // shows that its contents survive the attempt.
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(install_app_icon(blocked, "x"));
    EXPECT_TRUE(fs::exists(blocked / "inside"));
    fs::remove_all(*root);
}

}  // namespace
}  // namespace kivo::platform
