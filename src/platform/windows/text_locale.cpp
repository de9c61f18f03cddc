#include "platform/text_locale.h"

namespace platform {

// The C library converts multibyte text with a code page, which holds few
// of Unicode's characters: nothing is changed, and names are taken in
// their UTF-8 form.
Utf8Conversions::Utf8Conversions() = default;
Utf8Conversions::~Utf8Conversions() = default;

bool Utf8ConversionsAvailable() { return false; }

}  // namespace platform
