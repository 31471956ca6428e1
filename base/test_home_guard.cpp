// Linked into every test program: fails all its tests when it runs with the caller's own HOME, or
// an XDG folder inside it, instead of writing there. CTest runs each test with folders of its own
// (tools/test-env/home, which names the caller's HOME in KIVO_TEST_CALLER_HOME); a test program
// started some other way would otherwise write its logs, stores and keyrings into the member's.

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

std::filesystem::path caller_home() {
    if (const char* named = std::getenv("KIVO_TEST_CALLER_HOME"); named && *named)
        return named;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return {};
}

// Whether `path` is `folder` or lies inside it, links and dot-dots resolved.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code ec;
    auto inner = std::filesystem::weakly_canonical(path, ec).lexically_normal();
    auto outer = std::filesystem::weakly_canonical(folder, ec).lexically_normal();
    if (inner == outer)
        return true;
    // A caller whose HOME is the root folder cannot be told apart from anywhere else.
    if (outer == outer.root_path())
        return false;
    auto rest = inner.lexically_relative(outer);
    return !rest.empty() && *rest.begin() != "..";
}

class CallerHomeGuard final : public ::testing::Environment {
  public:
    void SetUp() override {
        auto home = caller_home();
        const char* set_home = std::getenv("HOME");
        if (!set_home || !*set_home)
            FAIL() << "HOME is not set: run the tests through ctest, which gives each a temporary one";
        if (home.empty())
            return;
        constexpr std::array kFolders = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                         "XDG_STATE_HOME", "XDG_CACHE_HOME"};
        for (const char* name : kFolders) {
            const char* value = std::getenv(name);
            if (value && *value && lies_in(value, home))
                FAIL() << name << " is " << value << ", in the caller's own HOME " << home.string()
                       << ": run the tests through ctest, which gives each a temporary HOME "
                          "(tools/test-env/home)";
        }
    }
};

[[maybe_unused]] const ::testing::Environment* const kCallerHomeGuard =
    ::testing::AddGlobalTestEnvironment(new CallerHomeGuard);

}  // namespace
