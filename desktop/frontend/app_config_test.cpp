/*
 * Checks what build_app_config and build_deployment return against literal values and against
 * values recomputed here. Each test builds its own configuration and shares no state with the
 * others, so their order doesn't matter. The asset test links three things that must agree: the
 * bytes load_asset returns, the list of script hashes and the policy text. A deliberate change to
 * the identity, window size, policy or permissions therefore needs a matching change in these
 * expectations.
 */
#include "desktop/frontend/app_config.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace kivo::frontend {
namespace {

// Returns the hash in the form used inside a policy, without the surrounding quotes. The 32-byte
// digest encodes to 4 * ((32 + 2) / 3) = 44 characters, and the extra byte holds the NUL that
// EVP_EncodeBlock appends. The call returns 44, without that NUL, so the resize cuts it off; left
// in, it would make every comparison fail.
std::string sha256_source(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string base64(4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                 SHA256_DIGEST_LENGTH);
    base64.resize(static_cast<size_t>(length));
    return "sha256-" + base64;
}

TEST(AppConfig, IdentityAndMainWindow) {
    auto config = build_app_config();
    EXPECT_EQ(config.identity.name, "Kivo");
    EXPECT_EQ(config.identity.version, "1.46.0");
    EXPECT_EQ(config.identity.identifier, "team.kivo.desktop");
    EXPECT_EQ(config.identity.package_name, "kivo-desktop");
    EXPECT_EQ(config.identity.author, "Quennovar");
    // The platform's own word where the Mac edition names the Mac.
    EXPECT_EQ(config.identity.description,
              "Kivo for Linux \u2014 capture meetings and notes, briefed by your context.");
    EXPECT_EQ(config.main_window.label, "main");
    EXPECT_EQ(config.main_window.page, "index.html");
    EXPECT_EQ(config.main_window.title, "Kivo");
    EXPECT_EQ(config.main_window.size.width, 1360);
    EXPECT_EQ(config.main_window.size.height, 860);
    ASSERT_TRUE(config.main_window.min_size);
    EXPECT_EQ(config.main_window.min_size->width, 760);
    EXPECT_EQ(config.main_window.min_size->height, 560);
    EXPECT_TRUE(config.main_window.commands.allows("store_auth_token"));
    EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"kivo-desktop"});
}

// Checks both directions for each list, because a list that allowed everything would pass the
// positive checks alone. The recorder's resize command is also refused to the call banner, which
// shows that the two lists are separate.
TEST(AppConfig, WindowsMadeAtRunTimeMayCallOnlyWhatTheirPagesNeed) {
    auto config = build_app_config();
    EXPECT_TRUE(config.recorder_commands.allows("set_recorder_size"));
    EXPECT_TRUE(config.recorder_commands.allows("focus_main_window"));
    EXPECT_FALSE(config.recorder_commands.allows("load_auth_token"));
    EXPECT_TRUE(config.call_banner_commands.allows("close_call_banner"));
    EXPECT_FALSE(config.call_banner_commands.allows("quit_app"));
    EXPECT_FALSE(config.call_banner_commands.allows("set_recorder_size"));
}

TEST(AppConfig, EveryScriptIsHashedAndEveryPageCarriesIntegrityAttributes) {
    auto config = build_app_config();
    const auto& csp = config.content.content_security_policy;
    size_t scripts = 0;
    for (const auto& entry : config.content.assets) {
        auto asset = platform::load_asset(config.content.assets, entry.key);
        // The result has two layers, and both must hold a value before the content is read. ASSERT
        // leaves the test here, so the dereferences below are never reached without an asset.
        ASSERT_TRUE(asset && *asset) << entry.key;
        if (entry.key.ends_with(".js")) {
            ++scripts;
            auto hash = sha256_source((*asset)->content);
            EXPECT_NE(std::ranges::find(config.content.script_hashes, hash),
                      config.content.script_hashes.end())
                << entry.key;
            // The policy needs each hash in single quotes, while script_hashes stores it bare, so
            // the quotes are added for this search.
            EXPECT_NE(csp.find("'" + hash + "'"), std::string::npos) << entry.key;
        }
        if (entry.key.ends_with(".html")) {
            const std::string& page = (*asset)->content;
            // Matches opening script tags that have a src attribute; inline scripts don't match.
            // The custom raw-string delimiter is needed because the pattern itself contains a
            // parenthesis followed by a quote, which would end a plain raw string.
            std::regex script_tag(R"re(<script\b[^>]*\bsrc="([^"]+)"[^>]*>)re");
            // The iterator keeps pointers into both the page and the regex, so both must stay
            // alive and unchanged throughout the loop.
            for (auto it = std::sregex_iterator(page.begin(), page.end(), script_tag);
                 it != std::sregex_iterator(); ++it) {
                std::string tag = (*it)[0];
                EXPECT_NE(tag.find("integrity=\"sha256-"), std::string::npos)
                    << entry.key << ": " << tag;
            }
        }
    }
    // Every script was found in the list above, so with distinct scripts an equal count rules out
    // a leftover hash. Two scripts with identical bytes would still need two entries.
    EXPECT_EQ(scripts, config.content.script_hashes.size());
    auto index = platform::load_asset(config.content.assets, "/index.html");
    ASSERT_TRUE(index && *index);
    EXPECT_EQ((*index)->content_type, "text/html; charset=utf-8");
}

TEST(AppConfig, PolicyDirectives) {
    auto csp = build_app_config().content.content_security_policy;
    for (std::string_view directive : {"default-src 'self'", "style-src 'self' 'unsafe-inline'",
                                       "font-src 'self'", "img-src 'self' data: https:"})
        EXPECT_NE(csp.find(directive), std::string::npos) << directive;
    // The space after 'self' makes the check demand at least one more source in this directive.
    EXPECT_NE(csp.find("connect-src 'self' "), std::string::npos);
    EXPECT_NE(csp.find("https://localhost:*"), std::string::npos);
    EXPECT_EQ(csp.find("'unsafe-eval'"), std::string::npos);
    EXPECT_EQ(csp.find("script-src 'self'"), std::string::npos) << "scripts run by hash only";
}

TEST(AppConfig, CapabilityCoversTheThreeWindows) {
    auto capability = build_app_config().content.capability;
    // An exact count, so adding or dropping even one permission fails here until the number is
    // updated.
    EXPECT_EQ(capability.permissions.size(), 114u);
    for (std::string_view window : {"main", "recorder", "call-banner"}) {
        EXPECT_TRUE(capability.grants(window, "plugin:event|listen"));
        EXPECT_TRUE(capability.grants(window, "plugin:opener|open_url"));
        EXPECT_TRUE(capability.grants(window, "plugin:app|version"));
    }
    for (std::string_view refused :
         {"plugin:app|exit", "plugin:window|close", "plugin:opener|open_path",
          "plugin:deep-link|register", "plugin:window|set_size"})
        EXPECT_FALSE(capability.grants("main", refused)) << refused;
}

// Compares the values embedded in the full configuration with those from the cheap call, since
// code may read either one and both must name the same service.
TEST(AppConfig, DeploymentValuesAreOneSetForTheWholeProgram) {
    auto config = build_app_config();
    auto deployment = build_deployment();
    EXPECT_EQ(config.deployment.service_origin, deployment.service_origin);
    EXPECT_EQ(config.deployment.update_endpoint,
              deployment.service_origin + "/download/windows/latest.json");
    EXPECT_EQ(config.deployment.update_public_key, deployment.update_public_key);
    // The shell decides from this origin whether a development certificate may be trusted.
    EXPECT_EQ(config.content.service_origin, deployment.service_origin);
}

}  // namespace
}  // namespace kivo::frontend
