/*
 * Checks the text conversions as plain string tables, without a display or any GTK widget; a
 * failure prints the input that caused it.
 */
#include "platform/linux/tray_labels.h"

#include <gtest/gtest.h>

namespace kivo::platform::linux_tray {
namespace {

TEST(TrayLabels, UnderscoresAreDoubledAndAmpersandsKept) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // "__" must give four underscores: each one is doubled by itself, and an existing pair is not
    // taken as already escaped.
    for (const Case& c :
         {Case{"snake_case", "snake__case"}, Case{"R&D", "R&D"}, Case{"__", "____"}, Case{"", ""},
          Case{"Join on Zoom & take notes", "Join on Zoom & take notes"}}) {
        EXPECT_EQ(escape_mnemonics(c.in), c.out) << c.in;
    }
}

TEST(TrayLabels, AcceleratorsInGtkSyntax) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The last two inputs are refused for different reasons: an unknown modifier, and a missing
    // key.
    for (const Case& c :
         {Case{"Alt+Space", "<Alt>space"}, Case{"CmdOrCtrl+,", "<Control>comma"},
          Case{"CmdOrCtrl+Q", "<Control>q"}, Case{"CmdOrCtrl+Shift+F5", "<Control><Shift>F5"},
          Case{"CmdOrCtrl++", "<Control>plus"}, Case{"", ""}, Case{"Hyper+Q", ""},
          Case{"CmdOrCtrl+", ""}}) {
        EXPECT_EQ(gtk_accelerator(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace kivo::platform::linux_tray
