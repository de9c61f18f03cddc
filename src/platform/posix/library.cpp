#include "platform/library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <utility>

namespace platform {

std::unique_ptr<Library> Library::Open(const std::string& path, std::string* error) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        if (error != nullptr) *error = reason != nullptr ? reason : path + ": cannot be loaded";
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(handle));
}

Library::~Library() { ::dlclose(handle_); }

void* Library::Find(const char* name) const { return ::dlsym(handle_, name); }

std::string LibraryFileName(const std::string& stem) { return "lib" + stem + ".so"; }

// The filter's RUNPATH ($ORIGIN) has the loader find its imports beside
// it; opened first, they are taken by name rather than searched for in the
// folder and the hardware-specific folders below it (twenty failed system
// calls). LD_LIBRARY_PATH, when set, is searched before the RUNPATH, so
// nothing is opened then.
std::vector<std::unique_ptr<Library>> OpenLibrariesBeside(const std::string& path,
                                                          std::initializer_list<const char*> stems) {
    std::vector<std::unique_ptr<Library>> libraries;
    const size_t slash = path.rfind('/');
    const char* searchedFirst = std::getenv("LD_LIBRARY_PATH");
    if (slash == std::string::npos || (searchedFirst != nullptr && *searchedFirst != '\0')) return libraries;
    for (const char* stem : stems) {
        const std::string beside = path.substr(0, slash + 1) + LibraryFileName(stem);
        // A library not there leaves no message behind.
        if (std::unique_ptr<Library> library = Library::Open(beside, nullptr)) libraries.push_back(std::move(library));
    }
    return libraries;
}

}  // namespace platform
