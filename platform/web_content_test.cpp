/*
 * Checks content types, asset loading, capability grants and the loopback rule for development
 * certificates. The asset tests compress a short text with brotli_compress, put the stream in a
 * one-entry table and read it back through load_asset, so no generated assets are needed.
 * loopback_https_host is exercised only through dev_trusted_certificate.
 */
#include "platform/web_content.h"

#include <gtest/gtest.h>

#include "platform/fake/brotli_asset.h"

namespace kivo::platform {
namespace {

TEST(ContentType, FollowsTheExtension) {
    struct Case {
        std::string_view key;
        std::string_view type;
    };
    // The release notes key shows that the last dot decides: "1.46.0.md" is markdown. The final
    // three keys reach the default by different routes: no dot, a dot only in a directory name,
    // and an extension outside the table.
    for (const Case& c :
         {Case{"/index.html", "text/html; charset=utf-8"},
          Case{"/app.js", "text/javascript; charset=utf-8"},
          Case{"/styles/home.css", "text/css; charset=utf-8"},
          Case{"/fonts/geist.woff2", "font/woff2"}, Case{"/dweln-mark.svg", "image/svg+xml"},
          Case{"/release-notes/1.46.0.md", "text/markdown; charset=utf-8"},
          Case{"/data.json", "application/json"}, Case{"/LICENSE", "application/octet-stream"},
          Case{"/a.b/LICENSE", "application/octet-stream"},
          Case{"/x.exe", "application/octet-stream"}})
        EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

TEST(LoadAsset, ServesTheDecompressedContentByExactKey) {
    std::string page = "<!doctype html><title>Kivo</title>";
    std::string stream = brotli_compress(page);
    // The entry only views the stream's bytes, so the string must outlive the table.
    EmbeddedAsset table[] = {{"/index.html", stream, page.size()}};

    for (std::string_view key : {"/index.html", "index.html"}) {
        auto asset = load_asset(table, key);
        ASSERT_TRUE(asset && *asset) << key;
        EXPECT_EQ((*asset)->content, page);
        EXPECT_EQ((*asset)->content_type, "text/html; charset=utf-8");
    }
    // Near misses in case, length and trailing slash, plus the empty key, which is looked up as
    // "/".
    for (std::string_view key : {"/Index.html", "/index.htm", "/index.html/", ""}) {
        auto missing = load_asset(table, key);
        // An absent key is a successful result holding an empty optional, so the outer and inner
        // values are checked separately.
        ASSERT_TRUE(missing) << key;
        EXPECT_FALSE(*missing) << key;
    }
}

TEST(LoadAsset, ReportsADamagedStream) {
    std::string page = "body { color: red }";
    std::string stream = brotli_compress(page);
    // Half a stream ends before the decoder is finished, while the entry still records the full
    // page size.
    stream.resize(stream.size() / 2);
    EmbeddedAsset table[] = {{"/styles.css", stream, page.size()}};
    auto asset = load_asset(table, "/styles.css");
    ASSERT_FALSE(asset);
    EXPECT_EQ(asset.error(), "the embedded asset /styles.css is damaged");
}

TEST(Capability, GrantsOnlyListedPermissionsToListedWindows) {
    Capability capability{{"main", "recorder"}, {"plugin:event|listen", "plugin:app|version"}};
    EXPECT_TRUE(capability.grants("main", "plugin:event|listen"));
    EXPECT_TRUE(capability.grants("recorder", "plugin:app|version"));
    // Each refusal breaks one condition only: here the window is unlisted, and below the
    // permission is.
    EXPECT_FALSE(capability.grants("call-banner", "plugin:event|listen"));
    EXPECT_FALSE(capability.grants("main", "plugin:opener|open_path"));
}

TEST(DevTrustedCertificate, OnlyForAnHttpsServiceOnALoopbackHost) {
    struct Case {
        std::string_view origin;
        std::optional<std::string> host;  // nullopt: no certificate is trusted
    };
    // The refused hosts include names that merely begin like a loopback one.
    // "127.0.0.1.example.com" passes four numeric parts and then fails on "example".
    const Case cases[] = {
        {"https://localhost:8443", "localhost"},
        {"https://LOCALHOST", "localhost"},
        {"https://127.0.0.1:8443", "127.0.0.1"},
        {"https://127.1.2.3/", "127.1.2.3"},
        {"https://[::1]:8443", "::1"},
        {"https://kivo.team", std::nullopt},
        {"https://localhost.kivo.team", std::nullopt},
        {"https://127.0.0.1.example.com", std::nullopt},
        {"https://127.0.0.1.", std::nullopt},
        {"https://128.0.0.1", std::nullopt},
        {"https://localhost@kivo.team", std::nullopt},
        {"http://localhost:8443", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The path is only copied into the result, so no such file has to exist.
        auto trusted = dev_trusted_certificate(c.origin, "/tmp/dev/localhost.pem");
        // Once both sides agree, a returned certificate implies an expected host, which makes
        // reading *c.host below valid.
        ASSERT_EQ(trusted.has_value(), c.host.has_value()) << c.origin;
        if (trusted) {
            EXPECT_EQ(trusted->host, *c.host) << c.origin;
            EXPECT_EQ(trusted->file, "/tmp/dev/localhost.pem");
        }
    }
    // The origin is an accepted one, so only the missing file can cause the refusal.
    EXPECT_FALSE(dev_trusted_certificate("https://localhost:8443", nullptr));
    EXPECT_FALSE(dev_trusted_certificate("https://localhost:8443", ""));
}

}  // namespace
}  // namespace kivo::platform
