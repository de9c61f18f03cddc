#include "platform/library.h"

#include <windows.h>

#include <utility>

#include "platform/windows/wide_text.h"

namespace platform {

std::unique_ptr<Library> Library::Open(const std::string& path, std::string* error) {
    const std::wstring wide = windows::Wide(path);
    if (wide.empty()) {
        if (error != nullptr) *error = path + ": not a valid UTF-8 path";
        return nullptr;
    }
    // No dialog box for a library that cannot be loaded: the error comes
    // back to the caller.
    const UINT previousMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = ::LoadLibraryW(wide.c_str());
    const DWORD code = module == nullptr ? ::GetLastError() : 0;
    ::SetErrorMode(previousMode);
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
        const std::string beside = path.substr(0, slash + 1) + LibraryFileName(stem);
        if (::GetFileAttributesW(windows::Wide(beside).c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        if (std::unique_ptr<Library> library = Library::Open(beside, nullptr)) libraries.push_back(std::move(library));
    }
    return libraries;
}

}  // namespace platform
