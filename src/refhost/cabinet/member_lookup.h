// Where the set members a cabinet's header names are looked for on disk:
// beside the archive's file, by a plain file name, matched exactly or
// without regard to case.
#pragma once

#include <string>

namespace refhost {

// A name a header records, for messages: its bytes when they are UTF-8,
// else read as Latin-1.
std::string ShownName(const char* name);

// Set members are looked for beside the archive only: a recorded name
// that could lead elsewhere is refused, and `why` says so.
bool PlainName(const char* name, std::string* why);

// Opens `name` in the folder `dirFd`, the exact name first, else the first
// (in byte order) whose name matches without regard to case. A recorded
// name that is not UTF-8 (a legacy code page) is also looked for in its
// Latin-1 reading, as UTF-8, the form a file name takes on disk once
// copied from such media. Links are not followed; only regular files are
// taken. Returns the descriptor and the name `found` on disk, else -1 with
// `why`, and `notFound` set when no file of the name is there.
int OpenBeside(int dirFd, const char* name, std::string* found, std::string* why, bool* notFound);

}  // namespace refhost
