#include "platform/text_locale.h"

#include <cwchar>

#include "platform/windows/wide_text.h"

namespace platform {

// The C library converts multibyte text with a code page, which holds few
// of Unicode's characters: nothing is changed, and names are taken in
// their wide or UTF-8 forms.
Utf8Conversions::Utf8Conversions() = default;
Utf8Conversions::~Utf8Conversions() = default;

bool Utf8ConversionsAvailable() { return false; }

bool WideToUtf8(const wchar_t* wide, std::string* utf8) { return windows::Utf8(wide, std::wcslen(wide), utf8); }

}  // namespace platform
