/*
 * Checks the banner's placement as a plain function, then drives the banner commands through the
 * tray fixture. Commands go in as a name with JSON arguments, and their effect is read from the
 * service's getters and from the calls the fake host recorded. Taking those calls also empties the
 * record, so each check sees just what happened since the last one.
 */
#include "desktop/tray/call_banner.h"

#include <gtest/gtest.h>

#include "desktop/tray/testing/tray_fixture.h"

namespace kivo::tray {
namespace {

using nlohmann::json;

TEST(CallBannerPosition, MonitorUnderThePointerElseFallback) {
    // Work areas differ from the bounds, at the top on the left monitor and at the bottom on the
    // right one, so an answer taken from the bounds would give y 0 instead of 25 on the left.
    const MonitorArea left{{0, 0, 1920, 1080}, {0, 25, 1920, 1055}};
    const MonitorArea right{{1920, 0, 1280, 800}, {1920, 0, 1280, 760}};
    struct Case {
        const char* what;
        std::optional<LogicalPoint> pointer;
        std::optional<double> scale;
        std::optional<MonitorArea> fallback;
        std::optional<LogicalPoint> expected;
    };
    // The pointer at x 1920 lies just past the left monitor, whose range ends before 1920. The
    // scaled pointer is 4000 / 2 = 2000, which only the right monitor contains.
    const Case cases[] = {
        {"on the left", LogicalPoint{100, 100}, 1.0, std::nullopt, LogicalPoint{1920 - 508, 25}},
        {"right edge belongs to the next", LogicalPoint{1920, 0}, 1.0, std::nullopt,
         LogicalPoint{3200 - 508, 0}},
        {"scaled pointer", LogicalPoint{4000, 200}, 2.0, std::nullopt, LogicalPoint{3200 - 508, 0}},
        {"off every monitor", LogicalPoint{-5, 0}, 1.0, left, LogicalPoint{1920 - 508, 25}},
        {"unknown pointer", std::nullopt, 1.0, right, LogicalPoint{3200 - 508, 0}},
        {"nowhere at all", std::nullopt, 1.0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto at = call_banner_position(c.pointer, c.scale, {left, right}, c.fallback);
        // Stops here on a mismatch, since reading c.expected below needs both sides to hold a
        // value.
        ASSERT_EQ(at.has_value(), c.expected.has_value()) << c.what;
        if (at) {
            EXPECT_EQ(at->x, c.expected->x) << c.what;
            EXPECT_EQ(at->y, c.expected->y) << c.what;
        }
    }
}

class CallBannerCommands : public testing::TrayFixture {};

TEST_F(CallBannerCommands, DetectionKeepsTheMutedSet) {
    ASSERT_EQ(call("set_call_detection", {{"enabled", true}, {"muted", {"b", "a", "b"}}}),
              json(nullptr));
    EXPECT_TRUE(service->call_detection_on());
    // The repeated "b" collapses because the list is stored as a set.
    EXPECT_EQ(service->muted_call_apps(), (std::set<std::string>{"a", "b"}));
    ASSERT_EQ(call("set_call_detection", {{"enabled", false}}), json(nullptr));
    EXPECT_EQ(service->muted_call_apps(), (std::set<std::string>{"a", "b"}));
    // One task, because only the disabling call queues any; the enabling call before it queues
    // none.
    EXPECT_EQ(host.run_main_tasks(), 1) << "standing the banner down runs on the main thread";
    ASSERT_EQ(call("set_call_detection", {{"enabled", false}, {"muted", json::array()}}),
              json(nullptr));
    EXPECT_TRUE(service->muted_call_apps().empty());
    // A missing "enabled" or a number among the muted ids makes the command fail, which shows as
    // an empty result.
    EXPECT_FALSE(call("set_call_detection", {{"muted", json::array()}}));
    EXPECT_FALSE(call("set_call_detection", {{"enabled", true}, {"muted", {1}}}));
}

TEST_F(CallBannerCommands, AskAboutCallOnlyWhileDetectionIsOn) {
    ASSERT_EQ(call("ask_about_call_in_progress", {{"id", "us.zoom.xos"}}), json(nullptr));
    // The earlier request is dropped, not kept until detection is switched on.
    EXPECT_FALSE(service->pending_call_ask());
    call("set_call_detection", {{"enabled", true}});
    call("ask_about_call_in_progress", {{"id", "us.zoom.ZoomPhone"}});
    ASSERT_TRUE(service->pending_call_ask());
    EXPECT_EQ(service->pending_call_ask()->name, "Zoom");
    call("ask_about_call_in_progress", {{"id", "org.example.unknown"}});
    // The phone id was stored under its canonical id, and the unknown id after it did not replace
    // that.
    EXPECT_EQ(service->pending_call_ask()->id, "us.zoom.xos");
    EXPECT_FALSE(call("ask_about_call_in_progress", json::object()));
}

TEST_F(CallBannerCommands, CloseAdvancesTheGenerationOnlyWhenItMatches) {
    ASSERT_EQ(call("close_call_banner"), json(nullptr));
    // Without a generation the close goes through and moves the counter from 0 to 1. Naming 1 then
    // moves it to 2, and the outdated 0 changes nothing however often it is sent.
    EXPECT_EQ(service->call_banner_generation(), 1u);
    call("close_call_banner", {{"gen", 1}});
    EXPECT_EQ(service->call_banner_generation(), 2u);
    call("close_call_banner", {{"gen", 0}});
    call("close_call_banner", {{"gen", 0}});
    EXPECT_EQ(service->call_banner_generation(), 2u);
    EXPECT_FALSE(call("close_call_banner", {{"gen", -1}}));
    EXPECT_EQ(service->call_banner_generation(), 2u);
    EXPECT_TRUE(host.take_calls().empty()) << "no banner window, nothing to close";

    host.windows.insert("call-banner");
    // A null generation counts as none given, so the close is unconditional.
    call("close_call_banner", {{"gen", nullptr}});
    EXPECT_EQ(host.take_calls(), std::vector<std::string>{"close call-banner"});
}

TEST_F(CallBannerCommands, RemindAndMenuWithoutABanner) {
    // Generation 0 does match here, but there is no banner call to copy, so no reminder is set.
    ASSERT_EQ(call("call_banner_remind", {{"gen", 0}}), json(nullptr));
    EXPECT_FALSE(service->call_banner_reminder());
    ASSERT_EQ(call("call_banner_menu", {{"open", true}}), json(nullptr));
    EXPECT_TRUE(host.take_calls().empty());
    EXPECT_FALSE(call("call_banner_menu", json::object()));
}

TEST_F(CallBannerCommands, MenuSizesAndPlacesAnOpenBanner) {
    host.windows.insert("call-banner");
    host.pointer = LogicalPoint{10, 10};
    host.monitor_areas = {MonitorArea{{0, 0, 1920, 1080}, {0, 30, 1900, 1050}}};
    call("call_banner_menu", {{"open", true}});
    call("call_banner_menu", {{"open", false}});
    // The corner is 0 + 1900 - 508 = 1392 across and 30 down. Both sizes share it, since only the
    // height changes and the banner hangs from its top edge.
    EXPECT_EQ(host.take_calls(),
              (std::vector<std::string>{"size call-banner 508x296", "move call-banner 1392,30",
                                        "size call-banner 508x136", "move call-banner 1392,30"}));
}

}  // namespace
}  // namespace kivo::tray
