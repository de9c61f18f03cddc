/*
 * Turns an entry path into plain components in one pass. Characters gather in a buffer that is
 * flushed at each separator and once more at the end; a flush drops, stores or refuses what was
 * gathered.
 */
#include "cli/files/safe_path.h"

#include <cctype>

namespace cli::files {

bool MakeSafePath(const std::string& entryPath, SafePath* out, std::string* why) {
    *out = {};
    std::string path = entryPath;
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        out->notes.push_back("drive letter '" + path.substr(0, 2) + "' dropped");
        // "C:\a/./b" goes on as "\a/./b" and ends as the components a and b, with two notes.
        path.erase(0, 2);
    }
    if (!path.empty() && (path[0] == '\\' || path[0] == '/')) out->notes.push_back("leading separator dropped");

    std::string current;
    auto flush = [&]() -> bool {
        if (current.empty() || current == ".") {
            current.clear();
            return true;
        }
        if (current == "..") {
            *why = "it climbs out of the target folder with '..'";
            // Components stored before the ".." stay in out, so a caller must go by the result.
            return false;
        }
        out->components.push_back(current);
        current.clear();
        return true;
    };
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!flush()) return false;
        } else {
            current += c;
        }
    }
    // The last component has no separator after it to flush it.
    if (!flush()) return false;
    if (out->components.empty()) {
        *why = "it names no file";
        return false;
    }
    return true;
}

}  // namespace cli::files
