#include "refhost/sevenzip/folder_route.h"

#include "refhost/sevenzip/coder_stage.h"

namespace refhost {

FolderPath RouteFolder(const HeaderFolder& folder) {
    bool beyondLibarchive = false;
    for (const HeaderCoder& coder : folder.coders) {
        const StageMethod* method = FindStageMethod(coder.method);
        // A coder the folder decoder lacks leaves the folder to libarchive,
        // which decodes it or says why not.
        if (method == nullptr) return FolderPath::kLibarchive;
        beyondLibarchive = beyondLibarchive || !method->libarchiveDecodes;
    }
    if (beyondLibarchive) return FolderPath::kFolderDecoder;
    const bool lzma2 = folder.coders.size() == 1 && folder.coders[0].method == kLzma2Method &&
                       folder.coders[0].inStreams == 1 && folder.coders[0].outStreams == 1 &&
                       folder.packedStreams == 1 && folder.unpackSizes.size() == 1;
    return lzma2 ? FolderPath::kParallelLzma2 : FolderPath::kLibarchive;
}

}  // namespace refhost
