/*
 * Holds the link signer and the key reader to fixed tables of cases. The signer runs with a
 * constant key and time, so its results can be compared with complete links, and the links it must
 * leave alone are compared with themselves. The reader works on real files in a temporary
 * directory, because its answer depends on file type and mode as well as on content.
 */
#include "platform/dev_service_link.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace kivo::platform {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// With the 600 seconds a link lasts, this gives the 1700000600 seen in each signed link below.
constexpr std::int64_t kNow = 1'700'000'000;

// The signatures were made by the stand-in's own signLink (tools/fake-service/run-key.mjs) for the
// same key, time and path, so the two sides agree byte for byte.
TEST(SignDevServiceLink, SignsLinksToTheLocalStandInOnly) {
    struct Case {
        std::string_view origin;
        std::string_view url;
        std::string signed_url;
    };
    // The link has a query already, so the parameter is joined with "&" and the signature covers
    // the query as well.
    const std::string sign_in =
        "https://localhost:8443/desktop/signin?n=a1&cc=b2&ccm=S256&kivo-run=1700000600."
        "ca907101b0b19b4b76e18e9147e43ba13bf05ad95fc21cc11876c5285550c6d1";
    // Two cases with different hosts and ports share this signature, since only the expiry, path
    // and query are signed. The "#today" of one of them is not signed either and ends up behind
    // the parameter.
    const std::string week =
        "?kivo-run=1700000600.bcdd0240fabafd60ea785490b2f393353df671c0f0e980bb1a42ba793e4f0110";
    // An address without a path is signed as "/", and the slash is written into the link too, so
    // the signed text and the requested path agree.
    const std::string root =
        "/?kivo-run=1700000600.61f863d002a81b2f939ca9dcbbd6261931f94b3f2250ea8599efe0117cb5c9aa";
    const Case cases[] = {
        {"https://localhost:8443", "https://localhost:8443/desktop/signin?n=a1&cc=b2&ccm=S256",
         sign_in},
        // A stand-in on a port of a test's choosing is the same stand-in.
        {"https://localhost:8443", "https://localhost:40123/me/week",
         "https://localhost:40123/me/week" + week},
        {"https://localhost:8443", "https://127.0.0.1:8443/me/week#today",
         "https://127.0.0.1:8443/me/week" + week + "#today"},
        {"https://localhost:8443", "https://[::1]:8443", "https://[::1]:8443" + root},
        {"https://localhost:8443", "https://kivo.team/me/week", "https://kivo.team/me/week"},
        {"https://localhost:8443", "https://localhost.kivo.team/me/week",
         "https://localhost.kivo.team/me/week"},
        {"https://localhost:8443", "http://localhost:8443/me/week", "http://localhost:8443/me/week"},
        // A build pointed at the real service signs nothing, whatever the environment names.
        {"https://kivo.team", "https://localhost:8443/me/week", "https://localhost:8443/me/week"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sign_dev_service_link(c.origin, c.url, kKey, kNow), c.signed_url) << c.url;
    // Both addresses are on loopback here, so it is the empty key alone that leaves the link
    // unsigned.
    EXPECT_EQ(sign_dev_service_link("https://localhost:8443", "https://localhost:8443/me/week", "",
                                    kNow),
              "https://localhost:8443/me/week");
}

TEST(ReadDevServiceKey, TakesOnlyAPrivatePlainFileOfThisUser) {
    base::testing::TempDir dir;
    auto file = dir.path() / "run-key";
    // The line feed must be gone from the key that is read back, as the first case expects the
    // bare kKey.
    base::testing::write_file(file, std::string(kKey) + "\n");
    auto target = dir.path() / "elsewhere";
    // The target has a good key and mode 0600, so the case that goes through the link can fail
    // only because it is a link.
    base::testing::write_file(target, std::string(kKey));
    ::chmod(target.c_str(), 0600);
    std::filesystem::create_symlink(target, dir.path() / "link");
    base::testing::write_file(dir.path() / "short", "abc");
    ::chmod((dir.path() / "short").c_str(), 0600);

    struct Case {
        std::filesystem::path path;
        // Zero means the mode is left alone, which suits the paths that were prepared above, are
        // missing or are a directory.
        unsigned mode;
        std::optional<std::string> key;
    };
    // The first three cases use the same file and differ only in mode, which shows that the mode
    // decides.
    const Case cases[] = {
        {file, 0600, std::string(kKey)},
        {file, 0640, std::nullopt},
        {file, 0604, std::nullopt},
        {dir.path() / "link", 0, std::nullopt},
        {dir.path() / "short", 0, std::nullopt},
        {dir.path() / "missing", 0, std::nullopt},
        {dir.path(), 0, std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.mode)
            ::chmod(c.path.c_str(), c.mode);
        auto key = read_dev_service_key(c.path);
        ASSERT_EQ(key.has_value(), c.key.has_value()) << c.path << " " << std::oct << c.mode;
        // A refusal must name the path, so that the message tells which file to look at.
        if (key)
            EXPECT_EQ(*key, *c.key);
        else
            EXPECT_NE(key.error().find(c.path.string()), std::string::npos) << key.error();
    }
}

}  // namespace
}  // namespace kivo::platform
