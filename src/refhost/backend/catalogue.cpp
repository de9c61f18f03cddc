/*
 * Appends each path to one shared string and notes its offset and length in the entry: after a
 * first path of 5 units, the next starts at 5.
 */
#include "refhost/backend/catalogue.h"

#include <limits>
#include <stdexcept>

#include "refhost/text/utf.h"

namespace refhost {

std::string Catalogue::PathUtf8(size_t index) const { return Utf16ToUtf8(Path(index)); }

void Catalogue::SetPath(CatalogueEntry& entry, std::u16string_view path) {
    if (path.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("entry path too long");
    entry.pathAt = names_.size();
    entry.pathLength = static_cast<uint32_t>(path.size());
    names_.append(path);
}

}  // namespace refhost
