// The 7z backend's state for one archive: the catalogue read at the open
// through libarchive (sevenzip_open.cpp), and the claims and reads of
// entries, routed to libarchive's forward cursor, to Lzma2Entries or to
// DecodedEntries (sevenzip_entry_reads.cpp).
#pragma once

#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <string>

#include "refhost/backend/archive_streams.h"
#include "refhost/sevenzip/decoded_entries.h"
#include "refhost/sevenzip/header_record.h"
#include "refhost/sevenzip/hidden_links.h"
#include "refhost/sevenzip/libarchive_reader.h"
#include "refhost/sevenzip/lzma2_entries.h"
#include "refhost/sevenzip/restart_reckoning.h"
#include "refhost/sevenzip/stored_facts.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/streams.h"
#include "refhost/text/utf.h"

namespace refhost {

class SevenZipBackend final : public ArchiveBackend {
public:
    explicit SevenZipBackend(HostIO* parent) : parent_(parent), context_(ContextOf(parent)) {
        if (context_) unnamed_ = Utf8ToUtf16(UnnamedEntryName(context_->RootPath()));
    }

    int32_t Open(uint8_t* flags, Diagnostic* diagnostic) override;
    const std::shared_ptr<const Catalogue>& catalogue() const override { return catalogue_; }
    int32_t Claim(uint32_t index, uint64_t* ticket, Diagnostic* failure) override;
    int32_t Read(uint64_t ticket, void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure) override;
    void Release(uint64_t ticket) override;

    uint32_t cursorStarts() const { return cursorStarts_; }
    uint64_t segmentsStarted() const { return lzma2_ ? lzma2_->segmentsStarted() : 0; }
    uint64_t decodersStarted() const { return decoded_ ? decoded_->decodersStarted() : 0; }

private:
    // The header's fault as the open's failure.
    int32_t HeaderDamaged(uint8_t* flags, Diagnostic* diagnostic) const;
    // Opens an archive whose catalogue libarchive cannot read (its header
    // encrypted, or a link's target in a folder libarchive cannot decode):
    // the catalogue from the header's own record, every entry's data from
    // DecodedEntries.
    int32_t OpenFromHeader(uint8_t* flags, Diagnostic* diagnostic);
    // Claims entry `index` of such an archive.
    int32_t ClaimFromHeader(uint32_t index, uint64_t* ticket, Diagnostic* failure);
    // Makes Lzma2Entries and DecodedEntries where the archive may need
    // them; once, at the first claim of a file.
    void LoadOwnEntries();
    // Reads the catalogue as libarchive sees it, noting its doubts.
    int32_t Index(LibarchiveReader& reader, Catalogue* catalogue, CatalogueDoubts* doubts, Diagnostic* failure);
    // Settles the doubts from the header's own record; false when it
    // could not be read or does not match.
    bool Settle(const CatalogueDoubts& doubts, Catalogue* catalogue);
    // Keeps from the header's record where each entry's data starts, for
    // the restart reckoning, while the record still holds its layout; once.
    void KeepDataStarts();
    // The restart reckoning, its data starts kept at the first call.
    const RestartReckoning& Reckoning();
    // Frees the header's record once neither the reckoning nor the first
    // claim of a file for Lzma2Entries needs it.
    void DropHeaderUnlessNeeded();
    // Claims entry `index` for Lzma2Entries when it serves it; takes the
    // header's layout for it, and for DecodedEntries, at the first claim of
    // a file.
    bool ClaimedByLzma2(uint32_t index);
    // Claims entry `index` for DecodedEntries when it serves it: a file
    // after ClaimedByLzma2 has loaded them, or a link hidden from libarchive.
    bool ClaimedByDecoder(uint32_t index);
    // Whether the header is kept for Lzma2Entries or DecodedEntries.
    bool OwnEntriesWanted() const { return lzma2Worthwhile_ || header_.decoderFolders(); }
    // Fills `failure` from the reader's state, naming entry `entry` of the
    // catalogue unless it is negative; returns its status.
    int32_t ReaderFailure(LibarchiveReader& reader, LibarchiveStep step, int64_t entry, const char* what,
                          Diagnostic* failure) const;
    DecodeMeter* Meter() const { return context_ ? context_->decodeMeter() : nullptr; }
    // Fails for a meter that is spent, naming the entry to be decoded.
    int32_t MeterSpent(size_t index, Diagnostic* failure) const;
    // Whether a new reader reaches entry `target` with less decoding than
    // the cursor, which has decoded data and so decodes what it skips.
    bool RestartIsCheaper(int64_t target);
    // Reads the rest of the cursor's entry, counting it on the meter: what
    // libarchive would decode to skip it, but stopped when the meter is spent.
    int32_t ReadOut(DecodeMeter& meter, size_t target, Diagnostic* failure);

    ParentIO parent_;
    std::shared_ptr<StreamContext> context_;
    uint64_t base_ = 0;
    uint64_t size_ = 0;       // bytes from base_ to the parent's end
    std::u16string unnamed_;  // the name of an entry the archive does not name
    std::shared_ptr<const Catalogue> catalogue_;
    // Links hidden from libarchive's readers, whose targets it cannot
    // decode; null when none are.
    std::shared_ptr<const HiddenLinks> hidden_;
    // Unpacked once at the open; kept until the restart reckoning has its
    // data starts and, when Lzma2Entries may serve a file, its first claim.
    HeaderRecord header_;
    CatalogueDoubts doubts_;  // kept for the header's checks
    bool settled_ = false;
    bool lzma2Worthwhile_ = false;
    RestartReckoning reckoning_;
    bool startsKept_ = false;  // the reckoning's data starts were taken, or cannot be

    std::unique_ptr<LibarchiveReader> cursor_;
    int64_t cursorIndex_ = -1;                     // entry whose header the cursor read last
    struct archive_entry* cursorEntry_ = nullptr;  // its header, until the cursor moves
    bool cursorUsed_ = false;                      // some of that entry's data was read
    bool cursorBroken_ = false;
    // Data was read through the cursor: libarchive decodes whatever it
    // skips from then on, where a new reader skips whole folders unread.
    bool cursorDecoding_ = false;
    bool cursorAtEnd_ = false;  // the entry's data was read to its end
    uint64_t cursorRead_ = 0;   // bytes of the entry's data read
    std::unique_ptr<uint8_t[]> scratch_;
    // A link's entry stream reads its target's text, which libarchive takes
    // from the link's data as it reads the header.
    bool claimedLink_ = false;
    std::string linkText_;
    size_t linkRead_ = 0;
    uint64_t ticket_ = 0;
    uint32_t cursorStarts_ = 0;

    // Entries read without libarchive; created at the first claim of a file.
    std::unique_ptr<Lzma2Entries> lzma2_;
    std::unique_ptr<DecodedEntries> decoded_;
    bool lzma2Tried_ = false;
    bool claimedLzma2_ = false;
    bool claimedDecoded_ = false;
    // The catalogue came from the header itself (OpenFromHeader).
    bool ownCatalogue_ = false;
    bool claimedEmpty_ = false;  // a folder or an empty file of such an archive
    uint32_t claimedIndex_ = 0;
};

}  // namespace refhost
