// Names made safe to print: an archive's entry names and the reasons that
// quote them reach a terminal, where a control byte would act.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace refhost {

// Appends `text` with every control character (below 0x20, and 0x7F) as '?'.
void AppendPrintable(std::string& out, std::string_view text);
// The same, in place, for what `out` holds from `start` on.
void MakePrintable(std::string& out, size_t start);

std::string Printable(std::string_view text);

}  // namespace refhost
