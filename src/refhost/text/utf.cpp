/*
 * Converts text between UTF-8, UTF-16 and Latin-1, and checks UTF-8. The check and the conversion
 * from UTF-8 share one decoder, so what the first rejects is what the second replaces. The
 * conversions to and from UTF-8 size their output for the worst case, write through a raw pointer
 * and then cut the string to what was written.
 */
#include "refhost/text/utf.h"

#include <cstdint>

namespace refhost {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes `cp` at `out`; returns the byte after it.
char* PutUtf8(char* out, char32_t cp) {
    // The size of `cp` picks the length: 0xE9 takes the second branch and gives C3 A9. Surrogates
    // are not checked here, so the caller replaces them first and leaves room for up to four
    // bytes.
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Decodes the sequence at text[i]: its code point and length, or false
// when it is ill-formed (then one byte stands for U+FFFD).
bool DecodeUtf8(std::string_view text, size_t i, char32_t* cp, size_t* length) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
        *cp = lead;
        *length = 1;
        return true;
    }
    size_t n = 0;
    char32_t value = 0;
    // The high bits of the lead byte give the length and its low bits begin the value. A stray
    // continuation byte (0x80 to 0xBF) or a byte from 0xF8 up fits no case.
    if ((lead & 0xE0) == 0xC0) {
        n = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4;
        value = lead & 0x07;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text is ill-formed; the loop below relies on this to
    // stay inside the view.
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
        const auto next = static_cast<uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (value < kMinimum[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *cp = value;
    *length = n;
    return true;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        size_t length = 0;
        if (!DecodeUtf8(text, i, &cp, &length)) return false;
        i += length;
    }
    return true;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    // Never more UTF-16 units than UTF-8 bytes.
    std::u16string out(text.size(), u'\0');
    char16_t* put = out.data();
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            *put++ = lead;
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t length = 0;
        if (!DecodeUtf8(text, i, &cp, &length)) {
            *put++ = static_cast<char16_t>(kReplacement);
            // Only one byte is passed over, so a good character after a broken sequence survives:
            // E2 41 gives U+FFFD, then 'A'.
            i += 1;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here: its upper bits, 0x3D, give D83D and its low ten, 0x200,
            // give DE00.
            cp -= 0x10000;
            *put++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *put++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *put++ = static_cast<char16_t>(cp);
        }
        i += length;
    }
    out.resize(static_cast<size_t>(put - out.data()));
    return out;
}

void ReplaceLoneSurrogates(std::u16string* text) {
    std::u16string& units = *text;
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit < 0xD800 || unit > 0xDFFF) continue;
        // A high half counts only with a low half right after it, and both are then passed over. A
        // low half met on its own, or a high half at the end, is replaced.
        if (unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        units[i] = static_cast<char16_t>(kReplacement);
    }
}

void AppendUtf16AsUtf8(std::u16string_view text, std::string* out) {
    // Never more than three UTF-8 bytes per UTF-16 unit.
    const size_t start = out->size();
    // A surrogate pair becomes four bytes, within the six its two units reserve.
    out->resize(start + 3 * text.size());
    char* put = out->data() + start;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp < 0x80) {
            *put++ = static_cast<char>(cp);
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        put = PutUtf8(put, cp);
    }
    out->resize(static_cast<size_t>(put - out->data()));
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    AppendUtf16AsUtf8(text, &out);
    return out;
}

std::u16string Latin1ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // Without the step through uint8_t, a signed char of 0xE9 would become U+FFE9 instead of
    // U+00E9.
    for (char c : text) out += static_cast<char16_t>(static_cast<uint8_t>(c));
    return out;
}

}  // namespace refhost
