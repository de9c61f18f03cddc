#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Sets `name` the way the system's own programs see it: through the wide
// API on Windows, where the code page cannot hold every character.
void SetVariable(const char* name, const std::wstring& wideValue, const std::string& utf8Value) {
#ifdef _WIN32
    (void)utf8Value;
    const std::wstring wideName(name, name + std::char_traits<char>::length(name));
    ASSERT_TRUE(::SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str()));
#else
    (void)wideValue;
    ASSERT_EQ(::setenv(name, utf8Value.c_str(), 1), 0);
#endif
}

// A value outside any code page (é, 日本, an emoji beyond the 16-bit range)
// comes back as its UTF-8 bytes; an unset variable as empty text.
TEST(Environment, ReadsAValueAsUtf8) {
    constexpr char kName[] = "ARCFILTER_PLATFORM_TEST_VALUE";
    const std::string utf8 = "p\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80";
    SetVariable(kName, L"p\u00e9-\u65e5\u672c-\U0001F600", utf8);
    EXPECT_EQ(platform::EnvironmentVariable(kName), utf8);
    EXPECT_EQ(platform::EnvironmentVariable("ARCFILTER_PLATFORM_TEST_UNSET"), "");
}

}  // namespace
