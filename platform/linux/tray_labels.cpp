/*
 * Rewrites menu text into the forms GTK parses. An accelerator is split at its last plus into
 * modifiers and key, the parts are looked up without regard to case, and the results are joined in
 * the order given. One unknown part makes the whole result empty, which the menu builder takes as
 * no accelerator to show.
 */
#include "platform/linux/tray_labels.h"

#include <cctype>
#include <string>

namespace kivo::platform::linux_tray {

std::string escape_mnemonics(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        if (c == '_')
            out += '_';
        out += c;
    }
    return out;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values, so bytes above 127 must pass through unsigned
    // char first.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string modifier(std::string_view name) {
    std::string key = lower(name);
    if (key == "cmdorctrl" || key == "commandorcontrol" || key == "ctrl" || key == "control")
        return "<Control>";
    if (key == "alt" || key == "option")
        return "<Alt>";
    if (key == "shift")
        return "<Shift>";
    // A bare "Cmd" becomes Super, while "CmdOrCtrl" was already taken as Control above.
    if (key == "super" || key == "meta" || key == "cmd" || key == "command")
        return "<Super>";
    return {};
}

// GDK key names of the punctuation that accelerators use.
std::string key_name(std::string_view key) {
    if (key.size() == 1) {
        switch (key[0]) {
            case ',':
                return "comma";
            case '.':
                return "period";
            case '/':
                return "slash";
            case ';':
                return "semicolon";
            case '=':
                return "equal";
            case '-':
                return "minus";
            case '+':
                return "plus";
            default:
                break;
        }
        if (std::isalnum(static_cast<unsigned char>(key[0])))
            return lower(key);
        return {};
    }
    std::string name = lower(key);
    if (name == "space" || name == "tab" || name == "escape" || name == "return" ||
        name == "delete")
        return name;
    if (name == "enter")
        return "Return";
    if (name.size() >= 2 && name[0] == 'f' && std::isdigit(static_cast<unsigned char>(name[1])))
        return "F" + name.substr(1);
    return {};
}

}  // namespace

std::string gtk_accelerator(std::string_view accelerator) {
    if (accelerator.empty())
        return {};
    // The key comes after the last "+"; "CmdOrCtrl++" names the plus key itself.
    std::string_view mods;
    std::string_view key_text;
    // Must come before the general split: for "CmdOrCtrl++" that one would leave an empty key.
    // Here the last two characters are dropped, giving the modifiers "CmdOrCtrl" and the key "+".
    if (accelerator.ends_with("++")) {
        mods = accelerator.substr(0, accelerator.size() - 2);
        key_text = "+";
    } else if (auto plus = accelerator.rfind('+'); plus != std::string_view::npos) {
        mods = accelerator.substr(0, plus);
        key_text = accelerator.substr(plus + 1);
    } else {
        key_text = accelerator;
    }
    std::string out;
    // Takes one modifier per pass: "CmdOrCtrl+Shift" adds "<Control>", leaves "Shift", then adds
    // "<Shift>" and ends, as no plus remains.
    while (!mods.empty()) {
        auto plus = mods.find('+');
        std::string mod = modifier(mods.substr(0, plus));
        // Dropping just the unknown modifier would show a different shortcut, "q" for "Hyper+Q".
        if (mod.empty())
            return {};
        out += mod;
        mods = plus == std::string_view::npos ? std::string_view{} : mods.substr(plus + 1);
    }
    std::string key = key_name(key_text);
    if (key.empty())
        return {};
    return out + key;
}

}  // namespace kivo::platform::linux_tray
