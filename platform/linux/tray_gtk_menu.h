#pragma once
// Builds a GtkMenu from the plain menu model. Internal to the Linux tray; main thread only.

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "platform/tray.h"

namespace kivo::platform::linux_tray {

// Where chosen ids go. Items hold it weakly, so a menu that outlives its tray reports nothing.
using ActivationSink = std::shared_ptr<std::function<void(const std::string& id)>>;

// A new, shown GtkMenu with a floating reference. Choosing an item hands its id to `sink` from an
// idle callback, after GTK has finished with the activation, so the handler may replace the menu.
GtkWidget* build_gtk_menu(const MenuModel& menu, const ActivationSink& sink);

// Replaces the items of `gtk_menu` with `menu`'s, keeping the GtkMenu itself: whoever exports it
// (the tray's dbusmenu server) follows its children and sends the panel only the change.
void refill_gtk_menu(GtkWidget* gtk_menu, const MenuModel& menu, const ActivationSink& sink);

}  // namespace kivo::platform::linux_tray
