// Dynamic libraries opened at run time by their file's path, and the
// routines found in them.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class Library {
public:
    // Opens the library at `path` (UTF-8), its own imports resolved now;
    // null with `error` set (the system's reason) when it cannot be opened.
    static std::unique_ptr<Library> Open(const std::string& path, std::string* error);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The exported routine `name`; null when the library has none.
    void* Find(const char* name) const;

private:
    explicit Library(void* handle) : handle_(handle) {}
    void* handle_;
};

// The file name of the library `stem` on this system: libSTEM.so or
// STEM.dll.
std::string LibraryFileName(const std::string& stem);

// Opens those of the libraries `stems` (in that order, each after those it
// needs) that are in the folder of the library at `path`, so that the
// loader takes them, already open, for that library's imports. Where the
// loader is told to search other folders first, none is opened; one that
// is not there is left to the loader.
std::vector<std::unique_ptr<Library>> OpenLibrariesBeside(const std::string& path,
                                                          std::initializer_list<const char*> stems);

}  // namespace platform
