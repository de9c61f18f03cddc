#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

#ifdef _WIN32
constexpr char kNullDevice[] = "NUL";
#else
constexpr char kNullDevice[] = "/dev/null";
#endif

// The null device is a character device, as a terminal is, but no one
// types at it: standard input from it is no terminal, and the hidden line
// is not asked for (nothing waits for typing).
TEST(Terminal, TheNullDeviceIsNoTerminal) {
    ASSERT_NE(std::freopen(kNullDevice, "rb", stdin), nullptr);
    EXPECT_FALSE(platform::IsTerminal(platform::StandardStream::kInput));
    std::string line = "left over";
    EXPECT_EQ(platform::ReadHiddenLine("unseen prompt: ", 16, &line), platform::HiddenLine::kNoTerminal);
    EXPECT_TRUE(line.empty());
}

}  // namespace
