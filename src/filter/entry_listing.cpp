// VwStreamRead: one row per archive entry from the saved position on, until
// the archive has no entry left or the host asks to stop.
#include <cstring>

#include "arcfilter/host_libs.h"
#include "filter/dos_stamp.h"
#include "filter/filter_proc.h"
#include "filter/so_calls.h"
#include "standins/winplat.h"

namespace {

constexpr uint16_t kLastIndex = 0xFFFF;

int32_t OpenEntry(FilterProc* proc, EntryOpenParams* params, HostIO** slot) {
    *slot = nullptr;
    return proc->archiveIO->IOOpen(slot, proc->entryType, params, HOSTIO_OPEN_MODE);
}

void SendPath(FilterProc* proc, HostIO* entry) {
    EntryPathRecord record{};
    if (IOFillDPathNameW(entry, &record) != 0) return;
    for (const uint16_t* unit = record.path; *unit != 0; ++unit) {
        const uint16_t out = (*unit == u'/' || *unit == u'\\') ? uint16_t{u'\\'} : *unit;
        CallSo<SoCallChar>(proc, SO_CHAR, out);
    }
    HeapFree(GetProcessHeap(), 0, record.path);
}

void SendEndOfEntries(FilterProc* proc) { CallSo<SoCallBreak>(proc, SO_BREAK, uint16_t{SO_BREAK_END_OF_ENTRIES}, 0u); }

}  // namespace

extern "C" uint16_t VwStreamRead(void*, FilterProc* proc) {
    if (proc->archiveIO == nullptr) return 0;  // nothing open to list
    if (proc->listedLastIndex) {
        SendEndOfEntries(proc);
        return 0;
    }

    // The bytes the listing does not set are zeroed once so that nothing of
    // this frame reaches the host.
    EntryOpenParams params;
    std::memset(&params, 0, sizeof params);
    params.archive = proc->archiveIO;
    params.mode = HOSTIO_ENTRY_MODE_LIST;
    params.entryIndex = proc->nextEntry;
    params.zero = 0;
    HostIO* entry = nullptr;
    int32_t status = OpenEntry(proc, &params, &entry);

    while (status == 0) {
        CallSo<SoCallNoArg>(proc, SO_ROW_BEGIN);
        SendPath(proc, entry);
        CallSo<SoCallChar>(proc, SO_CHAR_END, uint16_t{13});

        uint32_t size = 0;
        const bool haveSize = entry->IOGetInfo(entry, HOSTIO_INFO_ENTRY_SIZE, &size) == 0;
        CallSo<SoCallCell>(proc, SO_CELL, haveSize ? static_cast<const void*>(&size) : nullptr);

        uint32_t time = 0;
        uint32_t stamp = 0;
        const bool haveTime = entry->IOGetInfo(entry, HOSTIO_INFO_ENTRY_TIME, &time) == 0;
        if (haveTime) stamp = TimeToDosStamp(time);
        CallSo<SoCallCell>(proc, SO_CELL, haveTime ? static_cast<const void*>(&stamp) : nullptr);

        // The 16-bit position stops at the last index instead of wrapping.
        const bool wasLastIndex = proc->nextEntry == kLastIndex;
        EntryRef ref{sizeof(EntryRef), 0, uint32_t{proc->nextEntry} + 1u, 0};
        if (wasLastIndex) {
            proc->listedLastIndex = 1;
        } else {
            proc->nextEntry = static_cast<uint16_t>(proc->nextEntry + 1);
        }
        CallSo<SoCallCell>(proc, SO_CELL, static_cast<const void*>(&ref));

        entry->IOClose(entry);
        entry = nullptr;

        const uint16_t stop = CallSo<SoCallBreak>(proc, SO_BREAK, uint16_t{SO_BREAK_ROW}, 0u);
        if (stop != 0) return 0;
        if (wasLastIndex) {
            SendEndOfEntries(proc);
            return 0;
        }

        params.entryIndex = proc->nextEntry;
        status = OpenEntry(proc, &params, &entry);
    }

    if (status == HOSTIO_NO_ENTRY) SendEndOfEntries(proc);
    return 0;
}
