// The Windows entry point of the DLL. It initialises nothing: the only
// module-wide state, the stack-guard cookie, is set by the runtime's attach
// before this runs.
#ifdef _WIN32
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
