// VwStreamOpen and VwStreamClose: bind an instance to the host's stream of
// one file, open the archive stream for its file ID, close what was opened.
#include "filter/filter_proc.h"
#include "filter/format_table.h"
#include "filter/payload_locator.h"
#include "filter/positioning.h"

namespace {

uint16_t ArchiveOpenFailure(uint64_t flags) {
    const auto low = static_cast<uint8_t>(flags);
    if (low & HOSTIO_FLAG_08) return ARCFILTER_E_FLAG_08;
    if (low & HOSTIO_FLAG_01) return ARCFILTER_E_FLAG_01;
    return ARCFILTER_E_FAILED;
}

}  // namespace

extern "C" uint16_t VwStreamOpen(HostIO* stream, uint16_t fileId, void*, OpenInfo* info, FilterProc* proc) {
    proc->nextEntry = 0;
    proc->listedLastIndex = 0;
    proc->rangeIO = nullptr;
    proc->archiveIO = nullptr;
    proc->seekFn = nullptr;
    proc->tellFn = nullptr;
    proc->archiveType = 0;
    proc->entryType = 0;
    proc->hostIO = stream;
    proc->sectionAttr = kSectionAttr;

    if (stream->IOGetInfo(stream, HOSTIO_INFO_HAS_64BIT, nullptr) == 0) {
        proc->seekFn = &Seek64Adapter;
        proc->tellFn = &Tell64Adapter;
    } else {
        proc->seekFn = &Seek32Adapter;
        proc->tellFn = &Tell32Adapter;
    }

    // A file ID outside the format table still gets its archive open, with
    // types 0; the host's answer decides the result.
    if (const FormatRow* format = FindFormat(fileId)) {
        proc->archiveType = format->archiveType;
        proc->entryType = format->entryType;
        if (format->locatePayload && LocateSfxPayload(proc) != 0) return ARCFILTER_E_FAILED;
    }

    ArchiveOpenParams params{};
    params.fileId = fileId;
    params.openValue = info->openValue;
    params.flags = 0;

    HostIO* const parent = proc->rangeIO != nullptr ? proc->rangeIO : stream;
    proc->archiveIO = parent;
    const int32_t status = parent->IOOpen(&proc->archiveIO, proc->archiveType, &params, HOSTIO_OPEN_MODE);
    if (status == 0) return ARCFILTER_OK;

    // The slot held the parent for the call; a host that left it there must
    // not have us close its own stream, or the range stream twice, later.
    if (proc->archiveIO == parent) proc->archiveIO = nullptr;
    if (proc->rangeIO != nullptr) {
        proc->rangeIO->IOClose(proc->rangeIO);
        proc->rangeIO = nullptr;
    }
    return ArchiveOpenFailure(params.flags);
}

extern "C" void VwStreamClose(void*, FilterProc* proc) {
    if (proc->archiveIO != nullptr) {
        proc->archiveIO->IOClose(proc->archiveIO);
        proc->archiveIO = nullptr;
    }
    if (proc->rangeIO != nullptr) {
        proc->rangeIO->IOClose(proc->rangeIO);
        proc->rangeIO = nullptr;
    }
}
