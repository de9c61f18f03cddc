#include "filter/positioning.h"

int32_t Seek64Adapter(HostIO* stream, uint16_t mode, int64_t offset) { return stream->IOSeek64(stream, mode, offset); }

int32_t Tell64Adapter(HostIO* stream, uint64_t* position) { return stream->IOTell64(stream, position); }

int32_t Seek32Adapter(HostIO* stream, uint16_t mode, int64_t offset) { return stream->IOSeek(stream, mode, offset); }

int32_t Tell32Adapter(HostIO* stream, uint64_t* position) {
    uint32_t narrow = 0;
    const int32_t status = stream->IOTell(stream, &narrow);
    *position = narrow;  // zero-extended, never sign-extended
    return status;
}
