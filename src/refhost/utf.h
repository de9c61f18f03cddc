// UTF-8 and UTF-16 conversions; ill-formed input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace refhost {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Appends the UTF-8 form of `text` to `out`.
void AppendUtf16AsUtf8(std::u16string_view text, std::string* out);

}  // namespace refhost
