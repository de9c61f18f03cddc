/*
 * Turns a file name recorded in a cabinet's header into an open descriptor for a regular file in
 * one folder, or into a reason for a message. OpenBeside does not check for separators or dot
 * names itself, so a name has to pass PlainName first. It tries direct opens before it lists the
 * folder, and each step runs only if the one before found nothing.
 */
#include "refhost/cabinet/member_lookup.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "refhost/text/utf.h"

namespace refhost {

namespace {

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The loop stops at the first terminator, so the last test is true only if both names end
// together: "A.CAB" matches "a.cab", but "a.ca" does not. Bytes outside A to Z compare exactly,
// accented letters included.
bool SameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
    }
    return *a == *b;
}

}  // namespace

std::string ShownName(const char* name) {
    if (name == nullptr) return "";
    const std::string_view text(name);
    return IsValidUtf8(text) ? std::string(text) : Utf16ToUtf8(Latin1ToUtf16(text));
}

bool PlainName(const char* name, std::string* why) {
    if (name == nullptr || *name == '\0') {
        *why = "its header records no name for it";
        return false;
    }
    const std::string_view text(name);
    if (text == "." || text == ".." || text.find_first_of("/\\") != std::string_view::npos) {
        *why = "the recorded name is not a plain file name, and only the archive's own folder is searched";
        return false;
    }
    return true;
}

int OpenBeside(int dirFd, const char* name, std::string* found, std::string* why, bool* notFound) {
    *notFound = false;
    // Empty for a UTF-8 name, which turns off both the second open and the second comparison
    // below.
    const std::string latin1 = IsValidUtf8(name) ? std::string() : Utf16ToUtf8(Latin1ToUtf16(name));
    std::string chosen = name;
    // A name that is not UTF-8 is no name on a system that has only UTF-16
    // ones: its Latin-1 reading is looked for there.
    int fd = platform::OpenForReading(dirFd, name, false);
    if (fd < 0 && (errno == ENOENT || errno == EILSEQ) && !latin1.empty()) {
        chosen = latin1;
        fd = platform::OpenForReading(dirFd, latin1.c_str(), false);
    }
    // Only a missing file leads to the listing; other errors, such as a refused link, keep their
    // errno for the report below.
    if (fd < 0 && errno == ENOENT) {
        std::vector<std::string> matches;
        std::vector<std::string> names;
        if (!platform::FolderNames(dirFd, &names)) {
            *why = "the folder cannot be read: " + platform::ErrorText(errno);
            return -1;
        }
        for (std::string& item : names) {
            if (SameIgnoringCase(item.c_str(), name) ||
                (!latin1.empty() && SameIgnoringCase(item.c_str(), latin1.c_str())))
                matches.push_back(std::move(item));
        }
        if (matches.empty()) {
            *notFound = true;
            *why = "it is not in the archive's folder";
            return -1;
        }
        // Listing order is not dependable, so sorting fixes the choice: "DATA2.CAB" comes before
        // "data2.cab".
        std::sort(matches.begin(), matches.end());
        chosen = matches.front();
        fd = platform::OpenForReading(dirFd, chosen.c_str(), false);
    }
    if (fd < 0) {
        *why = errno == ELOOP ? "it is a symbolic link, which is not followed" : platform::ErrorText(errno);
        return -1;
    }
    // The open descriptor is examined, not the name, so the file checked is the one returned.
    platform::FileInfo info;
    if (!platform::InfoOf(fd, &info) || info.kind != platform::Kind::kFile) {
        platform::Close(fd);
        *why = "it is not a regular file";
        return -1;
    }
    platform::MakeBlocking(fd);
    *found = chosen;
    return fd;
}

}  // namespace refhost
