#include "refhost/sevenzip/header_check.h"

#include <string>

namespace refhost {

namespace {

// The first folder of several files whose one coder is Copy and whose
// packed stream is shorter than what it unpacks to. A folder of one file
// libarchive reads to the packed end and reports as truncated.
std::string ShortCopyFolder(const StreamsInfo& streams) {
    size_t pack = 0;  // the folder's first packed stream: folders take them in order
    for (size_t f = 0; f < streams.folders.size(); ++f) {
        const HeaderFolder& folder = streams.folders[f];
        const bool severalFiles = f < streams.folderStreams.size() && streams.folderStreams[f] > 1;
        if (severalFiles && folder.coders.size() == 1 && IsCopyCoder(folder.coders[0]) && folder.packedStreams == 1 &&
            pack < streams.packSizes.size() && streams.packSizes[pack] < folder.unpackSize()) {
            return "folder " + std::to_string(f + 1) + " is stored (Copy) in " +
                   std::to_string(streams.packSizes[pack]) + " packed bytes but unpacks to " +
                   std::to_string(folder.unpackSize());
        }
        if (folder.packedStreams > streams.packSizes.size() - pack) return {};
        pack += static_cast<size_t>(folder.packedStreams);
    }
    return {};
}

}  // namespace

std::string HeaderFault(const StoredFiles& files, const StreamsInfo& streams) {
    if (files.nameBytesLeft != 0) {
        return "the names block holds " + std::to_string(files.nameBytesLeft) + " bytes more than the names of its " +
               std::to_string(files.count) + " files";
    }
    return ShortCopyFolder(streams);
}

}  // namespace refhost
