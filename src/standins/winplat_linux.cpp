// libwinplat.so: the process heap and structured exceptions on Linux.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "standins/winplat.h"
#include "standins/winplat_handler.h"

#define WINPLAT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr DWORD kHeapZeroMemory = 0x00000008;
int g_processHeap;  // its address is the process heap's handle
std::atomic<WinplatExceptionHandler> g_handler{nullptr};

}  // namespace

WINPLAT_EXPORT HANDLE GetProcessHeap(void) { return &g_processHeap; }

WINPLAT_EXPORT void* HeapAlloc(HANDLE, DWORD flags, size_t bytes) {
    // malloc(0) may return null, which a caller would take for a failed allocation, so an empty
    // request still asks for one byte.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block != nullptr && (flags & kHeapZeroMemory) != 0) std::memset(block, 0, bytes);
    return block;
}

WINPLAT_EXPORT BOOL HeapFree(HANDLE, DWORD, void* block) {
    std::free(block);
    return 1;
}

WINPLAT_EXPORT WinplatExceptionHandler WinplatSetExceptionHandler(WinplatExceptionHandler handler) {
    // One atomic step, so two threads installing handlers cannot both get the same previous one;
    // null uninstalls.
    return g_handler.exchange(handler);
}

WINPLAT_EXPORT void RaiseException(DWORD code, DWORD flags, DWORD argumentCount, const ULONG_PTR* arguments) {
    // Loaded once, so a change of handler by another thread cannot come between the null test and
    // the call.
    if (WinplatExceptionHandler handler = g_handler.load()) {
        handler(code, flags, argumentCount, arguments);
        if ((flags & EXCEPTION_NONCONTINUABLE) == 0) return;
    }
    // Ends the process without running atexit handlers or static destructors.
    _exit(WinplatExitStatusFor(code));
}
