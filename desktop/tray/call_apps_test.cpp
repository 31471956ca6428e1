/*
 * Checks the app table, the resolving of ids to its rows, the rules for join links and the opening
 * of them. Most tests are lists of inputs with expected answers. The opening tests replace the
 * desktop with an opener that records its calls or one that always fails, so no browser starts.
 */
#include "desktop/tray/call_apps.h"

#include <gtest/gtest.h>

#include "platform/fake/recording_url_opener.h"

namespace kivo::tray {
namespace {

TEST(CallApps, TableAnswersFortyNineEntriesInOrder) {
    nlohmann::ordered_json apps = call_apps_json();
    ASSERT_EQ(apps.size(), 49u);
    EXPECT_EQ(apps[0], (nlohmann::ordered_json{
                           {"id", "us.zoom.xos"}, {"name", "Zoom"}, {"kind", "meeting"}}));
    EXPECT_EQ(apps[1]["kind"], "huddle");
    EXPECT_EQ(apps[48]["name"], "Orion");
    // Rows count from 0. These five sit just before the browser rows and share a name and kind,
    // though their ids differ.
    for (int row = 24; row <= 28; ++row) {
        EXPECT_EQ(apps[row]["name"], "Google Meet");
        EXPECT_EQ(apps[row]["kind"], "meeting");
    }
}

TEST(CallApps, CanonicalIdsResolveHelpersAndCase) {
    struct Case {
        std::string_view id;
        std::optional<std::string_view> app;
    };
    const Case cases[] = {
        {" US.ZOOM.XOS ", "us.zoom.xos"},
        {"us.zoom.ZoomPhone", "us.zoom.xos"},
        {"US.ZOOM.CAPHOST", "us.zoom.xos"},
        {"com.microsoft.teams2.helper (Renderer)", "com.microsoft.teams2"},
        {"com.microsoft.teams2.helper.GPU", "com.microsoft.teams2"},
        {"com.microsoft.teams2.helperX", std::nullopt},
        {"com.google.Chrome.helper", "com.google.Chrome"},
        {"", std::nullopt},
        {".helper", std::nullopt},
        {"org.example.unknown", std::nullopt},
    };
    for (const Case& c : cases) {
        auto app = canonical_call_app_id(c.id);
        // Once this holds, a found app means the case also names one, so `*c.app` below has a
        // value.
        ASSERT_EQ(app.has_value(), c.app.has_value()) << c.id;
        if (app) {
            EXPECT_EQ(app->id, *c.app) << c.id;
        }
    }
    EXPECT_EQ(canonical_call_app_id("us.zoom.xos")->name, "Zoom");
}

TEST(CallApps, CallLinkRules) {
    std::string at_limit = "https://x.test/" + std::string(2048 - 15, 'a');
    // 1,000 euro signs of three bytes each make a link of 3,015 bytes but only 1,015 characters,
    // which shows that the limit counts bytes.
    std::string three_byte;
    for (int i = 0; i < 1000; ++i)
        three_byte += "\u20ac";
    struct Case {
        std::string link;
        bool ok;
    };
    // The "\x01" literal is split before "b" because b is a hex digit and would be read as part of
    // the escape.
    const Case cases[] = {
        {"https://zoom.us/j/123", true},
        {"http://meet.test/abc?x=1", true},
        {"http://", true},
        {"HTTPS://zoom.us/j/1", false},
        {"zoommtg://zoom.us/join", false},
        {"javascript:alert(1)", false},
        {at_limit, true},
        {at_limit + "a", false},
        {"https://x.test/" + three_byte, false},
        {"https://x.test/?q=a b", false},
        {"https://x.test/?q=a\tb", false},
        {"https://x.test/?q=a\u00a0b", false},
        {"https://x.test/?q=a\u3000b", false},
        {"https://x.test/?q=a\u0085b", false},
        {"https://x.test/?q=a\x01"
         "b",
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_call_link(c.link), c.ok) << c.link.substr(0, 60);
}

TEST(CallApps, OpenCallLinkGoesThroughTheOpener) {
    platform::RecordingUrlOpener opener;
    EXPECT_TRUE(open_call_link(opener, "https://zoom.us/j/1"));
    auto refused = open_call_link(opener, "zoommtg://zoom.us/join?confno=1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not a call link");
    // Only the first link is recorded, so the refused one was stopped before the opener.
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://zoom.us/j/1"});
    EXPECT_EQ(call_link_candidates("https://a.test"), std::vector<std::string>{"https://a.test"});
}

TEST(CallApps, OpenerFailureIsTheAnswer) {
    struct FailingOpener final : platform::UrlOpener {
        std::expected<void, std::string> open_url(std::string_view) override {
            return std::unexpected(std::string("No browser is set up."));
        }
        std::expected<void, std::string> reveal(const std::filesystem::path&) override {
            return {};
        }
    } opener;
    auto opened = open_call_link(opener, "https://zoom.us/j/1");
    ASSERT_FALSE(opened);
    // The one candidate failed, so the opener's own text comes back unchanged in place of the
    // initial "nothing to open".
    EXPECT_EQ(opened.error(), "No browser is set up.");
}

}  // namespace
}  // namespace kivo::tray
