/*
 * Serves a 7z archive's encrypted entries, one claim at a time. Load accepts a layout only when it
 * matches the catalogue, Claim checks an entry against that layout and resets the read state, and
 * Read does the costly work: it opens the folder if needed, skips to the entry and runs the CRC.
 * The folder reader outlives a claim, so entries taken in folder order share one decoding pass. A
 * failure is repeated by the claim's later reads until Claim clears it.
 */
#include "refhost/sevenzip/aes_entries.h"

#include <lzma.h>

#include <algorithm>
#include <new>
#include <utility>

#include "refhost/backend/password_source.h"

namespace refhost {

AesEntries::AesEntries(ParentIO& parent, uint64_t base, uint64_t size) : parent_(parent), base_(base), size_(size) {}

bool AesEntries::Load(StoredFiles& stored, FolderLayout layout, const Catalogue& catalogue,
                      const CatalogueDoubts& doubts, std::u16string_view unnamed) {
    try {
        if (HeaderListsCatalogue(stored, doubts, catalogue, unnamed)) {
            layout_ = std::move(layout);
            return true;
        }
    } catch (const std::bad_alloc&) {
    }
    // Reached on a mismatch and on lack of memory alike; with the layout emptied, Claim finds no
    // file and refuses.
    layout_ = {};
    return false;
}

bool AesEntries::Claim(uint32_t index, const CatalogueEntry& entry) {
    Release();
    if (index >= layout_.files.size() || entry.facts.kind != EntryKind::kFile || !entry.hasSize) return false;
    const FileData& data = layout_.files[index];
    if (!data.hasStream || data.size != entry.size || data.folder >= layout_.streams.folders.size()) return false;
    AesCoderProperties aes;
    if (!AesFolderReader::Readable(layout_.streams.folders[data.folder], &aes)) return false;
    claimed_ = true;
    claimedFolder_ = data.folder;
    offset_ = data.offset;
    remaining_ = data.size;
    crc_ = data.crc;
    running_ = 0;
    reached_ = false;
    failure_ = {};
    return true;
}

// The folder reader stays open, so a later claim in the same folder can go on from its position.
void AesEntries::Release() { claimed_ = false; }

int32_t AesEntries::Fail(ErrorKind kind, const char* why, Diagnostic* failure) {
    failure_ = {kind, why};
    *failure = failure_;
    return StatusFor(kind);
}

int32_t AesEntries::Enter(uint32_t folder, Diagnostic* failure) {
    // Dropped first, so that a failure below leaves no reader of another folder behind.
    folder_.reset();
    const HeaderFolder& header = layout_.streams.folders[folder];
    AesCoderProperties aes;
    if (!AesFolderReader::Readable(header, &aes))
        return Fail(ErrorKind::kUnsupported, "its folder's coders are not read here", failure);
    const uint64_t packOffset = layout_.packOffsets[folder];
    const uint64_t packSize = layout_.packSizes[folder];
    // Subtracting avoids a sum that could overflow: with size_ 100 and packOffset 90, a packSize
    // of 20 exceeds the 10 bytes left.
    if (packOffset > size_ || packSize > size_ - packOffset)
        return Fail(ErrorKind::kDamaged, "its data lies past the archive's end", failure);
    SecretBytes password;
    if (!ArchivePassword(&password))
        return Fail(ErrorKind::kEncrypted, "it is encrypted and no password was given", failure);
    const SecretBytes key = AesKeyFor(aes, password);
    folder_ = std::make_unique<AesFolderReader>(parent_, base_ + packOffset, packSize, header, key, aes);
    folderIndex_ = folder;
    return kOk;
}

int32_t AesEntries::Read(void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure) {
    *got = 0;
    if (!claimed_) return Fail(ErrorKind::kOther, "the entry is not claimed", failure);
    if (failure_.kind != ErrorKind::kNone) {
        *failure = failure_;
        return StatusFor(failure_.kind);
    }
    try {
        // Positioning waits for the first read, so claiming asks for no password. From position
        // 1000, an entry at 3000 is reached by skipping 2000 bytes, while one at 0 needs a fresh
        // reader.
        if (!reached_) {
            // A folder is read forward only: an entry before the reader's
            // place starts it again.
            if (!folder_ || folderIndex_ != claimedFolder_ || folder_->position() > offset_) {
                if (const int32_t status = Enter(claimedFolder_, failure); status != kOk) return status;
            }
            if (const int32_t status = folder_->SkipTo(offset_, failure); status != kOk) {
                failure_ = *failure;
                return status;
            }
            reached_ = true;
        }
        size_t n = 0;
        if (remaining_ > 0 && count > 0) {
            const int32_t status = folder_->Read(
                static_cast<uint8_t*>(buffer), static_cast<size_t>(std::min<uint64_t>(count, remaining_)), &n, failure);
            if (status == kEndOfData) return Fail(ErrorKind::kDamaged, "the data ends early", failure);
            if (status != kOk) {
                failure_ = *failure;
                return status;
            }
            running_ = lzma_crc32(static_cast<const uint8_t*>(buffer), n, running_);
            remaining_ -= n;
        }
        // The last bytes are handed only once the CRC matches.
        if (remaining_ == 0 && crc_ && running_ != *crc_)
            return Fail(ErrorKind::kEncrypted, "the data does not match its CRC: wrong password? (or damaged data)",
                        failure);
        // The end takes a call of its own: the call that hands out the last bytes returns kOk, the
        // next one kEndOfData. A zero count before the end gives kOk with no bytes.
        if (n == 0) return remaining_ == 0 ? kEndOfData : kOk;
        *got = static_cast<uint32_t>(n);
        return kOk;
    } catch (const std::bad_alloc&) {
        // The exception may have struck partway through a step, so a later claim starts the folder
        // anew.
        folder_.reset();
        return Fail(ErrorKind::kNoMemory, "out of memory", failure);
    }
}

}  // namespace refhost
