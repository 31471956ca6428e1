// Real GTK widgets under Xvfb: the labels a member reads, sensitivity, check marks, accelerators,
// the route from a chosen item back to the handler, and the indicator's fallback icon where no
// panel hosts StatusNotifierItems (the test's session bus has no watcher).

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_icon.h"
#include "platform/linux/tray_gtk_menu.h"
#include "platform/tray.h"

// Every list of GTK's icon search path handed out while this test program runs ends right before a
// page that may not be read, so a scan that runs past the list's end faults there at once instead
// of reading on through whatever follows it on the heap (which goes unseen wherever that happens to
// be a non-zero word, the address-sanitizer build included: the library is not instrumented). The
// library is opened at run time and takes these two functions from the program, which exports them.
namespace {

struct GuardedList {
    void* mapping = nullptr;
    std::size_t size = 0;
};
// Never destroyed: GLib frees lists until the process has ended.
std::mutex& guarded_mutex = *new std::mutex;
std::map<gchar**, GuardedList>& guarded_lists = *new std::map<gchar**, GuardedList>;
std::atomic<std::size_t> guarded_lists_handed_out{0};

template <typename Function>
Function real_function(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void gtk_icon_theme_get_search_path(GtkIconTheme* theme, gchar** path[],
                                               gint* n_elements) {
    static const auto real = real_function<void (*)(GtkIconTheme*, gchar * *[], gint*)>(
        "gtk_icon_theme_get_search_path");
    gchar** list = nullptr;
    gint count = 0;
    real(theme, &list, &count);
    if (n_elements != nullptr)
        *n_elements = count;
    if (path == nullptr) {
        g_strfreev(list);
        return;
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = (static_cast<std::size_t>(count) + 1) * sizeof(gchar*);
    const std::size_t readable = (bytes + page - 1) / page * page;
    void* mapping =
        mmap(nullptr, readable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        std::abort();
    mprotect(static_cast<char*>(mapping) + readable, page, PROT_NONE);
    auto* guarded = reinterpret_cast<gchar**>(static_cast<char*>(mapping) + readable - bytes);
    std::copy_n(list, count + 1, guarded);
    g_free(list);  // the strings now belong to the guarded list
    {
        std::lock_guard lock(guarded_mutex);
        guarded_lists[guarded] = {mapping, readable + page};
    }
    ++guarded_lists_handed_out;
    *path = guarded;
}

extern "C" void g_strfreev(gchar** list) {
    static const auto real = real_function<void (*)(gchar**)>("g_strfreev");
    GuardedList guarded;
    {
        std::lock_guard lock(guarded_mutex);
        auto found = guarded_lists.find(list);
        if (found != guarded_lists.end()) {
            guarded = found->second;
            guarded_lists.erase(found);
        }
    }
    if (guarded.mapping == nullptr) {
        real(list);
        return;
    }
    for (gchar** entry = list; *entry != nullptr; ++entry)
        g_free(*entry);
    munmap(guarded.mapping, guarded.size);
}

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

// Whether the indicator has fallen back to a status icon, as it does where no panel hosts
// StatusNotifierItems (the test's session bus has no watcher): the status icon's XEmbed window is a
// toplevel of its own.
bool fell_back_to_status_icon() {
    GList* windows = gtk_window_list_toplevels();
    bool found = false;
    for (GList* l = windows; l != nullptr; l = l->next)
        found = found || std::string_view(G_OBJECT_TYPE_NAME(l->data)) == "GtkTrayIcon";
    g_list_free(windows);
    return found;
}

// The tray started as the program starts it where no panel hosts StatusNotifierItems: its icon
// installed in the program's data folder (a PNG in a hicolor folder, which the indicator gets as a
// theme path), the indicator created with it, its tooltip and first menu set, the main loop run
// until the library has fallen back to a status icon, then the title and menu the reminder tick and
// the page change later. The library's fallback scans GTK's icon search path for the theme path
// and reads past the end of the list when the path is missing; here every such list ends at a page
// that may not be read (see above), so that read ends the test.
TEST_F(TrayGtk, StartsWhereNoPanelHostsItAsTheProgramDoes) {
    gchar* made = g_dir_make_tmp("kivo-tray-data-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    const std::filesystem::path data(made);
    g_free(made);
    const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME")
            return data.string();
        return std::nullopt;
    };
    GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 256, 256);
    gdk_pixbuf_fill(pixels, 0x3366ccff);
    gchar* png = nullptr;
    gsize png_size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixels, &png, &png_size, "png", nullptr, nullptr));
    g_object_unref(pixels);
    const auto path = app_icon_path(env);
    ASSERT_TRUE(path);
    const auto icon = install_app_icon(*path, std::string_view(png, png_size));
    g_free(png);
    ASSERT_TRUE(icon) << icon.error();

    const std::size_t lists_before = guarded_lists_handed_out.load();
    auto tray = create_tray("kivo-tray", icon->string());
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_TRUE((*tray)->set_tooltip("Kivo"));
    EXPECT_TRUE((*tray)->set_menu(
        {MenuEntry::item("agenda_stale", "Catching up with your calendar…", false),
         MenuEntry::separator(), MenuEntry::item("quit", "Quit Kivo")}));

    const gint64 give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (!fell_back_to_status_icon() && g_get_monotonic_time() < give_up)
        g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(fell_back_to_status_icon()) << "the indicator never fell back to a status icon";
    EXPECT_TRUE((*tray)->set_title("Standup · in 5m"));
    EXPECT_TRUE((*tray)->set_menu({MenuEntry::item("quit", "Quit Kivo")}));
    drain_main_loop();
    // The library did look the theme path up in a guarded list.
    EXPECT_GT(guarded_lists_handed_out.load(), lists_before);
    tray->reset();
    drain_main_loop();
    std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace kivo::platform
