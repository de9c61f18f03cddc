/*
 * Puts '?' in place of each control byte, one for one, so the text keeps its length.
 */
#include "refhost/text/printable.h"

namespace refhost {

void AppendPrintable(std::string& out, std::string_view text) {
    const size_t start = out.size();
    out.append(text);
    MakePrintable(out, start);
}

void MakePrintable(std::string& out, size_t start) {
    for (size_t i = start; i < out.size(); ++i) {
        // As a signed char, a byte from 0x80 up would compare below 0x20 and UTF-8 names would be
        // lost.
        const auto u = static_cast<unsigned char>(out[i]);
        if (u < 0x20 || u == 0x7F) out[i] = '?';
    }
}

std::string Printable(std::string_view text) {
    std::string out;
    AppendPrintable(out, text);
    return out;
}

}  // namespace refhost
