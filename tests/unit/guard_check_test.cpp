// The stack-guard check itself: what passes, what fails, and that a
// passing value never asks the host's switch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "filter/stack_guard.h"
#include "standins/hostcore.h"

#ifndef _WIN32
#include <setjmp.h>

#include "standins/winplat.h"
#include "standins/winplat_handler.h"
#endif

// The module cookie that every guarded frame of the filter reads.
extern "C" uintptr_t __stack_chk_guard;

namespace {

int OverrunExitStatus() {
#ifdef _WIN32
    return static_cast<int>(kStackBufferOverrun);
#else
    return WinplatExitStatusFor(kStackBufferOverrun);
#endif
}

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

// Values a damaged frame may hand back, made from the cookie of the process
// that runs the check (a death test's child on Windows has its own).
struct BadValue {
    const char* what;
    uint64_t (*from)(uint64_t cookie);
};

const BadValue kBadValues[] = {
    {"lowest bit flipped", [](uint64_t c) { return c ^ 1u; }},
    {"bit 47 flipped", [](uint64_t c) { return c ^ (uint64_t{1} << 47); }},
    {"zero", [](uint64_t) { return uint64_t{0}; }},
    {"all bits flipped", [](uint64_t c) { return ~c; }},
    {"bit 48 set", [](uint64_t c) { return c | (uint64_t{1} << 48); }},
    {"top 16 bits set", [](uint64_t c) { return c | (uint64_t{0xFFFF} << 48); }},
};

// With the switch off, a failing check ends the process with the overrun
// status; a check that wrongly passed would return and the child exit 0.
TEST(GuardCheckDeathTest, ValueOtherThanTheCookieFails) {
    for (const BadValue& bad : kBadValues) {
        EXPECT_EXIT(
            {
                HostCoreSetUseNewSBOHandler(0);
                GuardCheck(bad.from(GuardCookie()));
                std::exit(0);
            },
            ::testing::ExitedWithCode(OverrunExitStatus()), "")
            << bad.what;
    }
}

// A value equal to the cookie fails when the cookie's own top bits have been
// damaged: the second step of the check, which no value differing from the
// cookie reaches.
TEST(GuardCheckDeathTest, CookieWithTopBitsSetFailsAgainstItself) {
    for (const uint64_t top : {uint64_t{1} << 48, uint64_t{0x8000} << 48, uint64_t{0xFFFF} << 48}) {
        EXPECT_EXIT(
            {
                HostCoreSetUseNewSBOHandler(0);
                __stack_chk_guard = static_cast<uintptr_t>(GuardCookie() | top);
                GuardCheck(GuardCookie());
                std::exit(0);
            },
            ::testing::ExitedWithCode(OverrunExitStatus()), "")
            << std::hex << top;
    }
}

#ifndef _WIN32
// The raised exception as the platform's handler sees it; the handler jumps
// back to the test, as a host's handler would leave the filter's frame.
struct Raised {
    int count = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint32_t argumentCount = 0;
    const uintptr_t* arguments = nullptr;
};
Raised g_raised;
sigjmp_buf g_back;

void CatchRaise(uint32_t code, uint32_t flags, uint32_t argumentCount, const uintptr_t* arguments) {
    g_raised = {g_raised.count + 1, code, flags, argumentCount, arguments};
    siglongjmp(g_back, 1);
}

TEST(GuardCheck, FailingValueAsksTheSwitchOnceAndRaisesTheOverrun) {
    const WinplatExceptionHandler previous = WinplatSetExceptionHandler(&CatchRaise);
    HostCoreSetUseNewSBOHandler(1);
    for (const BadValue& bad : kBadValues) {
        g_raised = {};
        g_raised.arguments = reinterpret_cast<const uintptr_t*>(&g_raised);  // must come back null
        const uint32_t queries = HostCoreSwitchQueries();
        bool returned = false;
        if (sigsetjmp(g_back, 0) == 0) {
            GuardCheck(bad.from(GuardCookie()));
            returned = true;
        }
        EXPECT_FALSE(returned) << bad.what;
        EXPECT_EQ(HostCoreSwitchQueries() - queries, 1u) << bad.what;
        EXPECT_EQ(g_raised.count, 1) << bad.what;
        EXPECT_EQ(g_raised.code, kStackBufferOverrun) << bad.what;
        EXPECT_EQ(g_raised.flags, uint32_t{EXCEPTION_NONCONTINUABLE}) << bad.what;
        EXPECT_EQ(g_raised.argumentCount, 0u) << bad.what;
        EXPECT_EQ(g_raised.arguments, nullptr) << bad.what;
    }
    WinplatSetExceptionHandler(previous);
}
#endif

}  // namespace
