/*
 * Turns menu entries into GTK widgets and carries the id of a chosen item back to the sink. An
 * item that can be chosen has its own ItemData, freed with its signal connection; activation
 * copies it for an idle callback, which looks the handler up only when it runs. Submenus are built
 * by recursion with the same sink, so their items report the same way.
 */
#include "platform/linux/tray_gtk_menu.h"

#include "platform/linux/tray_labels.h"

namespace kivo::platform::linux_tray {
namespace {

struct ItemData {
    std::weak_ptr<std::function<void(const std::string&)>> sink;
    std::string id;
};

gboolean deliver_choice(gpointer data) {
    auto* item = static_cast<ItemData*>(data);
    // The lock fails once the tray is gone, and the second test covers a sink with no handler set
    // yet. While the call runs, the locked pointer keeps the function alive.
    if (auto sink = item->sink.lock(); sink && *sink)
        (*sink)(item->id);
    delete item;
    return G_SOURCE_REMOVE;
}

void on_item_activate(GtkMenuItem*, gpointer data) {
    const auto* item = static_cast<const ItemData*>(data);
    // The callback gets its own copy, since a refill before it runs destroys the item and frees
    // the original.
    g_idle_add(deliver_choice, new ItemData{*item});
}

void free_item_data(gpointer data, GClosure*) {
    delete static_cast<ItemData*>(data);
}

void set_accelerator(GtkWidget* item, const std::string& accelerator) {
    std::string gtk_text = gtk_accelerator(accelerator);
    if (gtk_text.empty())
        return;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk_text.c_str(), &key, &mods);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    // This only changes what the label shows: no accelerator group is involved, so the key itself
    // is not bound.
    if (key != 0 && GTK_IS_ACCEL_LABEL(child))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
}

GtkWidget* build_entry(const MenuEntry& entry, const ActivationSink& sink) {
    if (entry.kind == MenuEntry::Kind::separator)
        return gtk_separator_menu_item_new();

    std::string label = escape_mnemonics(entry.label);
    GtkWidget* item = entry.kind == MenuEntry::Kind::check
                          ? gtk_check_menu_item_new_with_mnemonic(label.c_str())
                          : gtk_menu_item_new_with_mnemonic(label.c_str());
    // Set before "activate" is connected below, because changing the state emits that signal and
    // would report a choice nobody made.
    if (entry.kind == MenuEntry::Kind::check)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
    gtk_widget_set_sensitive(item, entry.enabled);
    set_accelerator(item, entry.accelerator);

    if (entry.kind == MenuEntry::Kind::submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_gtk_menu(entry.children, sink));
    } else {
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                              new ItemData{sink, entry.id}, free_item_data, GConnectFlags{});
    }
    return item;
}

}  // namespace

GtkWidget* build_gtk_menu(const MenuModel& menu, const ActivationSink& sink) {
    GtkWidget* gtk_menu = gtk_menu_new();
    refill_gtk_menu(gtk_menu, menu, sink);
    return gtk_menu;
}

void refill_gtk_menu(GtkWidget* gtk_menu, const MenuModel& menu, const ActivationSink& sink) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_menu));
    // The list is GTK's copy, so destroying children does not disturb the walk.
    for (GList* child = children; child != nullptr; child = child->next)
        gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(children);
    for (const MenuEntry& entry : menu)
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), build_entry(entry, sink));
    gtk_widget_show_all(gtk_menu);
}

}  // namespace kivo::platform::linux_tray
