// One coder of a 7z folder as a stage of the folder's decoding chain: a
// pull source of bytes that reads the sources below it. The folder decoder
// (folder_decoder.h) makes a source for each packed stream, then a stage
// for each coder over the sources of its input streams, and reads the
// folder's unpacked bytes from the stage of its main output stream.
//
// Adding a coder: write a ByteSource that decodes its input sources, and a
// StageMaker for it, and add its method to the table in coder_stages.cpp.
// The folder's route (folder_route.h) sends a folder to the folder decoder
// when the table has all of its coders and libarchive cannot decode one of
// them.
//
// Rules every stage keeps:
// - Streaming, with bounded memory: a stage holds at most a buffer or a
//   window of its own, never a whole stream.
// - Its output is exactly `outSize` bytes (the folder's unpack size for its
//   output stream): more data than that, or less, is damage.
// - Damaged or hostile input fails cleanly with ErrorKind::kDamaged: no read
//   or write out of bounds, no endless loop, no allocation sized by a
//   stored number beyond what the format allows.
// - A failure is sticky: the folder decoder reads no stage again once one
//   has failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "refhost/sevenzip/streams_info.h"
#include "refhost/stream/status.h"

namespace refhost {

class ByteSource {
public:
    virtual ~ByteSource() = default;

    // Up to `count` (> 0) of the source's next bytes into `buffer`, their
    // number in `*got`. kOk with `*got` > 0 while bytes remain; kEndOfData
    // with `*got` 0 once they are all read; any other status is a failure,
    // described in `failure` (its kind kDamaged for data that does not
    // decode, kIo when the archive's stream failed).
    virtual int32_t Read(uint8_t* buffer, size_t count, size_t* got, Diagnostic* failure) = 0;
};

// What a coder's stage is made from: the coder, the size of its output, and
// the sources of its inputs.
struct StageSetup {
    const HeaderCoder* coder = nullptr;  // its method id and properties
    uint64_t outSize = 0;                // the bytes its one output stream holds
    // The sources of its input streams, in the coder's order; each has the
    // size the folder gives that stream (a packed stream's size, or the
    // unpack size of the coder that feeds it).
    std::vector<std::unique_ptr<ByteSource>> inputs;
    std::vector<uint64_t> inSizes;  // those sizes
};

// Makes the stage of the coder in `setup` into `*stage`, taking its inputs.
// False with `failure` filled (kDamaged) when its properties or its
// streams do not suit the method.
using StageMaker = bool (*)(StageSetup&& setup, std::unique_ptr<ByteSource>* stage, Diagnostic* failure);

// A method the folder decoder has a stage for.
struct StageMethod {
    std::vector<uint8_t> id;  // as the header stores it
    StageMaker make;
    // libarchive decodes this method too: a folder of such methods only
    // stays with libarchive.
    bool libarchiveDecodes;
    // A filter: as many bytes out as in, decoded in order with its state
    // kept from one read to the next, so that it may run above the LZMA2
    // output of the workers (folder_route.h).
    bool filter;
};

// The method of id `id`, null when the folder decoder has no stage for it.
const StageMethod* FindStageMethod(const std::vector<uint8_t>& id);

}  // namespace refhost
