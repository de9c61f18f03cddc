// 7z's AES-256 coder as a stage of the folder decoder (coder_stage.h): its
// one input decrypted with AES-256-CBC, whole blocks, the key derived from
// the password the password source gives (password_source.h), once for
// the archive's salt and password (aes_key.h). A wrong key decrypts to
// bytes the coder above refuses, or that fail the entry's CRC; the folder's
// entries report such damage as a likely wrong password.
#pragma once

#include <memory>

#include "refhost/sevenzip/coder_stage.h"
#include "refhost/sevenzip/streams_info.h"
#include "refhost/stream/status.h"

namespace refhost {

// Makes the AES stage of the coder in `setup`; fails as encrypted when no password is
// to be had.
bool MakeAesStage(StageSetup&& setup, std::unique_ptr<ByteSource>* stage, Diagnostic* failure);

// Whether any coder of `folder` is AES.
bool FolderIsEncrypted(const HeaderFolder& folder);

}  // namespace refhost
