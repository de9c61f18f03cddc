// Where the command's password for encrypted archives comes from, in this
// order: the first line of the file --password-file names, the
// ARCFILTER_PASSWORD environment variable, or, when standard input is a
// terminal, a prompt on the terminal that does not echo what is typed. A
// password is never a word of the command line, which other users see in
// the process list. The prompt comes only when an archive turns out to
// need a password, once a run. A password past the length limit is
// refused, from the file and at the prompt alike, never cut.
#pragma once

#include <string>

#include "cli/commands/exit_codes.h"
#include "refhost/backend/password_source.h"

namespace cli {

// The source for `passwordFile` (empty when none is named). The file is
// read now: one that cannot be read is the failure returned.
Failure MakePasswordSource(const std::string& passwordFile, refhost::PasswordSource* source);

// The failure of a run whose answer at the prompt was refused (too long):
// the archives that needed it had no password, and the run ends with the
// code a refused password file ends it with. None otherwise.
Failure RefusedPrompt();

}  // namespace cli
