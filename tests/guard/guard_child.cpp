// A host process for the stack-overrun policy. It loads the filter, sets its
// core library's switch, and extracts an entry whose IORead misbehaves:
//
//   guard_child overrun SWITCH   IORead writes 16 bytes past the copy buffer
//   guard_child raise SWITCH     IORead raises an exception of the host's own
//
// The process's exit status is its verdict: 0 when the host's handler saw
// exactly the expected exception and the filter's routine did not return.
// When no exception is to reach the host, the policy itself ends the process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arcfilter/filter.h"
#include "standins/hostcore.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <setjmp.h>

#include "standins/winplat.h"
#include "standins/winplat_handler.h"
#endif

namespace {

constexpr uint32_t kOverrun = 0xC0000409u;
constexpr uint32_t kHostException = 0xE0424242u;
constexpr uintptr_t kHostArgs[2] = {7, 9};

enum Verdict : int {
    kAsExpected = 0,
    kRoutineReturned = 2,
    kWrongException = 3,
    kSecondException = 4,
    kUsage = 5,
};

bool g_raiseMode = false;
int g_exceptions = 0;

// --- a host with one entry ---------------------------------------------------
int32_t Close(HostIO*) { return 0; }
int32_t ReadEntry(HostIO*, void* buffer, uint32_t count, uint32_t* got) {
    if (g_raiseMode) {
        RaiseException(kHostException, 0, 2, kHostArgs);
        *got = 0;
        return 0;
    }
    static int reads = 0;
    if (reads++ > 0) {  // one damaging chunk, then the end of the entry
        *got = 0;
        return 0;
    }
    std::memset(buffer, 0x11, count);
    std::memset(static_cast<uint8_t*>(buffer) + count, 0xA5, 16);  // past the end of the buffer
    *got = count;
    return 0;
}
int32_t Write(HostIO*, const void*, uint32_t count, uint32_t* put) {
    *put = count;
    return 0;
}
int32_t Fail() { return -1; }
HostIO g_entry = {&Close, &ReadEntry, &Write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
int32_t OpenEntry(HostIO** slot, uint32_t, void*, uint32_t) {
    *slot = &g_entry;
    return 0;
}
int32_t OpenArchive(HostIO** slot, uint32_t, void*, uint32_t);
int32_t Info(HostIO*, uint32_t, void*) { return 0; }
HostIO g_archive = {&Close, nullptr, nullptr, nullptr, nullptr, &Info, &OpenEntry, nullptr, nullptr};
HostIO g_file = {&Close, nullptr, nullptr, nullptr, nullptr, &Info, &OpenArchive, nullptr, nullptr};
int32_t OpenArchive(HostIO** slot, uint32_t, void*, uint32_t) {
    *slot = &g_archive;
    return 0;
}
HostIO g_dest = {&Close, nullptr, &Write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

int Judge(uint32_t code, uint32_t flags, uint32_t count, const uintptr_t* args) {
    if (++g_exceptions > 1) return kSecondException;
    if (g_raiseMode) {
        const bool same = code == kHostException && flags == 0 && count == 2 && args != nullptr &&
                          args[0] == kHostArgs[0] && args[1] == kHostArgs[1];
        return same ? kAsExpected : kWrongException;
    }
    return code == kOverrun && flags == 1 && count == 0 && args == nullptr ? kAsExpected : kWrongException;
}

#ifdef _WIN32
LONG WINAPI OnUnhandled(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    ExitProcess(static_cast<UINT>(
        Judge(r->ExceptionCode, r->ExceptionFlags, r->NumberParameters,
              r->NumberParameters ? reinterpret_cast<const uintptr_t*>(r->ExceptionInformation) : nullptr)));
    return EXCEPTION_CONTINUE_SEARCH;
}
#else
sigjmp_buf g_back;
int g_verdict = kWrongException;
void OnException(uint32_t code, uint32_t flags, uint32_t count, const uintptr_t* args) {
    g_verdict = Judge(code, flags, count, args);
    siglongjmp(g_back, 1);  // the host regains control; the filter's frame is abandoned
}
#endif

// Keeps room between the filter's frame and main's, so the damaged frame
// is the filter's alone.
__attribute__((noinline)) uint16_t ExtractWithRoom(FilterProc* proc) {
    volatile char room[4096];
    room[0] = 0;
    ExtractRequest request{};
    request.dest = &g_dest;
    request.kind = EXTRACT_BY_NUMBER;
    request.number = 1;
    uint16_t result = 0;
    const uint16_t code = VwDoSpecial(nullptr, &request, nullptr, nullptr, &result, nullptr, proc);
    return static_cast<uint16_t>(code + room[0]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return kUsage;
    g_raiseMode = std::strcmp(argv[1], "raise") == 0;
    HostCoreSetUseNewSBOHandler(std::atoi(argv[2]));

    FilterProc* proc = VwAllocProc();
    uintptr_t local = 0;
    VwLocalUp(0, &local, proc);
    OpenInfo info{};
    if (VwStreamOpen(&g_file, ARCFILTER_FILE_ID_7Z, nullptr, &info, proc) != 0) return kUsage;

#ifdef _WIN32
    SetUnhandledExceptionFilter(&OnUnhandled);
    ExtractWithRoom(proc);
    return kRoutineReturned;
#else
    WinplatSetExceptionHandler(&OnException);
    if (sigsetjmp(g_back, 0) == 0) {
        ExtractWithRoom(proc);
        return kRoutineReturned;
    }
    return g_verdict;
#endif
}
