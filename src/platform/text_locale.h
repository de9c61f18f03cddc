// Text conversions that do not depend on the locale the process runs in:
// the multibyte conversions of C libraries (libarchive's names) made UTF-8
// where the system can, and wide characters as UTF-8.
#pragma once

#include <string>

namespace platform {

// While one lives, the thread's multibyte conversions are UTF-8, where
// Utf8ConversionsAvailable says the system has a UTF-8 locale; else it
// does nothing.
class Utf8Conversions {
public:
    Utf8Conversions();
    ~Utf8Conversions();
    Utf8Conversions(const Utf8Conversions&) = delete;
    Utf8Conversions& operator=(const Utf8Conversions&) = delete;

private:
    void* previous_ = nullptr;  // the thread's locale before
};

// Whether Utf8Conversions makes multibyte text UTF-8 here. Where it does
// not (Windows, whose C library converts with the code page), a library's
// names are taken in their UTF-8 or wide forms.
bool Utf8ConversionsAvailable();

// `wide` (the system's wide characters: UTF-16 on Windows, UTF-32
// elsewhere) as UTF-8 in `utf8`; false when it is not valid (a lone
// surrogate, a value past U+10FFFF).
bool WideToUtf8(const wchar_t* wide, std::string* utf8);

}  // namespace platform
