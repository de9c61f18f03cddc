// VwDoSpecial: copies one archive entry into a stream the host supplies.
#include <cstring>

#include "filter/filter_proc.h"
#include "filter/so_calls.h"

namespace {

// A host answer outside the contract: more bytes than asked, or a write
// that reports success without taking a byte. Ends the copy as a failure.
constexpr int32_t kBadHostCount = -1;

uint16_t EntryOpenFailure(int32_t status, uint16_t flags) {
    const auto low = static_cast<uint8_t>(flags);
    if (low & HOSTIO_FLAG_04) return ARCFILTER_E_FLAG_04_08;
    if (low & HOSTIO_FLAG_08) return ARCFILTER_E_FLAG_04_08;
    if (low & HOSTIO_FLAG_01) return ARCFILTER_E_FLAG_01;
    switch (status) {
        case HOSTIO_END_OF_DATA: return ARCFILTER_E_FAILED;
        case HOSTIO_NO_ENTRY: return ARCFILTER_E_NO_ENTRY;
        case HOSTIO_ERR_4: return ARCFILTER_E_NO_REQUEST;
        case HOSTIO_ERR_3: return ARCFILTER_E_STATUS_3;
        default: return ARCFILTER_E_OPEN_OTHER;
    }
}

// Copies the entry stream to dest; returns the status that ended the copy.
int32_t CopyEntry(HostIO* entry, HostIO* dest) {
    uint8_t buffer[ARCFILTER_COPY_CHUNK];
    uint32_t got = 0;
    uint32_t put = 0;
    for (;;) {
        int32_t status = entry->IORead(entry, buffer, sizeof buffer, &got);
        if (got > sizeof buffer) return kBadHostCount;
        if (got == 0) return status;
        if (status != 0) return status;  // the bytes of this read are not written

        const uint8_t* next = buffer;
        uint32_t remaining = got;
        while (remaining > 0) {
            status = dest->IOWrite(dest, next, remaining, &put);
            if (put > remaining) return kBadHostCount;
            next += put;
            remaining -= put;
            if (status != 0) return status;
            if (put == 0) return kBadHostCount;
        }
    }
}

uint16_t Finish(uint16_t* result, uint16_t code) {
    *result = code;
    return code;
}

}  // namespace

extern "C" uint16_t VwDoSpecial(void*, ExtractRequest* request, void*, void*, uint16_t* result, void*,
                                FilterProc* proc) {
    *result = 0;
    if (request == nullptr) {
        CallSo<SoCallOne>(proc, SO_REQUEST_MISSING, 461u);
        return Finish(result, ARCFILTER_E_NO_REQUEST);
    }
    if (request->kind == EXTRACT_BY_NUMBER) {
        if (request->number == 0) return Finish(result, ARCFILTER_E_NO_ENTRY);
        request->index = request->number - 1;
    }
    if (proc->archiveIO == nullptr) return Finish(result, ARCFILTER_E_FAILED);  // nothing open

    HostIO* entry = nullptr;
    EntryOpenParams params;
    std::memset(&params, 0, sizeof params);
    params.archive = proc->archiveIO;
    params.mode = HOSTIO_ENTRY_MODE_EXTRACT;
    params.entryIndex = static_cast<uint16_t>(request->index);
    params.zero = 0;
    params.flags = 0;

    int32_t status;
    for (;;) {
        status = proc->archiveIO->IOOpen(&entry, proc->entryType, &params, HOSTIO_OPEN_MODE);
        if (status == 0) break;
        const auto low = static_cast<uint8_t>(params.flags);
        // Bits 0x04 and 0x08 decide before the host's request to try again.
        if ((low & (HOSTIO_FLAG_04 | HOSTIO_FLAG_08)) == 0 && (low & HOSTIO_FLAG_02) != 0) continue;
        return Finish(result, EntryOpenFailure(status, params.flags));
    }

    const int32_t copyStatus = CopyEntry(entry, request->dest);
    entry->IOClose(entry);
    const bool whole = copyStatus == 0 || copyStatus == HOSTIO_END_OF_DATA;
    return Finish(result, whole ? ARCFILTER_OK : ARCFILTER_E_FAILED);
}
