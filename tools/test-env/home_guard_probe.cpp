// A test program with one test that passes, for home.test.mjs: it shows what the guard every test
// program links (base/test_home_guard.cpp) does with the HOME it is given.

#include <gtest/gtest.h>

TEST(HomeGuardProbe, Passes) {
    SUCCEED();
}
