#include "refhost/sevenzip/streams_info.h"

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
    for (uint64_t i = 0; i < bindPairs; ++i) {
        cursor.Number();  // in index
        cursor.Number();  // out index
    }
    const uint64_t packed = totalIn - bindPairs;
    if (packed > 1) {
        for (uint64_t i = 0; i < packed; ++i) cursor.Number();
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
    if (outStreams > cursor.left()) return false;
    if (info != nullptr) {
        for (size_t i = 0; i < info->folders.size(); ++i) {
            for (uint64_t k = 0; k < outPerFolder[i]; ++k) info->folders[i].unpackSizes.push_back(cursor.Number());
        }
    } else {
        for (uint64_t k = 0; k < outStreams; ++k) cursor.Number();
    }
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

bool ReadSubStreamsInfo(HeaderCursor& cursor, const std::vector<bool>& folderCrcs) {
    std::vector<uint64_t> streams(folderCrcs.size(), 1);
    for (;;) {
        const uint64_t type = cursor.Number();
        if (cursor.failed()) return false;
        if (type == kPropEnd) break;
        if (type == kPropNumUnpackStream) {
            for (uint64_t& count : streams) count = cursor.Number();
        } else if (type == kPropSize) {
            for (const uint64_t count : streams) {
                for (uint64_t k = 1; k < count && !cursor.failed(); ++k) cursor.Number();
            }
        } else if (type == kPropCrc) {
            // A folder of one stream whose CRC the folder gives has no digest here.
            uint64_t digests = 0;
            for (size_t i = 0; i < streams.size(); ++i) {
                if (streams[i] != 1 || !folderCrcs[i]) digests += streams[i];
            }
            ReadDigests(cursor, digests, nullptr);
        } else {
            SkipProperty(cursor);
        }
        if (cursor.failed()) return false;
    }
    return true;
}

}  // namespace

bool ReadStreamsInfo(HeaderCursor& cursor, StreamsInfo* info) {
    std::vector<bool> folderCrcs;
    for (;;) {
        const uint64_t type = cursor.Number();
        if (cursor.failed()) return false;
        switch (type) {
            case kPropEnd: return true;
            case kPropPackInfo:
                if (!ReadPackInfo(cursor, info)) return false;
                break;
            case kPropUnpackInfo:
                if (!ReadUnpackInfo(cursor, info, &folderCrcs)) return false;
                break;
            case kPropSubStreamsInfo:
                if (!ReadSubStreamsInfo(cursor, folderCrcs)) return false;
                break;
            default: return false;
        }
    }
}

}  // namespace refhost
