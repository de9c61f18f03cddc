#include "platform/text_locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct WideCase {
    std::wstring wide;
    bool valid;
    std::string utf8;
};

TEST(TextLocale, WideToUtf8) {
    // Written as code units, so that the UTF-16 of Windows and the UTF-32
    // elsewhere each get their own form of the same characters.
    const bool utf16 = sizeof(wchar_t) == 2;
    const std::wstring emoji =
        utf16 ? std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)} : std::wstring(1, wchar_t(0x1F600));
    const std::vector<WideCase> cases = {
        {L"", true, ""},
        {L"plain/name.txt", true, "plain/name.txt"},
        {std::wstring(1, wchar_t(0xE9)), true, "\xC3\xA9"},
        {std::wstring{wchar_t(0x65E5), wchar_t(0x672C)}, true, "\xE6\x97\xA5\xE6\x9C\xAC"},
        {emoji, true, "\xF0\x9F\x98\x80"},
        {std::wstring{L'a', wchar_t(0xD800), L'b'}, false, ""},  // a lone surrogate
        {std::wstring{wchar_t(0xDE00)}, false, ""},              // a trailing half alone
    };
    for (const WideCase& c : cases) {
        std::string utf8 = "left over";
        EXPECT_EQ(platform::WideToUtf8(c.wide.c_str(), &utf8), c.valid) << c.utf8;
        if (c.valid) {
            EXPECT_EQ(utf8, c.utf8);
        }
    }
}

// Inside the scope the C library's multibyte conversions read UTF-8, where
// the system has a UTF-8 locale (not Windows); after it, the thread's
// locale is the one it had.
TEST(TextLocale, Utf8ConversionsScope) {
#ifdef _WIN32
    EXPECT_FALSE(platform::Utf8ConversionsAvailable());
#else
    EXPECT_TRUE(platform::Utf8ConversionsAvailable());
#endif
    const size_t before = MB_CUR_MAX;
    {
        platform::Utf8Conversions scope;
        if (platform::Utf8ConversionsAvailable()) {
            std::mbstate_t state{};
            wchar_t point = 0;
            EXPECT_EQ(std::mbrtowc(&point, "\xC3\xA9", 2, &state), 2u);
            EXPECT_EQ(static_cast<unsigned>(point), 0xE9u);
            EXPECT_GT(MB_CUR_MAX, 1u);
        } else {
            EXPECT_EQ(MB_CUR_MAX, before);
        }
    }
    EXPECT_EQ(MB_CUR_MAX, before);
}

}  // namespace
