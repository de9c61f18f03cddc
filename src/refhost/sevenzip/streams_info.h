// A 7z header's StreamsInfo block: where packed streams lie, the coders
// that unpack each folder of them and the sizes they unpack to. The
// archive's header describes its data with one; an encoded header
// describes itself with another.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "refhost/sevenzip/header_cursor.h"

namespace refhost {

// The 7z header's property identifiers this host reads.
enum SevenZipProperty : uint8_t {
    kPropEnd = 0x00,
    kPropHeader = 0x01,
    kPropArchiveProperties = 0x02,
    kPropAdditionalStreamsInfo = 0x03,
    kPropMainStreamsInfo = 0x04,
    kPropFilesInfo = 0x05,
    kPropPackInfo = 0x06,
    kPropUnpackInfo = 0x07,
    kPropSubStreamsInfo = 0x08,
    kPropSize = 0x09,
    kPropCrc = 0x0A,
    kPropFolder = 0x0B,
    kPropCodersUnpackSize = 0x0C,
    kPropNumUnpackStream = 0x0D,
    kPropEmptyStream = 0x0E,
    kPropEmptyFile = 0x0F,
    kPropName = 0x11,
    kPropMTime = 0x14,
    kPropAttributes = 0x15,
    kPropEncodedHeader = 0x17,
};

struct HeaderCoder {
    std::vector<uint8_t> method;  // the coder's method id
    std::vector<uint8_t> properties;
    uint64_t inStreams = 1;
    uint64_t outStreams = 1;
};

// The ids of the methods more than one reader of folders needs.
inline const std::vector<uint8_t> kCopyMethod = {0x00};
inline const std::vector<uint8_t> kLzmaMethod = {0x03, 0x01, 0x01};
inline const std::vector<uint8_t> kLzma2Method = {0x21};

// The Copy method: the packed bytes are the unpacked ones.
inline bool IsCopyCoder(const HeaderCoder& coder) { return coder.method == kCopyMethod; }

// Joins a coder's input stream to another coder's output stream, each by
// its index among all the folder's input or output streams, counted coder
// after coder.
struct BindPair {
    uint64_t in = 0;
    uint64_t out = 0;
};

struct HeaderFolder {
    std::vector<HeaderCoder> coders;
    uint64_t packedStreams = 1;
    std::vector<BindPair> bindPairs;
    // The input stream each packed stream feeds, in the packed streams'
    // order; empty for one packed stream, which feeds the one input stream
    // no bind pair feeds.
    std::vector<uint64_t> packedInputs;
    std::vector<uint64_t> unpackSizes;  // one a coder's output stream
    size_t mainOutput = 0;              // the output stream no coder takes: the folder's unpacked bytes
    std::optional<uint32_t> crc;        // of the folder's unpacked bytes

    uint64_t unpackSize() const { return mainOutput < unpackSizes.size() ? unpackSizes[mainOutput] : 0; }
};

struct StreamsInfo {
    uint64_t packPos = 0;  // of the first packed stream, past the 32-byte start header
    std::vector<uint64_t> packSizes;
    std::vector<HeaderFolder> folders;
    // The files' data within the folders' unpacked bytes: how many streams
    // each folder holds, then each stream's size and CRC, folder after
    // folder. A block without SubStreamsInfo gives each folder one stream
    // of its size and CRC.
    std::vector<uint64_t> folderStreams;
    std::vector<uint64_t> streamSizes;
    std::vector<std::optional<uint32_t>> streamCrcs;
};

// Reads a StreamsInfo block, the cursor just past its property id, up to
// and with its end mark. With `info` null the block is only stepped over,
// and nothing of a folder or a stream is kept (an archive's own block may
// describe millions). False when the block is malformed.
bool ReadStreamsInfo(HeaderCursor& cursor, StreamsInfo* info);

}  // namespace refhost
