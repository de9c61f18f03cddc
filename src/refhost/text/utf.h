// UTF-8, UTF-16 and Latin-1 conversions; ill-formed input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace refhost {

// Whether `text` is well-formed UTF-8: no overlong form, surrogate or
// value past U+10FFFF.
bool IsValidUtf8(std::string_view text);

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Makes each unit of `text` that is half of no surrogate pair U+FFFD; the
// other units stay as they are.
void ReplaceLoneSurrogates(std::u16string* text);

// Appends the UTF-8 form of `text` to `out`.
void AppendUtf16AsUtf8(std::u16string_view text, std::string* out);

// One character per byte, as Latin-1 reads it.
std::u16string Latin1ToUtf16(std::string_view text);

}  // namespace refhost
