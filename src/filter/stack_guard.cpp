// The module cookie and the failure path of the compiler's stack protector.
//
// Both toolchains read the cookie from the global `__stack_chk_guard` (the
// default of MinGW's GCC; `-mstack-protector-guard=global` on Linux, instead
// of glibc's per-thread canary) and call `__stack_chk_fail` when a guarded
// frame's copy differs. Both symbols are defined here, so every guarded
// routine of the filter binds to them and to nothing outside the module.
#include "filter/stack_guard.h"

#include "arcfilter/host_libs.h"
#include "standins/winplat.h"

#ifdef _WIN32
#include <stdlib.h>  // rand_s
#else
#include <sys/auxv.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>

#include "standins/winplat_handler.h"
#endif

extern "C" {
// Read by every guarded frame; written once, by InitGuardCookie.
uintptr_t __stack_chk_guard = 0x00002B992DDFA232ull;
[[noreturn]] void __stack_chk_fail(void);
}

namespace {

#ifdef _WIN32
// rand_s of the C runtime that ships with Windows; mixed with what the
// process and the clock give, as the system runtimes do.
uint64_t RandomBits() {
    unsigned int high = 0;
    unsigned int low = 0;
    uint64_t bits = 0;
    if (rand_s(&high) == 0 && rand_s(&low) == 0) bits = (uint64_t{high} << 32) | low;
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    bits ^= static_cast<uint64_t>(counter.QuadPart) << 16;
    bits ^= uint64_t{GetCurrentProcessId()} << 32;
    bits ^= GetCurrentThreadId();
    bits ^= GetTickCount64();
    return bits;
}
#else
uint64_t RandomBits() {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
    // The kernel's per-process random bytes, handed over at exec.
    if (const auto* atRandom = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM))) {
        std::memcpy(&bits, atRandom + 8, sizeof bits);
    }
    return bits ^ static_cast<uint64_t>(getpid());
}
#endif

// Runs when the module is loaded (on Windows in the runtime's attach, before
// DllMain), ahead of any routine of the filter. It must not be guarded
// itself: it changes the value its own frame would be checked against.
__attribute__((constructor(101), no_stack_protector)) void InitGuardCookie() {
    uint64_t cookie = RandomBits() & kCookieMask;
    if (cookie == 0) cookie = 0x00002B992DDFA232ull;
    __stack_chk_guard = static_cast<uintptr_t>(cookie);
}

[[noreturn]] void StandardReport() {
#ifdef _WIN32
    // What the system runtime's report amounts to: the process ends with
    // the overrun status and no handler of the host runs.
    TerminateProcess(GetCurrentProcess(), kStackBufferOverrun);
#else
    _exit(WinplatExitStatusFor(kStackBufferOverrun));
#endif
    __builtin_trap();
}

// The two steps of the check: the value is the cookie, and the cookie's
// top 16 bits are still clear (a damaged cookie fails even its own copy).
bool ValuePasses(uint64_t value) {
    if (value != GuardCookie()) return false;
    return (value & ~kCookieMask) == 0;
}

// The failure path: asks the host's switch, then raises or ends the process.
[[noreturn]] void GuardFailure() {
    if (Win32VGetUseNewSBOHandler() != 0) {
        RaiseException(kStackBufferOverrun, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    }
    // Also reached if a non-continuable exception came back.
    StandardReport();
}

}  // namespace

uint64_t GuardCookie() { return __stack_chk_guard; }

void GuardCheck(uint64_t value) {
    if (ValuePasses(value)) return;
    GuardFailure();
}

// A guarded frame's copy of the cookie differs from the cookie: the check
// has failed.
extern "C" void __stack_chk_fail(void) { GuardFailure(); }
