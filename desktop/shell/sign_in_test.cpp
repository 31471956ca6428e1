#include "desktop/shell/sign_in.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_support.h"
#include "platform/fake/memory_credential_store.h"

namespace kivo::shell {
namespace {

// Replies and events compare in their key order.
using json = nlohmann::ordered_json;

TEST(SignInLink, ReadsCodeAndStateFromKivoLinksOnly) {
    struct Case {
        std::string link;
        std::optional<PendingAuthResult> expected;
    };
    const Case cases[] = {
        {"kivo-desktop://auth?code=abc&state=xyz", PendingAuthResult{"abc", "xyz"}},
        {"KIVO-DESKTOP://auth?code=abc&state=xyz", PendingAuthResult{"abc", "xyz"}},
        {"kivo-desktop://anything/else?state=s&code=c", PendingAuthResult{"c", "s"}},
        {"kivo-desktop://auth?code=abc", PendingAuthResult{"abc", ""}},
        {"kivo-desktop://auth?code=a&code=b&state=s", PendingAuthResult{"b", "s"}},
        {"kivo-desktop://auth?code=a+b%2Fc&state=%E2%9C%93",
         PendingAuthResult{"a b/c", "\xe2\x9c\x93"}},
        {"kivo-desktop://auth?c%6Fde=x", PendingAuthResult{"x", ""}},
        {"kivo-desktop://auth?code=%zz", PendingAuthResult{"%zz", ""}},
        {"kivo-desktop://auth?code=%FF", PendingAuthResult{"\xef\xbf\xbd", ""}},
        {"kivo-desktop://auth?code=abc#state=frag", PendingAuthResult{"abc", ""}},
        {"kivo-desktop://auth?code=&state=s", std::nullopt},
        {"kivo-desktop://auth?state=s", std::nullopt},
        {"kivo-desktop://auth", std::nullopt},
        {"https://kivo.team/auth?code=abc&state=xyz", std::nullopt},
        {"kivo-desktopx://auth?code=abc", std::nullopt},
        {"not a link", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_sign_in_link(c.link), c.expected) << c.link;
}

TEST(SignInLink, TheNewestLinkWaitsAndEveryLinkIsAnnounced) {
    PendingAuth pending;
    std::vector<json> events;
    handle_auth_links({"kivo-desktop://auth?code=one&state=1", "https://x/?code=skip",
                       "kivo-desktop://auth?code=two&state=2"},
                      pending, [&](std::string_view name, const json& payload) {
                          EXPECT_EQ(name, "auth-token");
                          events.push_back(payload);
                      });
    EXPECT_EQ(events, (std::vector<json>{{{"code", "one"}, {"state", "1"}},
                                         {{"code", "two"}, {"state", "2"}}}));
    EXPECT_EQ(pending.take(), (PendingAuthResult{"two", "2"}));
    EXPECT_EQ(pending.take(), std::nullopt);
}

TEST(SignInLink, LinkEventPayloadMustBeAnArrayOfLinks) {
    EXPECT_EQ(read_link_event(R"(["kivo-desktop://auth?code=a"])"),
              (std::vector<std::string>{"kivo-desktop://auth?code=a"}));
    EXPECT_EQ(read_link_event("[]"), std::vector<std::string>{});
    EXPECT_EQ(read_link_event(R"(["kivo-desktop://auth?code=a", "no scheme"])"), std::nullopt);
    EXPECT_EQ(read_link_event(R"(["kivo-desktop://a", 3])"), std::nullopt);
    EXPECT_EQ(read_link_event(R"("kivo-desktop://a")"), std::nullopt);
    EXPECT_EQ(read_link_event("[oops"), std::nullopt);
}

TEST(TokenStore, SequenceNumbersOrderStoresAndClears) {
    platform::MemoryCredentialStore credentials;
    TokenStore tokens(credentials);
    EXPECT_EQ(tokens.load(), json({{"token", nullptr}, {"seq", 0}}));
    EXPECT_EQ(tokens.clear(0), json(0));
    EXPECT_EQ(tokens.store("t1", 1), json({{"stored", true}, {"stale", false}, {"seq", 1}}));
    EXPECT_EQ(tokens.store("t1-again", 1), json({{"stored", false}, {"stale", true}, {"seq", 1}}));
    EXPECT_EQ(tokens.load(), json({{"token", "t1"}, {"seq", 1}}));
    EXPECT_EQ(tokens.clear(3), json(3));
    EXPECT_FALSE(credentials.contains(kAuthTokenEntry));
    // A store dispatched before the clear but arriving after it writes nothing.
    EXPECT_EQ(tokens.store("late", 2), json({{"stored", false}, {"stale", true}, {"seq", 3}}));
    EXPECT_FALSE(credentials.contains(kAuthTokenEntry));
    EXPECT_EQ(tokens.clear(3), json(3));
}

TEST(TokenStore, CredentialStoreFailuresNeverReachTheFrontEnd) {
    platform::MemoryCredentialStore credentials;
    TokenStore tokens(credentials);
    credentials.fail_writes(true);
    // The number is taken even though the write failed.
    EXPECT_EQ(tokens.store("t", 5), json({{"stored", false}, {"stale", false}, {"seq", 5}}));
    EXPECT_EQ(tokens.clear(6), json(6));
    credentials.fail_writes(false);
    ASSERT_TRUE(credentials.write(kAuthTokenEntry, "   ").has_value());
    EXPECT_EQ(tokens.load(), json({{"token", nullptr}, {"seq", 6}}));
    ASSERT_TRUE(credentials.write(kAuthTokenEntry, " tok ").has_value());
    EXPECT_EQ(tokens.load(), json({{"token", " tok "}, {"seq", 6}}));
    credentials.fail_reads(true);
    EXPECT_EQ(tokens.load(), json({{"token", nullptr}, {"seq", 6}}));
}

// When the credential store refuses the token, it is kept in a private file, so the member is
// still signed in at the next start (a new TokenStore, its sequence back at 0). The file goes once
// the credential store takes the token, and with every sign-out.
TEST(TokenStore, ATokenTheCredentialStoreRefusesIsKeptInAPrivateFileForTheNextStart) {
    namespace fs = std::filesystem;
    base::testing::TempDir dir;
    const fs::path file = dir.path() / "data" / "kivo.token";
    const auto file_text = [&] { return base::read_small_file(file, 4096); };
    platform::MemoryCredentialStore credentials;
    credentials.fail_writes(true);
    {
        TokenStore first(credentials, file);
        EXPECT_EQ(first.store("t1", 1), json({{"stored", false}, {"stale", false}, {"seq", 1}}));
        EXPECT_EQ(file_text(), "t1");
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    {
        TokenStore next_start(credentials, file);
        EXPECT_EQ(next_start.load(), json({{"token", "t1"}, {"seq", 0}}));
        EXPECT_EQ(file_text(), "t1");  // the credential store still refuses it
    }
    credentials.fail_writes(false);
    {
        // The credential store answers again: the token moves into it and the file goes.
        TokenStore later(credentials, file);
        EXPECT_EQ(later.load(), json({{"token", "t1"}, {"seq", 0}}));
        EXPECT_EQ(credentials.read(kAuthTokenEntry).value(), "t1");
        EXPECT_FALSE(fs::exists(file));
    }
    {
        TokenStore run(credentials, file);
        credentials.fail_writes(true);
        run.store("t2", 1);
        EXPECT_EQ(file_text(), "t2");
        // A store the credential store takes removes the file, so it can never bring t2 back.
        credentials.fail_writes(false);
        EXPECT_EQ(run.store("t3", 2), json({{"stored", true}, {"stale", false}, {"seq", 2}}));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(run.load(), json({{"token", "t3"}, {"seq", 2}}));
        // Signing out removes both.
        credentials.fail_writes(true);
        run.store("t4", 3);
        credentials.fail_writes(false);
        EXPECT_EQ(run.clear(4), json(4));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(credentials.contains(kAuthTokenEntry));
        EXPECT_EQ(run.load(), json({{"token", nullptr}, {"seq", 4}}));
    }
    {
        // When the file cannot be written either, an older token in it does not survive.
        TokenStore run(credentials, file);
        credentials.fail_writes(true);
        run.store("older", 1);
        ASSERT_TRUE(fs::exists(file));
        fs::create_directory(file.string() + ".tmp");  // the temporary sibling cannot be made
        EXPECT_EQ(run.store("newer", 2), json({{"stored", false}, {"stale", false}, {"seq", 2}}));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(TokenStore(credentials, file).load(), json({{"token", nullptr}, {"seq", 0}}));
    }
}

// The README tells the member what happens to a sign-in without a keyring: the paragraph that
// speaks of the bearer token names the file the store above writes, and its mode.
TEST(TokenStore, TheReadmeNamesTheFileATokenIsKeptInWithoutAKeyring) {
    const char* source = std::getenv("KIVO_SOURCE_DIR");
    const auto readme = base::read_small_file(
        std::filesystem::path(source ? source : ".") / "README.md", 1024 * 1024);
    ASSERT_TRUE(readme) << "KIVO_SOURCE_DIR names the source folder";
    const std::size_t at = readme->find("The bearer token");
    ASSERT_NE(at, std::string::npos);
    const std::size_t paragraph_end = readme->find("\n\n", at);
    const std::string paragraph = readme->substr(at, paragraph_end - at);
    EXPECT_NE(paragraph.find("`" + std::string(kTokenFileName) + "`"), std::string::npos)
        << paragraph;
    EXPECT_NE(paragraph.find("0600"), std::string::npos) << paragraph;
    EXPECT_EQ(paragraph.find("never written to a file"), std::string::npos) << paragraph;
}

// The token file's temporary sibling holds a bearer only while it is written; one that an end of
// the program cut short never outlives the next start or a sign-out.
TEST(TokenStore, AStaleTemporaryTokenFileGoesAtStartAndAtSignOut) {
    namespace fs = std::filesystem;
    struct Case {
        const char* when;
        bool after_first_call;  // the file appears after the run's first call
        std::function<void(TokenStore&)> act;
    };
    const Case cases[] = {
        {"the first load of a run", false, [](TokenStore& t) { (void)t.load(); }},
        {"the first store of a run", false, [](TokenStore& t) { (void)t.store("t", 1); }},
        {"a sign-out", true, [](TokenStore& t) { (void)t.clear(5); }},
        {"a sign-out a newer store overtook", true, [](TokenStore& t) { (void)t.clear(1); }},
    };
    for (const Case& c : cases) {
        base::testing::TempDir dir;
        const fs::path file = dir.path() / "kivo.token";
        const fs::path temp = dir.path() / "kivo.token.tmp";
        platform::MemoryCredentialStore credentials;
        TokenStore tokens(credentials, file);
        if (c.after_first_call)
            (void)tokens.store("t", 2);
        base::testing::write_file(temp, "bearer-cut-short");
        c.act(tokens);
        EXPECT_FALSE(fs::exists(temp)) << c.when;
    }
}

TEST(TokenStore, ConcurrentChangesEndAtTheHighestNumber) {
    platform::MemoryCredentialStore credentials;
    TokenStore tokens(credentials);
    std::vector<std::thread> threads;
    for (std::uint64_t seq = 1; seq <= 40; ++seq) {
        threads.emplace_back([&, seq] {
            if (seq % 2 == 0)
                tokens.store("token-" + std::to_string(seq), seq);
            else
                tokens.clear(seq);
        });
    }
    for (auto& t : threads)
        t.join();
    auto loaded = tokens.load();
    EXPECT_EQ(loaded["seq"], 40);
    // Whatever the order of arrival, the highest number applies when it comes and nothing after it.
    EXPECT_EQ(loaded["token"], "token-40");
}

}  // namespace
}  // namespace kivo::shell
