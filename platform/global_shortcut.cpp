/*
 * Builds accelerator text with the modifiers in a fixed order: control and alt with "n" give
 * "<Control><Alt>n".
 */
#include "platform/global_shortcut.h"

namespace kivo::platform {

std::string Shortcut::accelerator() const {
    std::string text;
    if (control)
        text += "<Control>";
    if (shift)
        text += "<Shift>";
    if (alt)
        text += "<Alt>";
    if (super)
        text += "<Super>";
    return text + key;
}

}  // namespace kivo::platform
