/*
 * Checks the path from a program's location to the command line of a desktop entry and back. The
 * first two tests fix the exact text produced by quoting one argument and by escaping a value for
 * the file. The third starts from text as it stands in a file, and its closing loop chains all
 * three functions, so a change to the writing side that the reader does not follow fails there.
 */
#include "platform/desktop_exec.h"

#include <gtest/gtest.h>

namespace kivo::platform {
namespace {

// A percent sign is doubled but does not force quotes by itself, so /x/100%/kivo stays bare. An
// empty argument still needs a pair of quotes to exist at all, and a line feed or tab gives
// nullopt instead of text.
TEST(DesktopExec, QuotesOnlyWhatNeedsQuoting) {
    struct Case {
        const char* argument;
        std::optional<std::string> exec;
    };
    for (const Case& c : {
             Case{"/opt/kivo/kivo-desktop", "/opt/kivo/kivo-desktop"},
             Case{"/opt/kivo-1.2_x+y=z,@:/kivo", "/opt/kivo-1.2_x+y=z,@:/kivo"},
             Case{"/x/100%/kivo", "/x/100%%/kivo"},
             Case{"/home/a b/kivo", "\"/home/a b/kivo\""},
             Case{"/x/$HOME/kivo", "\"/x/\\$HOME/kivo\""},
             Case{"/x/a\"b", "\"/x/a\\\"b\""},
             Case{"/x/a\\b", "\"/x/a\\\\b\""},
             Case{"/x/a`b", "\"/x/a\\`b\""},
             Case{"/x/it's/50% (old)", "\"/x/it's/50%% (old)\""},
             Case{"/x/~a;b&c|d<e>f*g?h#i", "\"/x/~a;b&c|d<e>f*g?h#i\""},
             Case{"", "\"\""},
             Case{"/x/a\nb", std::nullopt},
             Case{"/x/a\tb", std::nullopt},
         })
        EXPECT_EQ(exec_argument(c.argument), c.exec) << c.argument;
}

// This layer comes on top of the quoting: the two backslashes that quoting leaves in "/x/a\\b"
// become four, while spaces and quotes pass unchanged.
TEST(DesktopExec, EscapesTheValueForTheFile) {
    EXPECT_EQ(escape_entry_value("/a b/k"), "/a b/k");
    EXPECT_EQ(escape_entry_value("\"/x/a\\\\b\""), "\"/x/a\\\\\\\\b\"");
    EXPECT_EQ(escape_entry_value("a\nb\tc\rd"), "a\\nb\\tc\\rd");
}

TEST(DesktopExec, ReadsTheArgumentsBack) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* value;  // as written in the file
        std::optional<Args> arguments;
    };
    // The file's escapes are undone before the split, so /a\sb gives two arguments. A lone %u
    // comes back as it is, but %% becomes one percent sign.
    for (const Case& c : {
             Case{"/opt/kivo/kivo-desktop %u", Args{"/opt/kivo/kivo-desktop", "%u"}},
             Case{"\"/opt/kivo/kivo-desktop\"", Args{"/opt/kivo/kivo-desktop"}},
             Case{"  \"/home/a b/kivo\"   --x ", Args{"/home/a b/kivo", "--x"}},
             Case{"\"/x/\\\\$HOME/kivo\"", Args{"/x/$HOME/kivo"}},
             Case{"\"/x/a\\\\\\\\b\"", Args{"/x/a\\b"}},
             Case{"\"/x/a\\\\\"b\"", Args{"/x/a\"b"}},
             Case{"/x/100%%/kivo", Args{"/x/100%/kivo"}},
             Case{"/a\\sb", Args{"/a", "b"}},
             Case{"", Args{}},
             Case{"\"/unterminated", std::nullopt},
         })
        EXPECT_EQ(exec_arguments(c.value), c.arguments) << c.value;

    // Whatever is written reads back as the one argument it was.
    for (const char* path :
         {"/opt/kivo/kivo-desktop", "/home/a b/kivo", "/x/$HOME/%/a\"b\\c`d", "/x/it's (old)"})
        EXPECT_EQ(exec_arguments(escape_entry_value(*exec_argument(path))), Args{path}) << path;
}

}  // namespace
}  // namespace kivo::platform
