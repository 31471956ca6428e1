#include "base/io_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

// Members read these texts in error messages: the system's words, with the code only where the
// message has always carried it.
TEST(IoError, TextsAreTheSystemsWordsWithTheCodeWhereAsked) {
    EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
    EXPECT_EQ(errno_message(ENOENT), "No such file or directory (os error 2)");
    errno = EACCES;
    const IoError error = last_io_error();
    EXPECT_EQ(error.kind, IoKind::PermissionDenied);
    EXPECT_EQ(error.message, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kivo::base
