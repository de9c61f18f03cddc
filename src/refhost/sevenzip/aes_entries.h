// The entries of a 7z archive whose data lies in folders encrypted with
// AES (aes_folder.h), which libarchive cannot read: each folder decoded
// from its start, the entries of one folder in turn, a later entry reached
// by decoding past the ones before it, each entry's CRC checked as it
// ends. The key comes from the password source (password_source.h) at the
// first read of an encrypted folder, derived once for the archive's salt
// and password. Only when the archive's own header lists the catalogue's
// entries in their order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "refhost/backend/catalogue.h"
#include "refhost/sevenzip/aes_folder.h"
#include "refhost/sevenzip/folder_layout.h"
#include "refhost/sevenzip/stored_facts.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/status.h"

namespace refhost {

class AesEntries {
public:
    // The archive whose start header is at `base` in `parent`, `size`
    // bytes from there to the parent's end; `parent` outlives this.
    AesEntries(ParentIO& parent, uint64_t base, uint64_t size);

    // Takes `layout`, where the header puts the data of `stored`, its
    // files. False when those are not the catalogue's entries.
    bool Load(StoredFiles& stored, FolderLayout layout, const Catalogue& catalogue, const CatalogueDoubts& doubts,
              std::u16string_view unnamed);

    // Claims entry `index`, `entry` of the catalogue, when its data lies in
    // an encrypted folder read here. False leaves it to libarchive and ends
    // the claim before it, as Release does.
    bool Claim(uint32_t index, const CatalogueEntry& entry);
    // The claimed entry's next bytes, as ArchiveBackend::Read; a failure's
    // message says what went wrong, not which entry.
    int32_t Read(void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure);
    void Release();

private:
    // Starts decoding `folder` from its start; a failure (no password) is
    // kept for the claim's reads.
    int32_t Enter(uint32_t folder, Diagnostic* failure);
    int32_t Fail(ErrorKind kind, const char* why, Diagnostic* failure);

    ParentIO& parent_;
    uint64_t base_;
    uint64_t size_;
    FolderLayout layout_;

    std::unique_ptr<AesFolderReader> folder_;
    uint32_t folderIndex_ = 0;

    bool claimed_ = false;
    uint32_t claimedFolder_ = 0;
    uint64_t offset_ = 0;  // the claimed entry's start in its folder
    uint64_t remaining_ = 0;
    std::optional<uint32_t> crc_;
    uint32_t running_ = 0;  // the CRC of the bytes handed so far
    bool reached_ = false;  // the folder's reader stands at the entry
    Diagnostic failure_;    // once set, every read of the claim fails with it
};

}  // namespace refhost
