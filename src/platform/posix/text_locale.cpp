/*
 * Switches the calling thread to a UTF-8 locale and back, sharing one locale object that is made
 * on first use and never freed.
 */
#include "platform/text_locale.h"

#include <locale.h>

namespace platform {

namespace {

locale_t Utf8Locale() {
    static const locale_t utf8 = [] {
        // With a zero base, the categories outside the mask are those of "C".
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
    // Null when the constructor switched nothing.
    if (previous_ != nullptr) ::uselocale(static_cast<locale_t>(previous_));
}

bool Utf8ConversionsAvailable() { return Utf8Locale() != static_cast<locale_t>(0); }

}  // namespace platform
