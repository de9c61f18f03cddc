// Multibyte text of C libraries (libarchive's names) as UTF-8, whatever
// locale the process runs in, where the system can.
#pragma once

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
// names are taken in their UTF-8 form.
bool Utf8ConversionsAvailable();

}  // namespace platform
