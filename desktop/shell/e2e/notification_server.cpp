// Test helper for the end-to-end tests: a desktop notification server on the session bus, so that
// the program's real libnotify path can be watched without a desktop. It owns
// "org.freedesktop.Notifications", answers GetServerInformation, GetCapabilities, Notify and
// CloseNotification, and prints one JSON line per event on standard output:
//   {"event":"ready"}                                     once it owns the name
//   {"event":"notify","id":1,"app":"..","summary":"..","body":".."}
//   {"event":"close","id":1}
// It runs until SIGTERM or SIGINT. Exit code 1 when the name cannot be owned (another server has
// it), so a test never watches a server that hears nothing.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

// Runs a small D-Bus service on one GLib main loop. main() asks for the bus name and starts the
// loop; GIO then calls on_bus_acquired, which exports the object, before it requests the name, and
// on_name_acquired or on_name_lost once the bus has answered. Client calls reach on_method_call,
// which prints the event and then replies. The callbacks run on the loop's thread and share one
// Server on main's stack, so it needs no lock. GIO checks incoming calls against this XML, so
// argument types here and the formats in on_method_call must change together.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

struct Server {
    GMainLoop* loop = nullptr;
    // Last id handed out. It is raised before use, so the first notification gets 1 and 0 stays
    // free to mean "replaces nothing".
    std::uint32_t next_id = 0;
    // Exit code of the process; on_name_lost sets it to 1 before it stops the loop.
    int status = 0;
};

// nlohmann::json sorts its keys, so a notify line comes out as app, body, event, id, summary;
// readers should parse it rather than compare text. dump() throws on invalid UTF-8, which D-Bus
// strings cannot hold.
void print_line(const nlohmann::json& event) {
    std::fputs(event.dump().c_str(), stdout);
    std::fputc('\n', stdout);
    // Standard output into a pipe is block buffered; without the flush a waiting test would not
    // see the line.
    std::fflush(stdout);
}

void on_method_call(GDBusConnection* connection, const gchar*, const gchar* object_path,
                    const gchar* interface_name, const gchar* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer data) {
    auto& server = *static_cast<Server*>(data);
    std::string_view name = method;
    if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "kivo-e2e-notifications", "kivo", "1", "1.2"));
    } else if (name == "GetCapabilities") {
        // No "body-markup": bodies are shown as plain text, as the program sent them.
        const gchar* caps[] = {"body", nullptr};
        // The reply is a tuple even for one value; "^as" builds the string array from the
        // null-terminated list.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(^as)", const_cast<gchar**>(caps)));
    } else if (name == "Notify") {
        const gchar* app = nullptr;
        guint32 replaces = 0;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        // "&s" borrows the text from `parameters` instead of copying it, so nothing is freed here
        // and the pointers must not outlive that variant.
        g_variant_get_child(parameters, 0, "&s", &app);
        g_variant_get_child(parameters, 1, "u", &replaces);
        g_variant_get_child(parameters, 2, "&s", &icon);
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        // A non-zero `replaces` is echoed and leaves the counter alone: calls with 0, 0, 1, 0 get
        // ids 1, 2, 1, 3.
        std::uint32_t id = replaces != 0 ? replaces : ++server.next_id;
        print_line(
            {{"event", "notify"}, {"id", id}, {"app", app}, {"summary", summary}, {"body", body}});
        // Replying gives up the invocation, which holds `parameters`, so the borrowed strings are
        // printed before this.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        // No list of open notifications is kept: the line and the signal follow for whatever id
        // the caller names.
        print_line({{"event", "close"}, {"id", id}});
        // Reason 3: closed by a call to CloseNotification.
        g_dbus_connection_emit_signal(connection, nullptr, object_path, interface_name,
                                      "NotificationClosed", g_variant_new("(uu)", id, 3u), nullptr);
        // The method has no out arguments, so null stands for an empty reply. It is sent after the
        // signal on the same connection.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        // Each invocation must be answered once, or the caller waits until its timeout.
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
}

void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    // The null entries are the property getter and setter; the interface declares no properties.
    static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node == nullptr) {
        std::fprintf(stderr, "notification server: %s\n", error->message);
        g_error_free(error);
        return;
    }
    guint registered =
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, data, nullptr, &error);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go whether or not it succeeded.
    g_dbus_node_info_unref(node);
    if (registered == 0) {
        std::fprintf(stderr, "notification server: %s\n", error->message);
        g_error_free(error);
    }
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
    print_line({{"event", "ready"}});
}

// GIO also calls this when the bus cannot be reached or the connection closes; the connection may
// then be null, so it is left unused.
void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
    auto& server = *static_cast<Server*>(data);
    std::fprintf(stderr, "notification server: could not own %s on the session bus\n", name);
    server.status = 1;
    g_main_loop_quit(server.loop);
}

// g_unix_signal_add runs this from the main loop, not inside the signal handler, so GLib calls are
// allowed here. The status stays as it was, 0 after a normal run.
gboolean on_signal(gpointer data) {
    g_main_loop_quit(static_cast<Server*>(data)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    Server server;
    server.loop = g_main_loop_new(nullptr, FALSE);
    // DO_NOT_QUEUE has the bus refuse a taken name instead of queueing this process behind the
    // owner. The callbacks wait for the loop to run, so a quit from on_name_lost cannot come too
    // early.
    guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus_acquired,
                                 on_name_acquired, on_name_lost, &server, nullptr);
    g_unix_signal_add(SIGTERM, on_signal, &server);
    g_unix_signal_add(SIGINT, on_signal, &server);
    g_main_loop_run(server.loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(server.loop);
    return server.status;
}
