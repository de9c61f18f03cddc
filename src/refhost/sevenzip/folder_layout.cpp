/*
 * Turns the header's counts and sizes into absolute places in two passes. The first walks the
 * folders, giving each its run of packed streams and its first unpacked stream; the second walks
 * the files and hands those streams out in order, using the first pass's indexes to see where a
 * folder ends. A mismatch found on the way empties the whole layout.
 */
#include "refhost/sevenzip/folder_layout.h"

#include <cstdint>
#include <new>
#include <utility>

#include "refhost/sevenzip/signature.h"

namespace refhost {

namespace {

// Past the signature and the start header.
constexpr uint64_t kStartHeaderSize = kSevenZipStartHeaderSize;

bool LayOut(const StoredFiles& stored, FolderLayout* layout) {
    const StreamsInfo& streams = layout->streams;
    const std::vector<HeaderFolder>& folders = streams.folders;
    if (streams.folderStreams.size() != folders.size() || streams.streamSizes.size() != streams.streamCrcs.size())
        return false;

    // Folders take the packed streams in order, as many as each declares.
    if (streams.packPos > UINT64_MAX - kStartHeaderSize) return false;
    uint64_t packAt = kStartHeaderSize + streams.packPos;
    size_t pack = 0;
    size_t stream = 0;
    for (size_t f = 0; f < folders.size(); ++f) {
        const uint64_t folderAt = packAt;
        layout->firstPacks.push_back(pack);
        for (uint64_t k = 0; k < folders[f].packedStreams; ++k, ++pack) {
            // Compares with the room left instead of adding first, so packAt cannot wrap round to
            // a small offset.
            if (pack >= streams.packSizes.size() || streams.packSizes[pack] > UINT64_MAX - packAt) return false;
            packAt += streams.packSizes[pack];
        }
        layout->packOffsets.push_back(folderAt);
        layout->packSizes.push_back(packAt - folderAt);
        layout->firstStreams.push_back(stream);
        // stream never passes the size of streamSizes, so this subtraction cannot wrap. Stream
        // counts of 2, 0 and 1 give firstStreams 0, 2 and 2.
        if (streams.folderStreams[f] > streams.streamSizes.size() - stream) return false;
        stream += static_cast<size_t>(streams.folderStreams[f]);
    }
    if (stream != streams.streamSizes.size()) return false;

    // Files with data take the streams in order, folder after folder.
    size_t folder = 0;
    stream = 0;
    uint64_t offset = 0;
    layout->files.resize(stored.files.size());
    for (size_t i = 0; i < stored.files.size(); ++i) {
        if (!stored.files[i].hasStream) continue;
        // A loop, because folders without streams must be passed over too. With counts 2, 0 and 1,
        // the third file with data finds stream at 2, leaves folders 0 and 1, and starts folder 2
        // at offset 0.
        while (folder < folders.size() && stream == layout->firstStreams[folder] + streams.folderStreams[folder]) {
            ++folder;
            offset = 0;
        }
        if (folder == folders.size()) return false;
        FileData& data = layout->files[i];
        data.hasStream = true;
        data.folder = static_cast<uint32_t>(folder);
        data.offset = offset;
        data.size = streams.streamSizes[stream];
        data.crc = streams.streamCrcs[stream];
        offset += data.size;
        ++stream;
    }
    return true;
}

}  // namespace

bool LayOutFiles(const StoredFiles& files, StreamsInfo streams, FolderLayout* layout) {
    *layout = {};
    try {
        layout->streams = std::move(streams);
        // Failure and lack of memory both fall through to the reset below, so no half-filled
        // layout gets out.
        if (LayOut(files, layout)) return true;
    } catch (const std::bad_alloc&) {
    }
    *layout = {};
    return false;
}

}  // namespace refhost
