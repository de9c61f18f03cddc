// Entry paths made safe for writing below a target folder.
#pragma once

#include <string>
#include <vector>

namespace cli::files {

struct SafePath {
    std::vector<std::string> components;  // never empty, never "." or ".."
    std::vector<std::string> notes;       // what was changed, for a warning
};

// Splits an entry path at '\' and '/', drops empty and "." components, a
// drive letter and the root. Refuses (false, `why` set) a path with a ".."
// component or nothing left.
bool MakeSafePath(const std::string& entryPath, SafePath* out, std::string* why);

}  // namespace cli::files
