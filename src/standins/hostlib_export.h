// How the stand-in host libraries export their functions: undecorated C
// names, visible from the shared library or DLL.
#pragma once

#ifdef _WIN32
#define HOSTLIB_EXPORT extern "C" __declspec(dllexport)
#else
#define HOSTLIB_EXPORT extern "C" __attribute__((visibility("default")))
#endif
