#include "refhost/sevenzip/folder_route.h"

#include "refhost/sevenzip/coder_stage.h"

namespace refhost {

namespace {

bool OneInOneOut(const HeaderCoder& coder) { return coder.inStreams == 1 && coder.outStreams == 1; }

// Where the workers' LZMA2 path may take the folder: one LZMA2 coder over
// the one packed stream, alone or under one filter whose input is the LZMA2
// coder's output and whose output is as long.
bool ParallelShape(const HeaderFolder& folder, FolderRoute* route) {
    if (folder.packedStreams != 1 || folder.unpackSizes.size() != folder.coders.size()) return false;
    for (const HeaderCoder& coder : folder.coders) {
        if (!OneInOneOut(coder)) return false;
    }
    if (folder.coders.size() == 1) {
        route->lzma2 = 0;
        return folder.coders[0].method == kLzma2Method && folder.bindPairs.empty();
    }
    if (folder.coders.size() != 2 || folder.bindPairs.size() != 1) return false;
    // With one stream each, a coder's input and output streams share its
    // index; the filter's output is the folder's, its input bound to the
    // LZMA2 coder's output.
    const size_t filter = folder.mainOutput;
    if (filter > 1) return false;
    const size_t lzma2 = 1 - filter;
    const BindPair& bind = folder.bindPairs[0];
    if (bind.in != filter || bind.out != lzma2) return false;
    if (folder.coders[lzma2].method != kLzma2Method) return false;
    const StageMethod* method = FindStageMethod(folder.coders[filter].method);
    if (method == nullptr || !method->filter) return false;
    if (folder.unpackSizes[filter] != folder.unpackSizes[lzma2]) return false;
    route->lzma2 = lzma2;
    route->filter = filter;
    return true;
}

}  // namespace

FolderRoute RouteFolder(const HeaderFolder& folder) {
    FolderRoute route;
    bool beyondLibarchive = false;
    for (const HeaderCoder& coder : folder.coders) {
        const StageMethod* method = FindStageMethod(coder.method);
        // A coder the folder decoder lacks leaves the folder to libarchive,
        // which decodes it or says why not.
        if (method == nullptr) return route;
        beyondLibarchive = beyondLibarchive || !method->libarchiveDecodes;
    }
    route.single = beyondLibarchive ? FolderPath::kFolderDecoder : FolderPath::kLibarchive;
    route.path = ParallelShape(folder, &route) ? FolderPath::kParallelLzma2 : route.single;
    return route;
}

}  // namespace refhost
