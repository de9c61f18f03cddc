#include "refhost/sevenzip/streams_info.h"

#include <cstdint>
#include <utility>

namespace refhost {

namespace {

// Bounds the coder graph as 7-Zip itself does; real folders hold a few.
constexpr uint64_t kMaxCoders = 64;
constexpr uint64_t kMaxCoderStreams = 64;

// A property this host does not read: its size, then its bytes.
void SkipProperty(HeaderCursor& cursor) { cursor.Skip(cursor.Number()); }

// Digests of `count` items: which are defined, then four bytes each.
void ReadDigests(HeaderCursor& cursor, uint64_t count, std::vector<std::optional<uint32_t>>* digests) {
    // Ties the number of flags to the bytes left before a vector of that length is built: with 10
    // bytes left, at most 88 items pass.
    if (count > cursor.left() * 8 + 8) {
        cursor.Fail();
        return;
    }
    const std::vector<bool> defined = cursor.DefinedBits(count);
    for (size_t i = 0; i < defined.size() && !cursor.failed(); ++i) {
        const std::optional<uint32_t> digest = defined[i] ? std::optional<uint32_t>(cursor.UInt32()) : std::nullopt;
        if (digests != nullptr) digests->push_back(digest);
    }
}

bool ReadPackInfo(HeaderCursor& cursor, StreamsInfo* info) {
    const uint64_t packPos = cursor.Number();
    const uint64_t packStreams = cursor.Count(1);
    for (;;) {
        const uint64_t type = cursor.Number();
        if (cursor.failed()) return false;
        if (type == kPropEnd) break;
        if (type == kPropSize) {
            for (uint64_t i = 0; i < packStreams && !cursor.failed(); ++i) {
                const uint64_t size = cursor.Number();
                if (info != nullptr) info->packSizes.push_back(size);
            }
        } else if (type == kPropCrc) {
            // The packed streams' CRCs are stepped over, not kept.
            ReadDigests(cursor, packStreams, nullptr);
        } else {
            SkipProperty(cursor);
        }
    }
    if (info != nullptr) info->packPos = packPos;
    return !cursor.failed();
}

// One folder's coders and their bindings; the number of output streams it
// declares goes to `outStreams`.
bool ReadFolder(HeaderCursor& cursor, HeaderFolder* folder, uint64_t* outStreams) {
    const uint64_t coders = cursor.Number();
    if (coders == 0 || coders > kMaxCoders) return false;
    uint64_t totalIn = 0;
    uint64_t totalOut = 0;
    for (uint64_t i = 0; i < coders; ++i) {
        const uint8_t flags = cursor.Byte();
        // Bit 7 marks alternative methods, which no archiver writes.
        if ((flags & 0x80) != 0) return false;
        HeaderCoder coder;
        const uint8_t* method = cursor.Take(flags & 0x0F);
        if (method == nullptr) return false;
        if ((flags & 0x10) != 0) {
            coder.inStreams = cursor.Number();
            coder.outStreams = cursor.Number();
            if (coder.inStreams > kMaxCoderStreams || coder.outStreams > kMaxCoderStreams) return false;
        }
        const uint8_t* properties = nullptr;
        uint64_t propertiesSize = 0;
        if ((flags & 0x20) != 0) {
            propertiesSize = cursor.Number();
            properties = cursor.Take(propertiesSize);
            if (properties == nullptr) return false;
        }
        totalIn += coder.inStreams;
        totalOut += coder.outStreams;
        if (folder != nullptr) {
            coder.method.assign(method, method + (flags & 0x0F));
            coder.properties.assign(properties, properties + propertiesSize);
            folder->coders.push_back(std::move(coder));
        }
    }
    if (totalOut == 0) return false;
    const uint64_t bindPairs = totalOut - 1;
    if (bindPairs > totalIn) return false;
    std::vector<bool> bound(folder != nullptr ? static_cast<size_t>(totalOut) : 0, false);
    // Kept as stored; whoever decodes the folder checks that they make a chain.
    for (uint64_t i = 0; i < bindPairs; ++i) {
        const uint64_t in = cursor.Number();
        const uint64_t out = cursor.Number();
        if (out < bound.size()) bound[static_cast<size_t>(out)] = true;
        if (folder != nullptr) folder->bindPairs.push_back({in, out});
    }
    if (folder != nullptr) {
        while (folder->mainOutput + 1 < bound.size() && bound[folder->mainOutput]) ++folder->mainOutput;
    }
    const uint64_t packed = totalIn - bindPairs;
    if (packed > 1) {
        for (uint64_t i = 0; i < packed; ++i) {
            const uint64_t in = cursor.Number();
            if (folder != nullptr) folder->packedInputs.push_back(in);
        }
    }
    if (folder != nullptr) folder->packedStreams = packed;
    *outStreams = totalOut;
    return !cursor.failed();
}

// The folders; which of them carry a CRC goes to `folderCrcs`, as the
// substreams' digests that follow depend on it.
bool ReadUnpackInfo(HeaderCursor& cursor, StreamsInfo* info, std::vector<bool>* folderCrcs) {
    if (cursor.Number() != kPropFolder) return false;
    const uint64_t folders = cursor.Count(2);
    if (cursor.Byte() != 0) return false;  // folders kept in another stream
    uint64_t outStreams = 0;
    std::vector<uint64_t> outPerFolder;
    for (uint64_t i = 0; i < folders; ++i) {
        HeaderFolder folder;
        uint64_t out = 0;
        if (!ReadFolder(cursor, info != nullptr ? &folder : nullptr, &out)) return false;
        outStreams += out;
        if (info != nullptr) {
            outPerFolder.push_back(out);
            info->folders.push_back(std::move(folder));
        }
    }
    if (cursor.Number() != kPropCodersUnpackSize) return false;
    // Each size takes at least one byte, so a larger total cannot be genuine and is refused before
    // the loops run.
    if (outStreams > cursor.left()) return false;
    if (info != nullptr) {
        // The sizes form one run across all folders, and the recorded output counts split it: with
        // folders of 2 and 1 outputs, the first two sizes go to folder 0 and the third to folder
        // 1.
        for (size_t i = 0; i < info->folders.size(); ++i) {
            for (uint64_t k = 0; k < outPerFolder[i]; ++k) info->folders[i].unpackSizes.push_back(cursor.Number());
        }
    } else {
        for (uint64_t k = 0; k < outStreams; ++k) cursor.Number();
    }
    // Sized even when no CRC property follows, because the substream reader takes the number of
    // folders from this vector's length.
    folderCrcs->assign(static_cast<size_t>(folders), false);
    for (;;) {
        const uint64_t type = cursor.Number();
        if (cursor.failed()) return false;
        if (type == kPropEnd) break;
        if (type == kPropCrc) {
            std::vector<std::optional<uint32_t>> digests;
            ReadDigests(cursor, folders, &digests);
            for (size_t i = 0; i < digests.size(); ++i) {
                (*folderCrcs)[i] = digests[i].has_value();
                if (info != nullptr) info->folders[i].crc = digests[i];
            }
        } else {
            SkipProperty(cursor);
        }
    }
    return !cursor.failed();
}

// The streams of each folder; with `info` their sizes and CRCs are kept,
// which needs the folders' sizes and CRCs read before.
bool ReadSubStreamsInfo(HeaderCursor& cursor, const std::vector<bool>& folderCrcs, StreamsInfo* info) {
    // A folder holds one stream unless the block gives other counts. Those counts have to precede
    // the sizes and CRCs, whose loops rely on them.
    std::vector<uint64_t> streams(folderCrcs.size(), 1);
    bool sized = false;
    std::vector<std::optional<uint32_t>> digests;
    for (;;) {
        const uint64_t type = cursor.Number();
        if (cursor.failed()) return false;
        if (type == kPropEnd) break;
        if (type == kPropNumUnpackStream) {
            for (uint64_t& count : streams) {
                count = cursor.Number();
                // All but one of a folder's streams have their size stored.
                if (info != nullptr && count > cursor.left() + 1) return false;
            }
        } else if (type == kPropSize) {
            sized = true;
            // A folder of 100 bytes with three streams stores only two sizes, say 30 and 50; the
            // third is worked out as 20.
            for (size_t i = 0; i < streams.size(); ++i) {
                if (streams[i] == 0) continue;
                uint64_t sum = 0;
                for (uint64_t k = 1; k < streams[i] && !cursor.failed(); ++k) {
                    const uint64_t size = cursor.Number();
                    if (info == nullptr) continue;
                    // Keeps the sum from wrapping round, which would let oversized streams pass
                    // the comparison with the folder's size.
                    if (size > UINT64_MAX - sum) return false;
                    sum += size;
                    info->streamSizes.push_back(size);
                }
                if (info == nullptr) continue;
                // The last stream takes what the others leave of the folder.
                const uint64_t folderSize = info->folders[i].unpackSize();
                if (sum > folderSize) return false;
                info->streamSizes.push_back(folderSize - sum);
            }
        } else if (type == kPropCrc) {
            // A folder of one stream whose CRC the folder gives has no digest here.
            uint64_t count = 0;
            // Three folders of 1, 3 and 1 streams, of which only the first has its own CRC, store
            // 0 + 3 + 1 = 4 digests.
            for (size_t i = 0; i < streams.size(); ++i) {
                if (streams[i] != 1 || !folderCrcs[i]) count += streams[i];
            }
            ReadDigests(cursor, count, info != nullptr ? &digests : nullptr);
        } else {
            SkipProperty(cursor);
        }
        if (cursor.failed()) return false;
    }
    if (info == nullptr) return true;
    size_t digest = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        const HeaderFolder& folder = info->folders[i];
        // Without stored sizes a lone stream takes the whole folder, but several streams cannot be
        // told apart, so the block is refused.
        if (!sized) {
            if (streams[i] > 1) return false;
            if (streams[i] == 1) info->streamSizes.push_back(folder.unpackSize());
        }
        // Must apply the same rule as the digest count above, or every later stream would be given
        // another stream's CRC.
        if (streams[i] == 1 && folder.crc) {
            info->streamCrcs.push_back(folder.crc);
            continue;
        }
        // Streams beyond the stored digests still get an empty entry, so that streamCrcs has one
        // for each stream.
        for (uint64_t k = 0; k < streams[i]; ++k)
            info->streamCrcs.push_back(digest < digests.size() ? digests[digest++] : std::nullopt);
    }
    // Moved last, as the loop above still reads the counts.
    info->folderStreams = std::move(streams);
    return true;
}

// A block without SubStreamsInfo: each folder is one stream.
void OneStreamEach(StreamsInfo* info) {
    for (const HeaderFolder& folder : info->folders) {
        info->folderStreams.push_back(1);
        info->streamSizes.push_back(folder.unpackSize());
        info->streamCrcs.push_back(folder.crc);
    }
}

}  // namespace

bool ReadStreamsInfo(HeaderCursor& cursor, StreamsInfo* info) {
    std::vector<bool> folderCrcs;
    bool subStreams = false;
    for (;;) {
        const uint64_t type = cursor.Number();
        if (cursor.failed()) return false;
        switch (type) {
            case kPropEnd:
                // Waits for the end mark, since only then is it certain that no substreams follow
                // and that the folders are complete.
                if (info != nullptr && !subStreams) OneStreamEach(info);
                return true;
            case kPropPackInfo:
                if (!ReadPackInfo(cursor, info)) return false;
                break;
            case kPropUnpackInfo:
                if (!ReadUnpackInfo(cursor, info, &folderCrcs)) return false;
                break;
            case kPropSubStreamsInfo:
                // A second one would describe the streams again; only a
                // reader that keeps them needs to refuse it.
                if ((subStreams && info != nullptr) || !ReadSubStreamsInfo(cursor, folderCrcs, info)) return false;
                subStreams = true;
                break;
            // An unknown id ends the reading here, whereas inside the inner blocks an unknown
            // property is skipped by its size.
            default: return false;
        }
    }
}

}  // namespace refhost
