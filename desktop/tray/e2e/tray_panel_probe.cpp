// Test helper for the tray's end-to-end test: stands in for a desktop panel on the session bus. It
// owns org.kde.StatusNotifierWatcher, takes the icon's registration, and on request reads the
// icon's properties and its menu over com.canonical.dbusmenu the way a panel does.
//
// It speaks one JSON object per line on stdout:
//   {"event":"ready"}                                   the watcher name is ours
//   {"event":"registered","bus":..,"path":..}           an icon registered
//   {"event":"menu","id":..,"status":..,"title":..,"icon_name":..,"icon_theme_path":..,
//    "rows":[{"label":..,"type":..,"enabled":..}]}
//                                                       answer to the stdin line "menu"
//   {"event":"clicked","label":..}                      answer to the stdin line "click <label>":
//                                                       the top-level row with that label (as
//                                                       dbusmenu sends it) was clicked
//   {"event":"error","message":..}                      a read failed (no icon yet, bus error)
// Labels are as dbusmenu sends them: "_" marks a mnemonic and "__" stands for an underscore.
// Exits when stdin closes; exit code 1 when the watcher name cannot be owned.

#include <gio/gio.h>

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The handlers below match on these names, and main registers the first interface of this node, so
// the text and the handlers have to change together.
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

// Where the icon can be reached: calls to it need both the bus name and the object path.
struct Registration {
    std::string bus_name;
    std::string object_path;
};

// The state behind the callbacks, handed to them as their user data. It lives on main's stack
// while the loop runs.
struct Panel {
    GDBusConnection* bus = nullptr;
    GMainLoop* loop = nullptr;
    // Empty until an icon registers; a later registration replaces the earlier one.
    std::optional<Registration> item;
    int exit_code = 0;
};

void say(const json& line) {
    std::fputs((line.dump() + "\n").c_str(), stdout);
    // Output to a pipe is buffered in blocks, so without the flush the test would wait for a line
    // still held here.
    std::fflush(stdout);
}

void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* panel = static_cast<Panel*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "&s" borrows the string from the parameters, so it is not freed here and has to be
        // copied to be kept.
        g_variant_get(parameters, "(&s)", &service);
        // An item registers with its object path (then the sender is its bus name) or its bus name.
        Registration reg{sender, "/StatusNotifierItem"};
        // "/Item" sent by ":1.42" gives bus ":1.42" and path "/Item". "org.example.App" gives that
        // bus name with the default path, and an empty string keeps the sender and the default
        // path.
        if (service != nullptr && service[0] == '/')
            reg.object_path = service;
        else if (service != nullptr && service[0] != '\0')
            reg.bus_name = service;
        panel->item = reg;
        say({{"event", "registered"}, {"bus", reg.bus_name}, {"path", reg.object_path}});
    }
    // Both methods end here with an empty reply. The caller would otherwise wait until its call
    // timed out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns a new variant that GDBus takes over. The list of items is not tested by name: it is what
// remains after the two other properties.
GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError**, gpointer data) {
    auto* panel = static_cast<Panel*>(data);
    // True from the start, so an icon that asks is told there is a panel to show it.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0)
        return g_variant_new_int32(0);
    if (panel->item) {
        // The bus name and path are joined without a separator, as in ":1.42/Item". The variant
        // copies the text, so the local string may go out of scope.
        std::string entry = panel->item->bus_name + panel->item->object_path;
        const gchar* items[] = {entry.c_str(), nullptr};
        return g_variant_new_strv(items, 1);
    }
    return g_variant_new_strv(nullptr, 0);
}

// A blocking call to the icon's process; the panel serves nothing else while it waits.
GVariant* call_item(Panel& panel, const std::string& path, const char* interface,
                    const char* method, GVariant* args, std::string& error_text) {
    // Callers check panel.item first, since it is dereferenced here without a test. The caller
    // owns the reply and has to unref it; a null reply comes with the reason in error_text, which
    // stays untouched on success.
    GError* error = nullptr;
    // The call consumes the floating args, so callers build them inline and never free them. It
    // gives up after 5000 milliseconds.
    GVariant* reply = g_dbus_connection_call_sync(panel.bus, panel.item->bus_name.c_str(),
                                                  path.c_str(), interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error != nullptr) {
        error_text = std::string(method) + ": " + error->message;
        g_error_free(error);
    }
    return reply;
}

std::optional<std::string> item_string(Panel& panel, const char* name, std::string& error_text) {
    // A failed call gives no value and fills error_text. A property of an unexpected type also
    // gives no value but leaves error_text alone, and the callers then fall back to their "no
    // menu" message.
    GVariant* reply =
        call_item(panel, panel.item->object_path, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), error_text);
    if (reply == nullptr)
        return std::nullopt;
    GVariant* value = nullptr;
    // Unpacking the box yields a reference of its own, so both the value and the reply are
    // released below.
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> out;
    // The menu's address arrives as an object path and the other properties as strings;
    // g_variant_get_string reads both.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

// The menu's top-level rows, read with GetLayout from the root.
std::optional<json> menu_rows(Panel& panel, const std::string& menu_path, std::string& error_text) {
    GVariant* reply =
        call_item(panel, menu_path, "com.canonical.dbusmenu", "GetLayout",
                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error_text);
    if (reply == nullptr)
        return std::nullopt;
    json rows = json::array();
    // The reply holds a revision and then the root node, and the root node holds its id, its
    // properties and its children. Hence child 1 here and child 2 on the next line.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child comes wrapped in a variant, which has to be opened before its fields can be
        // read. Both layers are references to release.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        // The null in the last place skips the row's own children, so entries of a submenu do not
        // appear in the result.
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
        // These values stand in for properties the icon leaves out. A row sent with only a label
        // therefore counts as a standard, enabled and visible one.
        json row = {{"id", id}, {"label", ""}, {"type", "standard"}, {"enabled", true}, {"visible", true}};
        const gchar* text = nullptr;
        // The text points into props, and assigning it to the row copies it, so props may be
        // released at the end of the pass.
        if (g_variant_lookup(props, "label", "&s", &text))
            row["label"] = text;
        if (g_variant_lookup(props, "type", "&s", &text))
            row["type"] = text;
        gboolean flag = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &flag))
            row["enabled"] = flag != FALSE;
        if (g_variant_lookup(props, "visible", "b", &flag))
            row["visible"] = flag != FALSE;
        // Hidden rows are reported as well, marked by their "visible" value; it is click_row that
        // passes over them.
        rows.push_back(row);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return rows;
}

void answer_menu(Panel& panel) {
    if (!panel.item) {
        say({{"event", "error"}, {"message", "no icon has registered"}});
        return;
    }
    std::string error_text;
    // Failures of Id, Status and Menu go to error_text because the answer needs them. Title and
    // the two icon properties report to a throwaway string and become empty text when they cannot
    // be read.
    auto id = item_string(panel, "Id", error_text);
    auto status = item_string(panel, "Status", error_text);
    std::string ignored;
    auto title = item_string(panel, "Title", ignored);
    auto icon_name = item_string(panel, "IconName", ignored);
    auto icon_theme_path = item_string(panel, "IconThemePath", ignored);
    auto menu_path = item_string(panel, "Menu", error_text);
    std::optional<json> rows;
    if (menu_path)
        rows = menu_rows(panel, *menu_path, error_text);
    // When several reads fail, the message is that of the last one, since each failure overwrites
    // error_text.
    if (!id || !status || !rows) {
        say({{"event", "error"}, {"message", error_text.empty() ? "no menu" : error_text}});
        return;
    }
    say({{"event", "menu"},
         {"id", *id},
         {"status", *status},
         {"title", title.value_or("")},
         {"icon_name", icon_name.value_or("")},
         {"icon_theme_path", icon_theme_path.value_or("")},
         {"rows", *rows}});
}

// Clicks a top-level row as a panel does: dbusmenu's Event with "clicked" on the row's id.
void click_row(Panel& panel, const std::string& label) {
    if (!panel.item) {
        say({{"event", "error"}, {"message", "no icon has registered"}});
        return;
    }
    std::string error_text;
    // The menu is read afresh for every click, so the id sent belongs to the current layout and
    // not to an earlier "menu" answer.
    auto menu_path = item_string(panel, "Menu", error_text);
    std::optional<json> rows;
    if (menu_path)
        rows = menu_rows(panel, *menu_path, error_text);
    if (!rows) {
        say({{"event", "error"}, {"message", error_text.empty() ? "no menu" : error_text}});
        return;
    }
    for (const json& row : *rows) {
        // The label has to match exactly, mnemonic marks included: a row sent as "_Quit" is not
        // found by "Quit". Among rows with the same label the first visible one is clicked.
        if (row["label"] != label || !row["visible"].get<bool>())
            continue;
        // The arguments are the row's id, the event's name, a placeholder value and a zero
        // timestamp.
        GVariant* reply = call_item(panel, *menu_path, "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", row["id"].get<gint32>(), "clicked",
                                                  g_variant_new_int32(0), 0u),
                                    error_text);
        if (reply == nullptr) {
            say({{"event", "error"}, {"message", error_text}});
            return;
        }
        g_variant_unref(reply);
        // Said only once the icon's process has replied to the event.
        say({{"event", "clicked"}, {"label", label}});
        return;
    }
    say({{"event", "error"}, {"message", "no row labelled " + label}});
}

// The return value decides whether the watch stays: removing it goes together with quitting the
// loop.
gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
    auto* panel = static_cast<Panel*>(data);
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    // End of input is the ordinary way to stop and leaves the exit code as it was.
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_free(line);
        g_main_loop_quit(panel->loop);
        return G_SOURCE_REMOVE;
    }
    // The line can be null when no full line was available; the request is then empty and gets no
    // answer.
    std::string request = line != nullptr ? std::string(line, length) : std::string();
    g_free(line);
    // The line arrives with its ending. "click Quit\r\n" is cut to "click Quit", and the six
    // characters of "click " are then dropped to leave "Quit".
    while (!request.empty() && (request.back() == '\n' || request.back() == '\r'))
        request.pop_back();
    if (request == "menu")
        answer_menu(*panel);
    else if (request.starts_with("click "))
        click_row(*panel, request.substr(6));
    else if (!request.empty())
        say({{"event", "error"}, {"message", "unknown request " + request}});
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    Panel panel;
    GError* error = nullptr;
    panel.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (panel.bus == nullptr) {
        say({{"event", "error"}, {"message", error ? error->message : "no session bus"}});
        return 1;
    }
    panel.loop = g_main_loop_new(nullptr, FALSE);

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The third entry, the property setter, is null because the interface declares its properties
    // as read-only.
    static const GDBusInterfaceVTable vtable = {on_watcher_call, on_watcher_property, nullptr, {}};
    // The object is registered before the name is requested, so an icon that reacts to the name
    // appearing finds something to call.
    guint object =
        g_dbus_connection_register_object(panel.bus, "/StatusNotifierWatcher", node->interfaces[0],
                                          &vtable, &panel, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The callbacks take no captures, as C function pointers require, and reach the panel through
    // the data pointer. The second one runs when the name is refused and also if it is lost later.
    guint owner = g_bus_own_name_on_connection(
        panel.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) {
            say({{"event", "ready"}});
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* p = static_cast<Panel*>(data);
            say({{"event", "error"}, {"message", "the watcher name is taken"}});
            // Set before the loop quits, because main returns this value once the loop has ended.
            p->exit_code = 1;
            g_main_loop_quit(p->loop);
        },
        &panel, nullptr);

    GIOChannel* input = g_io_channel_unix_new(0);
    // Hang-up and error are watched too, so that a closed pipe wakes on_stdin and lets it end the
    // program.
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin,
                   &panel);

    g_main_loop_run(panel.loop);

    g_io_channel_unref(input);
    // The name and the object are given up before the connection is released, since both steps
    // still use it.
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(panel.bus, object);
    g_main_loop_unref(panel.loop);
    g_object_unref(panel.bus);
    return panel.exit_code;
}
