// The stack-guard check itself: what passes, what fails, and that a
// passing value never asks the host's switch.
#include <gtest/gtest.h>

#include "guard/stack_guard.h"
#include "hostlibs/hostcore.h"

namespace {

TEST(GuardCheck, CookieIsSetWithItsTopBitsClear) {
    const uint64_t cookie = GuardCookie();
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(cookie & ~kCookieMask, 0u);
    EXPECT_NE(cookie, 0x00002B992DDFA232ull) << "the load-time value replaced the built-in one";
}

TEST(GuardCheck, PassingValueNeverAsksTheSwitch) {
    const uint32_t before = HostCoreSwitchQueries();
    for (int i = 0; i < 100; ++i) GuardCheck(GuardCookie());
    EXPECT_EQ(HostCoreSwitchQueries(), before);
}

TEST(GuardCheck, OnlyTheIntactCookiePasses) {
    const uint64_t cookie = GuardCookie();
    EXPECT_TRUE(GuardValuePasses(cookie));
    EXPECT_FALSE(GuardValuePasses(cookie ^ 1u));
    EXPECT_FALSE(GuardValuePasses(0));
    EXPECT_FALSE(GuardValuePasses(cookie | (uint64_t{1} << 48)));
    EXPECT_FALSE(GuardValuePasses(cookie | (uint64_t{0xFFFF} << 48)));
}

}  // namespace
