#include "platform/text_locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>

namespace {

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
