#include "platform/library.h"

#include <windows.h>

#include <utility>

#include "platform/windows/wide_text.h"

namespace platform {

std::unique_ptr<Library> Library::Open(const std::string& path, std::string* error) {
    std::wstring wide = windows::Wide(path);
    // LoadLibraryW wants backslashes between a path's names.
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    if (wide.empty()) {
        if (error != nullptr) *error = path + ": not a valid UTF-8 path";
        return nullptr;
    }
    // No dialog box for a library that cannot be loaded: the error comes
    // back to the caller.
    DWORD previousMode = 0;
    const bool quiet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode) != 0;
    HMODULE module = ::LoadLibraryW(wide.c_str());
    const DWORD code = module == nullptr ? ::GetLastError() : 0;
    if (quiet) ::SetThreadErrorMode(previousMode, nullptr);
    if (module == nullptr) {
        if (error != nullptr) *error = path + ": " + windows::ErrorText(code);
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(module));
}

Library::~Library() { ::FreeLibrary(static_cast<HMODULE>(handle_)); }

void* Library::Find(const char* name) const {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string LibraryFileName(const std::string& stem) { return stem + ".dll"; }

// Windows' loader looks for a library's imports beside the program, not
// beside the library; opened first, those beside the library are the ones
// its imports take, as the RUNPATH has them taken on Linux. Nothing comes
// before the program's folder in the search, so they are always opened.
std::vector<std::unique_ptr<Library>> OpenLibrariesBeside(const std::string& path,
                                                          std::initializer_list<const char*> stems) {
    std::vector<std::unique_ptr<Library>> libraries;
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return libraries;
    for (const char* stem : stems) {
        // A library not there is passed over.
        const std::string beside = path.substr(0, slash + 1) + LibraryFileName(stem);
        if (std::unique_ptr<Library> library = Library::Open(beside, nullptr)) libraries.push_back(std::move(library));
    }
    return libraries;
}

}  // namespace platform
