// Entry paths made safe for writing below a target folder, and the folder
// walk that creates what is missing without following links.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct SafePath {
    std::vector<std::string> components;  // never empty, never "." or ".."
    std::vector<std::string> notes;       // what was changed, for a warning
};

// Splits an entry path at '\' and '/', drops empty and "." components, a
// drive letter and the root. Refuses (false, `why` set) a path with a ".."
// component or nothing left.
bool MakeSafePath(const std::string& entryPath, SafePath* out, std::string* why);

// Opens (creating where missing) the folders `components[0..count)` below
// the folder open at `rootFd`, one at a time, never following a link.
// Returns a descriptor to close, or -1 with `why` set.
int OpenFolderChain(int rootFd, const std::vector<std::string>& components, size_t count, std::string* why);

}  // namespace cli
