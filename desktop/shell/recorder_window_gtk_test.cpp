// The recorder window on the real GTK/WebKit shell: created, placed at the right edge of the
// display and resized with its right edge and centre kept. Runs inside tools/test-env/run (Xvfb at
// 1920 x 1080, no window manager).

#include <glib.h>
#include <gtest/gtest.h>

#include "desktop/shell/recorder_window.h"
#include "platform/fake/brotli_asset.h"
#include "platform/linux/linux_platform.h"

namespace kivo::shell {
namespace {

TEST(RecorderWindowOnGtk, OpensAtTheRightEdgeAndGrowsTowardsTheLeft) {
    std::string page = "<!doctype html><title>recorder</title>";
    std::string packed = platform::brotli_compress(page);
    platform::EmbeddedAsset assets[] = {{"/index.html", packed, page.size()},
                                        {"/recorder.html", packed, page.size()}};
    platform::ShellOptions options;
    options.content.assets = assets;
    platform::WindowOptions main;
    main.label = "main";
    main.page = "index.html";
    options.windows = {main};
    auto made = platform::make_gtk_shell(options);
    ASSERT_TRUE(made) << made.error();
    // The hover watch's detached threads may wake after the test returns: what they reach lives
    // until the process ends.
    auto& shell = *made->release();
    auto& flags = *new ProcessFlags;
    auto& engine = *new capture::IdleCaptureEngine;
    auto& delays = *new ThreadDelays;
    auto& recorder = *new RecorderWindow({shell, flags, engine, delays, platform::system_clock(),
                                          platform::CommandAllowList::only({"set_recorder_size"})});

    std::expected<void, std::string> shown = std::unexpected(std::string("not run"));
    std::expected<void, std::string> resized = std::unexpected(std::string("not run"));
    std::optional<platform::LogicalPosition> pill_at;
    std::optional<platform::LogicalSize> pill_size;
    std::optional<platform::LogicalPosition> grown_at;
    std::optional<platform::LogicalSize> grown_size;
    // Read a second after each change, once the X server has applied it.
    std::function<void()> measure_pill = [&] {
        if (auto at = shell.outer_position("recorder"))
            pill_at = *at;
        if (auto size = shell.outer_size("recorder"))
            pill_size = *size;
        resized = recorder.set_size("transcript");
    };
    std::function<void()> measure_grown = [&] {
        if (auto at = shell.outer_position("recorder"))
            grown_at = *at;
        if (auto size = shell.outer_size("recorder"))
            grown_size = *size;
        shell.exit(0);
    };
    shell.set_setup_hook([&]() -> std::expected<void, std::string> {
        shown = recorder.show(std::nullopt);
        auto step = [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        };
        g_timeout_add(1000, step, &measure_pill);
        g_timeout_add(2000, step, &measure_grown);
        return {};
    });
    ASSERT_EQ(shell.run(), 0);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(resized) << resized.error();
    ASSERT_TRUE(pill_at && grown_at && grown_size);
    // A lone 1920 x 1080 screen: the pill hangs 16 px past the right edge, vertically centred.
    EXPECT_EQ(pill_at->x, 1920 - 84 + 16);
    EXPECT_EQ(pill_at->y, 487);
    ASSERT_TRUE(pill_size);
    EXPECT_EQ(pill_size->width, 84);
    EXPECT_EQ(pill_size->height, 106);
    // Grown to the transcript: the size asked for, the right edge kept (clamped to the hang) and
    // the vertical centre of the window as it really was kept.
    EXPECT_EQ(grown_size->width, 506);
    EXPECT_EQ(grown_size->height, 424);
    EXPECT_EQ(grown_at->x + grown_size->width,
              std::min(pill_at->x + pill_size->width, 1920.0 + 16));
    EXPECT_EQ(grown_at->y + 212, pill_at->y + pill_size->height / 2);
}

}  // namespace
}  // namespace kivo::shell
