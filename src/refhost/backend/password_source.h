// The password of encrypted archives. The program that opens archives
// through this host sets where the password comes from before any archive
// is opened (a file, the environment, a prompt); a backend asks for it
// only when the header or a folder it must decode is encrypted, so that
// an archive without encryption never asks. The source is asked once a
// run, from whichever thread needs it first; its answer, a password or
// none, holds for every later archive.
#pragma once

#include <functional>
#include <string>

#include "refhost/backend/secret.h"

namespace refhost {

// Fills `password` (UTF-8) and returns true, or returns false when there
// is none to be had.
using PasswordSource = std::function<bool(std::string* password)>;

// Sets the source; any answer kept from an earlier source is wiped. An
// empty source, the default, has no password.
void SetPasswordSource(PasswordSource source);

// The password as UTF-16LE bytes, the form archive formats hash it in;
// false, with `utf16le` empty, when the source has none.
bool ArchivePassword(SecretBytes* utf16le);

}  // namespace refhost
