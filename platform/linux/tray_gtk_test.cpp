// Real GTK widgets under Xvfb: the labels a member reads, sensitivity, check marks, accelerators,
// the route from a chosen item back to the handler, and the indicator's fallback icon where no
// panel hosts StatusNotifierItems (the test's session bus has no watcher).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/tray_gtk_menu.h"
#include "platform/tray.h"

namespace kivo::platform {
namespace {

class TrayGtk : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    }

    static std::vector<GtkWidget*> children(GtkWidget* menu) {
        std::vector<GtkWidget*> out;
        GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* l = list; l != nullptr; l = l->next)
            out.push_back(GTK_WIDGET(l->data));
        g_list_free(list);
        return out;
    }
    // The text the member sees, without mnemonic markers.
    static std::string shown_text(GtkWidget* item) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
        return gtk_label_get_text(GTK_LABEL(label));
    }
    static void drain_main_loop() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
};

TEST_F(TrayGtk, LabelsShowAsWritten) {
    auto sink = std::make_shared<std::function<void(const std::string&)>>();
    MenuModel model{MenuEntry::item("a", "snake_case"), MenuEntry::item("b", "R&D"),
                    MenuEntry::item("c", "_leading and trailing_")};
    GtkWidget* menu = g_object_ref_sink(linux_tray::build_gtk_menu(model, sink));
    auto items = children(menu);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(shown_text(items[0]), "snake_case");
    EXPECT_EQ(shown_text(items[1]), "R&D");
    EXPECT_EQ(shown_text(items[2]), "_leading and trailing_");
    g_object_unref(menu);
}

TEST_F(TrayGtk, KindsFlagsAndAccelerators) {
    auto sink = std::make_shared<std::function<void(const std::string&)>>();
    MenuModel model{MenuEntry::item("new_note", "New meeting", false, "Alt+Space"),
                    MenuEntry::separator(),
                    MenuEntry::check("hide_screenshare", "Hide from screen share", true),
                    MenuEntry::submenu("More", {MenuEntry::item("inner", "Inner")})};
    GtkWidget* menu = g_object_ref_sink(linux_tray::build_gtk_menu(model, sink));
    auto items = children(menu);
    ASSERT_EQ(items.size(), 4u);

    EXPECT_FALSE(gtk_widget_get_sensitive(items[0]));
    guint key = 0;
    GdkModifierType mods{};
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(items[0]))), &key, &mods);
    EXPECT_EQ(key, static_cast<guint>(GDK_KEY_space));
    EXPECT_EQ(mods, GDK_MOD1_MASK);

    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[1]));
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[2]));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[2])));

    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(items[3]));
    ASSERT_NE(sub, nullptr);
    auto inner = children(sub);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(shown_text(inner[0]), "Inner");
    g_object_unref(menu);
}

TEST_F(TrayGtk, ChosenIdReachesTheHandlerAfterTheActivation) {
    std::vector<std::string> chosen;
    auto sink = std::make_shared<std::function<void(const std::string&)>>(
        [&](const std::string& id) { chosen.push_back(id); });
    MenuModel model{MenuEntry::item("meeting:abc", "Standup"),
                    MenuEntry::item("quit", "Quit Kivo")};
    GtkWidget* menu = g_object_ref_sink(linux_tray::build_gtk_menu(model, sink));
    auto items = children(menu);
    gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
    EXPECT_TRUE(chosen.empty()) << "delivered inside GTK's activation";
    drain_main_loop();
    EXPECT_EQ(chosen, std::vector<std::string>{"meeting:abc"});

    // A handler that is gone by the time the idle callback runs gets nothing, and nothing crashes.
    gtk_menu_item_activate(GTK_MENU_ITEM(items[1]));
    sink.reset();
    drain_main_loop();
    EXPECT_EQ(chosen.size(), 1u);
    g_object_unref(menu);
}

TEST_F(TrayGtk, IndicatorTakesMenusTitlesAndIcons) {
    auto tray = create_tray("kivo-tray-test", "dialog-information");
    ASSERT_TRUE(tray) << tray.error();
    std::vector<std::string> chosen;
    (*tray)->on_menu_activated([&](const std::string& id) { chosen.push_back(id); });
    EXPECT_TRUE((*tray)->set_menu({MenuEntry::item("show", "Open Kivo")}));
    EXPECT_TRUE((*tray)->set_menu({MenuEntry::item("quit", "Quit Kivo")}));
    EXPECT_TRUE((*tray)->set_title("Standup · in 5m"));
    EXPECT_TRUE((*tray)->set_title(""));
    EXPECT_TRUE((*tray)->set_tooltip("Kivo"));
    EXPECT_TRUE((*tray)->set_icon("dialog-warning"));
    tray->reset();
    drain_main_loop();
}

// The program's icon is a file in a hicolor folder, which the indicator gets as a theme path. With
// no panel the library falls back to a status icon and scans GTK's icon search path for that theme
// path, reading past the end of the list unless the path is already in it (see create_tray).
TEST_F(TrayGtk, IconThemeFolderIsSearchedBeforeTheFallbackIconLooksForIt) {
    gchar* made = g_dir_make_tmp("kivo-tray-icon-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    std::filesystem::path root(made);
    g_free(made);
    auto apps = root / "hicolor" / "32x32" / "apps";
    std::filesystem::create_directories(apps);
    GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    gdk_pixbuf_fill(pixels, 0x3366ccff);
    ASSERT_TRUE(
        gdk_pixbuf_save(pixels, (apps / "kivo-tray-test.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(pixels);

    auto search_path = [] {
        gchar** paths = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
        std::vector<std::string> out(paths, paths + count);
        g_strfreev(paths);
        return out;
    };
    auto tray = create_tray("kivo-tray-icon-test", (apps / "kivo-tray-test.png").string());
    ASSERT_TRUE(tray) << tray.error();
    // Before the main loop runs, so before the library's fallback timer can fire.
    EXPECT_EQ(std::ranges::count(search_path(), root.string()), 1);

    // Lets the library find no watcher and fall back (its timer is 100 ms), then update the icon.
    bool waited = false;
    g_timeout_add(
        500,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &waited);
    while (!waited)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE((*tray)->set_icon("kivo-tray-test"));
    EXPECT_EQ(std::ranges::count(search_path(), root.string()), 1);
    tray->reset();
    drain_main_loop();
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kivo::platform
