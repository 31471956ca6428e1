// The tray as a panel sees it: a stand-in StatusNotifierWatcher on a private session bus takes the
// indicator's registration, then reads the exported menu over com.canonical.dbusmenu the way a
// panel does, and clicks an item through the same protocol. Runs under Xvfb with dbus-run-session.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.h"

namespace kivo::platform {
namespace {

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// What the watcher learnt from the item's registration.
struct Registration {
    std::string bus_name;
    std::string object_path;
};

struct Watcher {
    std::optional<Registration> item;
    int registrations = 0;  // RegisterStatusNotifierItem calls taken
    bool name_acquired = false;
};

void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* watcher = static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item registers with its object path (then the sender is its bus name) or its bus name.
        Registration reg{sender, "/StatusNotifierItem"};
        if (service != nullptr && service[0] == '/')
            reg.object_path = service;
        else if (service != nullptr)
            reg.bus_name = service;
        watcher->item = reg;
        ++watcher->registrations;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0)
        return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

struct MenuLine {
    int id = 0;
    std::string label;
    std::string type;
    bool enabled = true;
    std::optional<int> toggle_state;
};

class TraySni : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    }

    void SetUp() override {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(bus_, nullptr) << (error ? error->message : "no session bus");
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            on_watcher_call, on_watcher_property, nullptr, {}};
        registration_ =
            g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                              &vtable, &watcher_, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                static_cast<Watcher*>(data)->name_acquired = true;
            },
            nullptr, &watcher_, nullptr);
        ASSERT_TRUE(spin_until([&] { return watcher_.name_acquired; }));
    }

    // Gives the watcher's name up and takes it again, as a panel that restarts does.
    void restart_watcher() {
        g_bus_unown_name(owner_);
        watcher_.name_acquired = false;
        // Let the bus tell the item that the watcher is gone before it comes back.
        for (int i = 0; i < 50; ++i) {
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(2000);
        }
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                static_cast<Watcher*>(data)->name_acquired = true;
            },
            nullptr, &watcher_, nullptr);
        ASSERT_TRUE(spin_until([&] { return watcher_.name_acquired; }));
    }

    // Runs the main loop until it has had nothing to do for a while, so that whatever the library
    // would send on its own has reached the watcher.
    void settle() {
        for (int quiet = 0; quiet < 20;) {
            quiet = g_main_context_iteration(nullptr, FALSE) ? 0 : quiet + 1;
            g_usleep(5000);
        }
    }

    void TearDown() override {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, registration_);
        g_object_unref(bus_);
    }

    // Runs the main loop until `done` holds; gives up after a few seconds of wall time so a broken
    // setup fails instead of hanging.
    template <typename Done>
    bool spin_until(Done done) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return true;
    }

    // The indicator answers from this process's main loop, so calls are made asynchronously and the
    // loop spins until the reply arrives.
    GVariant* call(const std::string& path, const char* interface, const char* method,
                   GVariant* args, bool must_answer = true) {
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } pending;
        g_dbus_connection_call(
            bus_, watcher_.item->bus_name.c_str(), path.c_str(), interface, method, args, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GError* error = nullptr;
                p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error) {
                    p->error = error->message;
                    g_error_free(error);
                }
                p->done = true;
            },
            &pending);
        EXPECT_TRUE(spin_until([&] { return pending.done; }));
        if (must_answer) {
            EXPECT_NE(pending.reply, nullptr) << method << ": " << pending.error;
        }
        return pending.reply;
    }

    std::string item_property_string(const char* name) {
        GVariant* reply = call(watcher_.item->object_path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (reply == nullptr)
            return {};
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string out = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }

    // The path of the menu the registered item exports (an object path, read as a string) and
    // its lines, once the panel can read `count` of them; empty lines when it never can. The item
    // may name its menu before the menu's object is on the bus.
    std::pair<std::string, std::vector<MenuLine>> exported_menu(std::size_t count) {
        std::string path = item_property_string("Menu");
        std::vector<MenuLine> lines;
        if (path.empty() || !spin_until([&] {
                lines = menu_lines(path, false);
                return lines.size() == count;
            }))
            lines.clear();
        return {path, lines};
    }

    std::vector<MenuLine> menu_lines(const std::string& menu_path, bool must_answer = true) {
        std::vector<MenuLine> lines;
        GVariant* reply =
            call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), must_answer);
        if (reply == nullptr)
            return lines;
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            MenuLine line;
            GVariant* props = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &line.id, &props, nullptr);
            const gchar* text = nullptr;
            if (g_variant_lookup(props, "label", "&s", &text))
                line.label = text;
            if (g_variant_lookup(props, "type", "&s", &text))
                line.type = text;
            gboolean enabled = TRUE;
            if (g_variant_lookup(props, "enabled", "b", &enabled))
                line.enabled = enabled;
            gint32 toggle = 0;
            if (g_variant_lookup(props, "toggle-state", "i", &toggle))
                line.toggle_state = toggle;
            lines.push_back(line);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return lines;
    }

    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    guint owner_ = 0;
    Watcher watcher_;
};

TEST_F(TraySni, PanelSeesTheMenuAsWrittenAndClicksReachTheHandler) {
    auto tray = create_tray("kivo-tray", "dialog-information");
    ASSERT_TRUE(tray) << tray.error();
    std::vector<std::string> chosen;
    (*tray)->on_menu_activated([&](const std::string& id) { chosen.push_back(id); });
    ASSERT_TRUE((*tray)->set_menu(
        {MenuEntry::item("meeting:a", "R&D sync"),
         MenuEntry::item("meeting:b", "snake_case review"), MenuEntry::separator(),
         MenuEntry::item("agenda_group:0", "Today", false),
         MenuEntry::check("hide_screenshare", "Hide from screen share", true)}));
    ASSERT_TRUE((*tray)->set_title("Standup · in 5m"));

    ASSERT_TRUE(spin_until([&] { return watcher_.item.has_value(); }))
        << "the indicator never registered";

    EXPECT_EQ(item_property_string("Id"), "kivo-tray");
    EXPECT_EQ(item_property_string("Status"), "Active");
    EXPECT_EQ(item_property_string("XAyatanaLabel"), "Standup · in 5m");

    const auto [menu_path, lines] = exported_menu(5);
    ASSERT_EQ(lines.size(), 5u) << "the panel never saw the whole menu";
    // dbusmenu labels use "_" as the mnemonic marker and "__" for an underscore, so a panel shows
    // these as written.
    EXPECT_EQ(lines[0].label, "R&D sync");
    EXPECT_EQ(lines[1].label, "snake__case review");
    EXPECT_EQ(lines[2].type, "separator");
    EXPECT_EQ(lines[3].label, "Today");
    EXPECT_FALSE(lines[3].enabled);
    EXPECT_EQ(lines[4].toggle_state, 1);

    GVariant* clicked =
        call(menu_path, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", lines[1].id, "clicked", g_variant_new_int32(0), 0u));
    if (clicked)
        g_variant_unref(clicked);
    ASSERT_TRUE(spin_until([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, std::vector<std::string>{"meeting:b"});
}

// The page pushes the agenda every 30 s, mostly unchanged. The same menu again keeps the exported
// one (a rebuild gives every item a new id and makes the panel fetch the whole layout again); a
// changed menu replaces it.
TEST_F(TraySni, TheSameMenuAgainKeepsTheExportedOne) {
    auto tray = create_tray("kivo-tray", "dialog-information");
    ASSERT_TRUE(tray) << tray.error();
    const MenuModel agenda{MenuEntry::item("meeting:a", "Standup"), MenuEntry::separator(),
                           MenuEntry::item("quit", "Quit Kivo")};
    ASSERT_TRUE((*tray)->set_menu(agenda));
    ASSERT_TRUE(spin_until([&] { return watcher_.item.has_value(); }))
        << "the indicator never registered";
    const auto [menu_path, first] = exported_menu(3);
    ASSERT_EQ(first.size(), 3u) << "the panel never saw the whole menu";

    ASSERT_TRUE((*tray)->set_menu(agenda));
    // Whatever the library would do with a new menu, it does from the main loop.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    const std::vector<MenuLine> again = menu_lines(menu_path);
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(again[i].id, first[i].id) << "item " << i << " was rebuilt";

    ASSERT_TRUE((*tray)->set_menu({MenuEntry::item("meeting:b", "Design review"),
                                   MenuEntry::separator(), MenuEntry::item("quit", "Quit Kivo")}));
    std::vector<MenuLine> changed;
    ASSERT_TRUE(spin_until([&] {
        changed = menu_lines(menu_path);
        return changed.size() == 3 && changed[0].label == "Design review";
    })) << "the changed menu never reached the panel";
}

// The page pushes the agenda every 30 s and its times change every minute: a changed menu, title or
// icon reaches the panel over the item's own interfaces, and the item registers with the watcher
// only once, and once more when the watcher restarts.
TEST_F(TraySni, RegistersOnceAndAgainOnlyWhenTheWatcherRestarts) {
    auto tray = create_tray("kivo-tray", "dialog-information");
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE((*tray)->set_menu({MenuEntry::item("meeting:a", "Standup · in 5m")}));
    ASSERT_TRUE(spin_until([&] { return watcher_.item.has_value(); }))
        << "the indicator never registered";
    const auto [menu_path, first] = exported_menu(1);
    ASSERT_EQ(first.size(), 1u) << "the panel never saw the menu";

    for (int minutes = 4; minutes >= 1; --minutes) {
        const std::string when = "Standup · in " + std::to_string(minutes) + "m";
        ASSERT_TRUE((*tray)->set_menu({MenuEntry::item("meeting:a", when), MenuEntry::separator(),
                                       MenuEntry::item("quit", "Quit Kivo")}));
        ASSERT_TRUE((*tray)->set_title(when));
        ASSERT_TRUE((*tray)->set_tooltip("Kivo · " + when));
        ASSERT_TRUE((*tray)->set_icon(minutes % 2 ? "dialog-information" : "dialog-warning"));
        std::vector<MenuLine> lines;
        ASSERT_TRUE(spin_until([&] {
            lines = menu_lines(menu_path);
            return lines.size() == 3 && lines[0].label == when;
        })) << "the changed menu never reached the panel: "
            << when;
        EXPECT_EQ(item_property_string("XAyatanaLabel"), when);
    }
    settle();
    EXPECT_EQ(watcher_.registrations, 1);

    restart_watcher();
    ASSERT_TRUE(spin_until([&] { return watcher_.registrations == 2; }))
        << "the item did not register with the restarted watcher";
    ASSERT_TRUE((*tray)->set_menu({MenuEntry::item("meeting:b", "Design review")}));
    ASSERT_TRUE((*tray)->set_title("Design review · in 10m"));
    std::vector<MenuLine> lines;
    ASSERT_TRUE(spin_until([&] {
        lines = menu_lines(menu_path);
        return lines.size() == 1 && lines[0].label == "Design review";
    })) << "the menu never reached the restarted panel";
    settle();
    EXPECT_EQ(watcher_.registrations, 2);
}

}  // namespace
}  // namespace kivo::platform
