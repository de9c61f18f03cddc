// What the command's main needs of its process: its words in UTF-8, its
// standard streams as byte streams, and its own file.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The command line's words as UTF-8, in main's form: on Windows taken from
// the wide command line (main's own argv holds them in the code page,
// where characters outside it are lost), elsewhere main's argv as given.
class ProgramArgs {
public:
    ProgramArgs(int argc, char** argv);
    ProgramArgs(const ProgramArgs&) = delete;
    ProgramArgs& operator=(const ProgramArgs&) = delete;

    int count() const { return static_cast<int>(words_.size()); }
    char** words() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;  // into words_, then a null, as argv ends
};

// Readies the standard streams for the command, once at its start: the
// bytes written are the bytes that arrive (no line-end translation), a
// reader that went away, or a file that reaches the process's size limit,
// makes a write fail rather than end the process by a signal, and UTF-8
// text written to a console shows as the characters it encodes.
void PrepareStandardStreams();

// The running program's own file (UTF-8, links resolved); empty when the
// system does not say.
std::string ProgramPath();

}  // namespace platform
