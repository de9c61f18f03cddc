#include "platform/text_locale.h"

#include <locale.h>

#include <cstdint>

namespace platform {

namespace {

locale_t Utf8Locale() {
    static const locale_t utf8 = [] {
        locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (loc == static_cast<locale_t>(0)) loc = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        return loc;
    }();
    return utf8;
}

}  // namespace

Utf8Conversions::Utf8Conversions() {
    if (Utf8Locale() != static_cast<locale_t>(0)) previous_ = ::uselocale(Utf8Locale());
}

Utf8Conversions::~Utf8Conversions() {
    if (previous_ != nullptr) ::uselocale(static_cast<locale_t>(previous_));
}

bool Utf8ConversionsAvailable() { return Utf8Locale() != static_cast<locale_t>(0); }

// wchar_t holds a code point here (UTF-32).
bool WideToUtf8(const wchar_t* wide, std::string* utf8) {
    utf8->clear();
    for (; *wide != L'\0'; ++wide) {
        const auto point = static_cast<uint32_t>(*wide);
        if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        if (point < 0x80) {
            utf8->push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            utf8->push_back(static_cast<char>(0xC0 | (point >> 6)));
            utf8->push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else if (point < 0x10000) {
            utf8->push_back(static_cast<char>(0xE0 | (point >> 12)));
            utf8->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            utf8->push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else {
            utf8->push_back(static_cast<char>(0xF0 | (point >> 18)));
            utf8->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
            utf8->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            utf8->push_back(static_cast<char>(0x80 | (point & 0x3F)));
        }
    }
    return true;
}

}  // namespace platform
