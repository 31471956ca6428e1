#pragma once
// How menu texts reach GTK. Internal to the Linux tray.

#include <string>
#include <string_view>

namespace kivo::platform::linux_tray {

// GTK menu labels treat "_" as the mnemonic marker (and the desktop's menu exporter does the same),
// so every underscore is doubled to show as written: "snake_case" stays "snake_case". "&" means
// nothing to GTK and passes unchanged.
std::string escape_mnemonics(std::string_view label);

// "Alt+Space", "CmdOrCtrl+," and the like in GTK's accelerator syntax ("<Alt>space",
// "<Control>comma"); the empty text for anything it cannot read.
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace kivo::platform::linux_tray
