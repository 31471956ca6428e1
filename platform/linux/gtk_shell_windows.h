#pragma once
// For the other GTK pieces of the Linux platform (the file chooser): the GTK window behind one of
// the shell's windows, so that a dialog can open over it.

#include <gtk/gtk.h>

#include <string_view>

#include "platform/shell.h"

namespace kivo::platform {

// The GtkWindow of the window `label` of a shell made by make_gtk_shell; null for another kind of
// shell or when no such window exists. Main thread only.
GtkWindow* gtk_shell_window(Shell& shell, std::string_view label);

}  // namespace kivo::platform
