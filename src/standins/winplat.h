// The Windows process-heap and exception functions the filter imports. On
// Windows they come from kernel32; on Linux from libwinplat.so, or from any
// definition the host process puts ahead of it.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <cstddef>
#include <cstdint>

extern "C" {
typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int BOOL;
typedef uintptr_t ULONG_PTR;

HANDLE GetProcessHeap(void);
void* HeapAlloc(HANDLE heap, DWORD flags, size_t bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, void* block);
void RaiseException(DWORD code, DWORD flags, DWORD argumentCount, const ULONG_PTR* arguments);
}

#define EXCEPTION_NONCONTINUABLE 0x1
#endif
