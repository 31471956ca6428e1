/*
 * Pins down which calls the bridge policy lets through and the exact wording of its refusals. The
 * checks run on small allow lists and capabilities built in each test, and the URL helpers on
 * tables of strings. Since whole messages are compared, a change of wording in the policy must be
 * repeated here.
 */
#include "platform/bridge_policy.h"

#include <gtest/gtest.h>

namespace kivo::platform {
namespace {

// The refusal text, or "" when the check passed.
std::string refusal(const std::expected<void, std::string>& result) {
    // An empty string can stand for success because the policy's refusals all have text.
    return result ? "" : result.error();
}

TEST(CheckInvoke, RefusesForeignOriginsAndCommandsOutsideTheWindowsList) {
    // One list is narrow and one is open, so the same command, store_auth_token, can pass in main
    // and fail in recorder.
    auto recorder = CommandAllowList::only({"app_platform", "set_recorder_size"});
    auto main = CommandAllowList::everything();
    struct Case {
        std::string_view origin;
        std::string_view window;
        const CommandAllowList* allowed;
        std::string_view command;
        std::string_view refusal;  // empty: allowed
    };
    // The origin rows use the open list, so their refusals can only come from the origin check.
    // The upper-case row shows that the origin is compared with regard to case.
    for (const Case& c : {
             Case{"kivo://app", "main", &main, "store_auth_token", ""},
             Case{"kivo://app", "recorder", &recorder, "set_recorder_size", ""},
             Case{"kivo://app", "recorder", &recorder, "store_auth_token",
                  "Command store_auth_token is not allowed in the recorder window."},
             Case{"https://evil.example", "main", &main, "load_auth_token",
                  "Calls from https://evil.example are not allowed."},
             Case{"kivo://other", "main", &main, "app_platform",
                  "Calls from kivo://other are not allowed."},
             Case{"", "main", &main, "app_platform",
                  "Calls from an unknown origin are not allowed."},
             Case{"KIVO://APP", "main", &main, "app_platform",
                  "Calls from KIVO://APP are not allowed."},
         }) {
        auto result = check_invoke(c.origin, c.window, *c.allowed, c.command);
        if (c.refusal.empty())
            EXPECT_TRUE(result) << c.origin << " " << c.command;
        else
            EXPECT_EQ(refusal(result), c.refusal);
    }
}

TEST(CheckBuiltin, FollowsTheCapability) {
    // The first list holds window names and the second permissions; a call needs a match in both.
    // The two refusals below each miss just one of them.
    Capability capability{{"main", "recorder", "call-banner"},
                          {"plugin:event|listen", "plugin:opener|open_url"}};
    EXPECT_TRUE(check_builtin("kivo://app", "call-banner", capability, "plugin:opener|open_url"));
    EXPECT_EQ(refusal(check_builtin("kivo://app", "main", capability, "plugin:app|exit")),
              "plugin:app|exit not allowed on window main");
    EXPECT_EQ(refusal(check_builtin("kivo://app", "other", capability, "plugin:event|listen")),
              "plugin:event|listen not allowed on window other");
    // Browsers write "null" for an opaque origin; it is treated like any other foreign one,
    // although window and permission would both match.
    EXPECT_FALSE(check_builtin("null", "main", capability, "plugin:event|listen"));
}

TEST(OriginOf, KeepsSchemeAndAuthority) {
    struct Case {
        std::string_view url;
        std::string_view origin;
    };
    // The second row expects lower case for scheme and host alike, and the third loses its user
    // details but keeps the port.
    for (const Case& c :
         {Case{"kivo://app/index.html", "kivo://app"}, Case{"KIVO://App/x?y#z", "kivo://app"},
          Case{"https://user:pw@host:8443/p", "https://host:8443"}, Case{"about:blank", ""},
          Case{"file:///etc/passwd", ""}, Case{"data:text/html,hi", ""}, Case{"", ""},
          Case{"://x", ""}})
        EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(IsWebUrl, AcceptsHttpAndHttpsOnly) {
    for (std::string_view url :
         {"https://kivo.team", "http://localhost:8443/x", "HTTPS://KIVO.TEAM"})
        EXPECT_TRUE(is_web_url(url)) << url;
    for (std::string_view url : {"mailto:a@b.c", "file:///etc/passwd", "javascript:alert(1)",
                                 "https://", "ftp://x", "kivo-desktop://auth?code=1", "httpsx://a"})
        EXPECT_FALSE(is_web_url(url)) << url;
}

}  // namespace
}  // namespace kivo::platform
