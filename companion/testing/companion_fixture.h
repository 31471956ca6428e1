#pragma once
// Test helpers for the companion: a repository probe that answers from fields, and a signed-in
// account with its switch files and salt in a temporary data folder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "companion/context.h"
#include "companion/repo_probe.h"
#include "desktop/stories/story_keys.h"
#include "desktop/stories/story_switches.h"
#include "base/test_support.h"

namespace kivo::companion::testing {

class FakeRepoProbe final : public RepoProbe {
public:
    std::optional<std::string> branch = "feature/faster-import";
    std::optional<std::string> origin = "git@github.com:Owner/Repo.git";
    PullRequestLookup pull_request = PullRequestInfo{"OPEN", "https://github.com/owner/repo/pull/12", 12};
    int gh_calls = 0;

    std::optional<std::string> git_current_branch(const base::Path&) override { return branch; }
    std::optional<std::string> git_origin_url(const base::Path&) override { return origin; }
    PullRequestLookup gh_pr_for_branch(const base::Path&, std::string_view) override {
        ++gh_calls;
        return pull_request;
    }
};

inline const base::OwnerIds kAccount{"01HZX3K4M5N6P7Q8R9S0T1V2W3", "01HZX3K4M5N6P7Q8R9S0T1V2W4"};
// The tests' fixed "now", in Unix seconds.
inline constexpr std::int64_t kNow = 1'772'701'447;

inline stories::Salt test_salt() {
    stories::Salt salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0xA0 + i);
    return salt;
}

// A data folder with Story sources and the hook switched on for kAccount, and the account's salt.
class SignedInAccount {
public:
    SignedInAccount() {
        stories::enable_story_sources(data(), kAccount);
        stories::write_hook_flag(data(), kAccount);
        base::testing::write_file(notes() / "salt",
                                     std::string(reinterpret_cast<const char*>(test_salt().data()), 32));
    }
    const base::Path& root() const { return dir_.path(); }
    base::Path home() const { return dir_.path() / "home"; }
    base::Path data() const { return home() / ".local" / "share" / "team.kivo.desktop"; }
    base::Path notes() const { return base::work_notes_dir(kAccount, data()); }
    base::Path queue() const { return base::story_seeds_dir(kAccount, data()); }

private:
    base::testing::TempDir dir_;
};

}  // namespace kivo::companion::testing

namespace kivo::companion::testing {

// Keeps the log lines a test caused.
class RecordingLog final : public LogSink {
public:
    void log_line(std::string_view message) override { lines.emplace_back(message); }
    std::vector<std::string> lines;
};

}  // namespace kivo::companion::testing
