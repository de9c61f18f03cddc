/*
 * Turns libmspack error codes into Diagnostics whose kind separates a damaged cabinet from a
 * failed stream, lack of memory or a refused request. The functions share no state: what they say
 * rests on the code passed in, the facts gathered by the I/O layer and, for headers, libmspack's
 * last message. The facts matter because one libmspack code can stand for several causes. The two
 * compression helpers split the same packed type value, one to judge it and the other to name it.
 */
#include "refhost/cabinet/cabinet_errors.h"

#include <mspack.h>

namespace refhost {

Diagnostic HeaderError(int error, const MspackReadFacts& facts, const MspackMessages& messages) {
    // Tested before the error code, so a stream that failed is reported as kIo and not as a
    // truncated or malformed cabinet.
    if (facts.ioFailed) {
        return {ErrorKind::kIo, facts.ioStatus == kEndOfData
                                    ? "reading its headers failed: its stream ended before its size"
                                    : "reading its headers failed (status " + std::to_string(facts.ioStatus) + ")"};
    }
    // Cases that break set this first, and the others return, so it is not null when the text is
    // built from it.
    const char* damage = nullptr;
    switch (error) {
        case MSPACK_ERR_NOMEMORY: return {ErrorKind::kNoMemory, "out of memory"};
        // Every member has its handle: only an allocation can fail an open.
        case MSPACK_ERR_OPEN: return {ErrorKind::kNoMemory, "out of memory for a handle on it"};
        case MSPACK_ERR_READ: damage = "its headers end early (truncated)"; break;
        case MSPACK_ERR_SEEK: damage = "its headers point past its end"; break;
        case MSPACK_ERR_SIGNATURE: damage = "it has no cabinet signature"; break;
        case MSPACK_ERR_DATAFORMAT: damage = "its headers are malformed"; break;
        default: damage = "its headers cannot be read"; break;
    }
    std::string text = damage;
    // libmspack's last message says more.
    if (!messages.Last().empty()) text += " (" + messages.Last() + ")";
    return {ErrorKind::kDamaged, std::move(text)};
}

const char* Unsupported(int compType) {
    // The type packs the method in its low four bits and the window's exponent from bit 8 up.
    // 0x1503 gives LZX with window 21 and passes; 0x1603 gives window 22 and is refused.
    const int method = MSCABD_COMP_METHOD(compType);
    const int window = MSCABD_COMP_LEVEL(compType);
    switch (method) {
        case MSCAB_COMP_NONE:
        case MSCAB_COMP_MSZIP: return nullptr;
        case MSCAB_COMP_QUANTUM:
            return window >= 10 && window <= 21 ? nullptr : "Quantum with a window size libmspack does not decode";
        case MSCAB_COMP_LZX:
            return window >= 15 && window <= 21 ? nullptr : "LZX with a window size libmspack does not decode";
        default: return "a compression method libmspack does not know";
    }
}

std::string MethodName(int compType) {
    switch (MSCABD_COMP_METHOD(compType)) {
        case MSCAB_COMP_NONE: return "none";
        case MSCAB_COMP_MSZIP: return "MSZIP";
        case MSCAB_COMP_QUANTUM: return "Quantum";
        case MSCAB_COMP_LZX: return "LZX";
        // The macro strips the window bits, so 0x1505 gives "method 5".
        default: return "method " + std::to_string(MSCABD_COMP_METHOD(compType));
    }
}

Diagnostic DecodeError(int error, const MspackReadFacts& facts, uint64_t shortBy,
                       const std::vector<std::string>& memberNames) {
    switch (error) {
        // Success is a failure here: libmspack finished without an error but delivered too little.
        // An entry of 1000 bytes that yielded 900 comes with `shortBy` 100, which only this case
        // uses.
        case MSPACK_ERR_OK:
            return {ErrorKind::kDamaged,
                    "its data ends " + std::to_string(shortBy) + " bytes before its recorded size"};
        case MSPACK_ERR_WRITE: return {ErrorKind::kDamaged, "it decodes to more bytes than its recorded size"};
        case MSPACK_ERR_READ:
            // MSPACK_ERR_READ has three causes, told apart in this order: the stream failed, the
            // run used up its read budget, or the data simply ended. Testing truncation first
            // would blame the cabinet for a failing disk.
            if (facts.ioFailed) {
                return {ErrorKind::kIo,
                        "a read of set member '" + memberNames.at(facts.ioMember) + "' failed" +
                            (facts.ioStatus == kEndOfData ? ": its stream ended before its size"
                                                          : " (status " + std::to_string(facts.ioStatus) + ")")};
            }
            if (facts.overBudget) {
                return {ErrorKind::kDamaged,
                        "decoding it read more than the whole set holds, " + std::to_string(facts.bytes) + " bytes"};
            }
            return {ErrorKind::kDamaged, "the cabinet ends before its data (truncated)"};
        case MSPACK_ERR_CHECKSUM:
            return {ErrorKind::kDamaged, "a data block of its folder in set member '" +
                                             memberNames.at(facts.lastMember) + "' fails its checksum"};
        case MSPACK_ERR_DECRUNCH: return {ErrorKind::kDamaged, "its compressed data is damaged"};
        case MSPACK_ERR_DATAFORMAT: return {ErrorKind::kDamaged, "its folder's data is malformed"};
        case MSPACK_ERR_NOMEMORY: return {ErrorKind::kNoMemory, "out of memory"};
        case MSPACK_ERR_OPEN:
            // Every member has its handle (a missing one shows as an
            // incomplete set): only an allocation fails an open.
            return {ErrorKind::kNoMemory, "out of memory for a handle on a set member"};
        case MSPACK_ERR_SEEK: return {ErrorKind::kDamaged, "its folder's data lies past the end of a set member"};
        case MSPACK_ERR_ARGS: return {ErrorKind::kOther, "libmspack refused the request to decode it"};
        default: return {ErrorKind::kDamaged, "libmspack's decoder failed (error " + std::to_string(error) + ")"};
    }
}

}  // namespace refhost
