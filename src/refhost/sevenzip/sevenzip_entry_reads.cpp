// The 7z backend's claims and reads of entries: a file in an LZMA2 folder
// of several stretches to Lzma2Entries, a file in a folder libarchive
// cannot decode to DecodedEntries, every other entry to libarchive's
// forward cursor, started again when the restart reckoning finds that
// cheaper, and counted on the decode meter.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>

#include "refhost/sevenzip/sevenzip_archive.h"

namespace refhost {

// A negative `entry` means the failure belongs to no entry: the catalogue is then not touched, and
// the message carries no name.
int32_t SevenZipBackend::ReaderFailure(LibarchiveReader& reader, LibarchiveStep step, int64_t entry, const char* what,
                                       Diagnostic* failure) const {
    const auto index = static_cast<size_t>(entry);
    const EntryFacts* facts = entry >= 0 ? &catalogue_->entries[index].facts : nullptr;
    std::string message = std::string("7z: ") + what;
    if (entry >= 0) message += " '" + catalogue_->PathUtf8(index) + "'";
    return LibarchiveFailure(reader, step, facts, std::move(message), failure);
}

void SevenZipBackend::LoadOwnEntries() {
    if (lzma2Tried_) return;
    // Set before the work, so a load that fails is not tried again at each claim; the header's
    // record may be gone by then.
    lzma2Tried_ = true;
    if (OwnEntriesWanted()) {
        // The reckoning's data starts first: the entries take the layout.
        KeepDataStarts();
        StoredFiles* stored = header_.files();
        FolderLayout* layout = header_.layout();
        if (stored != nullptr && layout != nullptr && header_.decoderFolders()) {
            // Running out of memory here only leaves `decoded_` null, and claims go on as if the
            // folder decoder did not serve the entry.
            try {
                auto entries = std::make_unique<DecodedEntries>(parent_, base_, size_);
                // Lzma2Entries, loaded below, takes the same layout: it is copied here while that
                // is still to come, and moved when this is its last use.
                if (entries->Load(*stored, lzma2Worthwhile_ ? FolderLayout(*layout) : std::move(*layout), *catalogue_,
                                  doubts_, unnamed_))
                    decoded_ = std::move(entries);
            } catch (const std::bad_alloc&) {
            }
        }
        if (stored != nullptr && layout != nullptr && lzma2Worthwhile_) {
            auto entries = std::make_unique<Lzma2Entries>(parent_, base_, size_);
            if (entries->Load(*stored, std::move(*layout), *catalogue_, doubts_, unnamed_)) lzma2_ = std::move(entries);
        }
    }
    DropHeaderUnlessNeeded();
}

bool SevenZipBackend::ClaimedByLzma2(uint32_t index) {
    const CatalogueEntry& entry = catalogue_->entries[index];
    // Only files are looked up, so claiming folders or links does not load the header's layout.
    if (entry.facts.kind != EntryKind::kFile) {
        if (lzma2_) lzma2_->Release();
        return false;
    }
    LoadOwnEntries();
    return lzma2_ && lzma2_->Claim(index, entry);
}

// Runs after ClaimedByLzma2 has declined. For a file, that call has already loaded `decoded_`; a
// hidden link passes it without loading, hence the LoadOwnEntries here.
bool SevenZipBackend::ClaimedByDecoder(uint32_t index) {
    const CatalogueEntry& entry = catalogue_->entries[index];
    if (entry.facts.kind != EntryKind::kSymlink) return decoded_ && decoded_->Claim(index, entry);
    // libarchive gave the target of a link not hidden from it. A hidden
    // one's data is its target's text: in a folder decoded here, read as a
    // file's.
    if (!hidden_ || !hidden_->Hidden(index)) return false;
    LoadOwnEntries();
    CatalogueEntry asFile = entry;
    asFile.facts.kind = EntryKind::kFile;
    return decoded_ && decoded_->Claim(index, asFile);
}

// Tries Lzma2Entries, then DecodedEntries, then moves the cursor to the entry. Each successful
// claim raises `ticket_`, which makes earlier tickets stale, as there is one claim at a time.
int32_t SevenZipBackend::Claim(uint32_t index, uint64_t* ticket, Diagnostic* failure) {
    Utf8Locale locale;
    const auto& entries = catalogue_->entries;
    if (index >= entries.size()) return kErrNoEntry;
    if (ownCatalogue_) return ClaimFromHeader(index, ticket, failure);
    claimedLzma2_ = ClaimedByLzma2(index);
    claimedDecoded_ = !claimedLzma2_ && ClaimedByDecoder(index);
    // The cursor is left where it stands, so a later claim that needs it can go on from there.
    if (claimedLzma2_ || claimedDecoded_) {
        claimedIndex_ = index;
        claimedLink_ = false;
        *ticket = ++ticket_;
        return kOk;
    }
    // Forward by skipping; from the start when the entry lies before the
    // cursor, or its data was read already.
    const auto target = static_cast<int64_t>(index);
    DecodeMeter* const meter = Meter();
    // With the cursor at entry 5, claiming 5 again before a read keeps it and the loop below does
    // nothing; claiming 4, or 5 after a read, starts again.
    if (!cursor_ || cursorBroken_ || target < cursorIndex_ || (target == cursorIndex_ && cursorUsed_) ||
        RestartIsCheaper(target)) {
        cursor_.reset();
        cursorIndex_ = -1;
        cursorEntry_ = nullptr;
        cursorBroken_ = false;
        cursorDecoding_ = false;
        ++cursorStarts_;
        const int32_t status = StartLibarchiveReader(&parent_, base_, size_, &cursor_, failure, hidden_);
        if (status != kOk) {
            cursor_.reset();
            return status;
        }
        // A new reader decodes the entries before this one in its folder
        // at its first read.
        const RestartReckoning* reckoning = meter != nullptr ? &Reckoning() : nullptr;
        // Charged before anything is decoded: a file that starts 3,000,000 bytes into its folder
        // costs that much before its own first byte. Entries without data cost nothing.
        if (reckoning != nullptr && reckoning->known() && reckoning->start(index).hasData) {
            const uint64_t before = reckoning->start(index).offset;
            if (!meter->Allows(before)) return MeterSpent(index, failure);
            meter->Add(before);
        }
    }
    // `cursorIndex_` counts the headers read, less one, and so matches the catalogue's index only
    // while both list the entries in the same order.
    while (cursorIndex_ < target) {
        // Without a meter, or before any data was read, the skipping is left to libarchive. With
        // one, the rest of the entry is read here so that it is counted.
        if (meter != nullptr && cursorDecoding_ && cursorIndex_ >= 0 && !cursorAtEnd_) {
            const int32_t status = ReadOut(*meter, index, failure);
            if (status != kOk) return status;
        }
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(cursor_->handle, &entry);
        if (r == ARCHIVE_EOF) {
            cursorBroken_ = true;
            *failure = {ErrorKind::kDamaged, "7z: the archive ended before '" +
                                                 catalogue_->PathUtf8(static_cast<size_t>(cursorIndex_ + 1)) + "'"};
            return kErrDamaged;
        }
        // ARCHIVE_WARN and the milder results still deliver a header; only those below it end this
        // reader's use.
        if (r < ARCHIVE_WARN) {
            cursorBroken_ = true;
            // The failure belongs to the entry whose data was being skipped.
            const int64_t culprit = cursorIndex_ >= 0 ? cursorIndex_ : cursorIndex_ + 1;
            return ReaderFailure(*cursor_, LibarchiveStep::kEntry, culprit, "cannot reach", failure);
        }
        ++cursorIndex_;
        cursorEntry_ = entry;
        cursorAtEnd_ = false;
        cursorRead_ = 0;
    }
    cursorUsed_ = false;
    // A link hidden from the reader reads its target as a file's data.
    claimedLink_ = entries[index].facts.kind == EntryKind::kSymlink && !(hidden_ && hidden_->Hidden(index));
    if (claimedLink_) {
        // The entry belongs to the reader and changes with its next header, so the text is copied.
        const char* text = cursorEntry_ != nullptr ? EntryLinkTargetUtf8(cursorEntry_) : nullptr;
        linkText_ = text != nullptr ? text : "";
        linkRead_ = 0;
    }
    *ticket = ++ticket_;
    return kOk;
}

int32_t SevenZipBackend::ClaimFromHeader(uint32_t index, uint64_t* ticket, Diagnostic* failure) {
    const CatalogueEntry& entry = catalogue_->entries[index];
    claimedLzma2_ = false;
    claimedDecoded_ = false;
    claimedLink_ = false;
    // Such a claim needs no decoder: it succeeds, and Read answers with the end of data at once.
    claimedEmpty_ = entry.facts.kind == EntryKind::kDirectory || entry.size == 0;
    // Either may still hold the claim before this one, so both are released before the new claim
    // is made.
    if (lzma2_) lzma2_->Release();
    if (decoded_) decoded_->Release();
    if (!claimedEmpty_) {
        LoadOwnEntries();
        // A link's data is its target's text, read as a file's.
        CatalogueEntry asFile = entry;
        asFile.facts.kind = EntryKind::kFile;
        claimedDecoded_ = decoded_ && decoded_->Claim(index, asFile);
        if (!claimedDecoded_) {
            *failure = {ErrorKind::kUnsupported, "7z: cannot read '" + catalogue_->PathUtf8(index) +
                                                     "': libarchive cannot read this archive's catalogue, and "
                                                     "the entry's folder is not decoded here"};
            return kErrUnsupported;
        }
    }
    claimedIndex_ = index;
    *ticket = ++ticket_;
    return kOk;
}

int32_t SevenZipBackend::MeterSpent(size_t index, Diagnostic* failure) const {
    *failure = {ErrorKind::kOther,
                "7z: '" + catalogue_->PathUtf8(index) + "' not decoded: the bytes decoded reached their limit"};
    return kErrGeneric;
}

bool SevenZipBackend::RestartIsCheaper(int64_t target) {
    // Until data is read through the cursor, going forward skips folders unread, and a new reader
    // would gain nothing.
    if (!cursorDecoding_ || cursorIndex_ < 0 || target <= cursorIndex_) return false;
    const auto& entries = catalogue_->entries;
    const auto at = static_cast<size_t>(cursorIndex_);
    // The smaller of the two is subtracted, so an entry that gave more bytes than the catalogue
    // says cannot wrap the sum below zero.
    uint64_t skipped = cursorAtEnd_ ? 0 : entries[at].size - std::min(entries[at].size, cursorRead_);
    for (size_t k = at + 1; k < static_cast<size_t>(target); ++k) skipped += entries[k].size;
    // Returning here also avoids taking the data starts from the header when nothing is to be
    // skipped.
    if (skipped == 0) return false;
    // Say 600,000 bytes of the current entry remain and 5,000,000 lie between: 5,600,000 skipped.
    // In a catalogue of 10, a target at its folder's start costs 0 + 262,144 + 640 = 262,784, so a
    // restart wins; one 5,500,000 bytes in costs 5,762,784, and the cursor goes on.
    return Reckoning().RestartIsCheaper(static_cast<size_t>(target), skipped, entries.size());
}

int32_t SevenZipBackend::ReadOut(DecodeMeter& meter, size_t target, Diagnostic* failure) {
    constexpr uint32_t kScratch = 64 * 1024;
    if (!scratch_) scratch_.reset(new uint8_t[kScratch]);
    for (;;) {
        // Asked before each piece, so that a spent meter ends the skipping within a large entry
        // and not only after it.
        if (meter.Spent()) return MeterSpent(target, failure);
        const la_ssize_t n = archive_read_data(cursor_->handle, scratch_.get(), kScratch);
        if (n == 0) break;
        if (n < 0) {
            cursorBroken_ = true;
            return ReaderFailure(*cursor_, LibarchiveStep::kEntry, cursorIndex_, "cannot reach", failure);
        }
        cursorRead_ += static_cast<uint64_t>(n);
        meter.Add(static_cast<uint64_t>(n));
    }
    cursorAtEnd_ = true;
    return kOk;
}

void SevenZipBackend::Release(uint64_t ticket) {
    // A late release of a superseded ticket must not end the newer claim, hence the comparison.
    // The cursor needs no release and keeps its place.
    if (ticket == ticket_ && claimedLzma2_) lzma2_->Release();
    if (ticket == ticket_ && claimedDecoded_) decoded_->Release();
}

int32_t SevenZipBackend::Read(uint64_t ticket, void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure) {
    *got = 0;
    if (ticket == ticket_ && claimedEmpty_) return kEndOfData;
    DecodeMeter* const meter = Meter();
    // An entry served by the host's own decoders (the LZMA2 workers or the
    // folder decoder): what is decoded to reach it counts as well as its
    // bytes, and a read that stops short once the meter is spent fails so.
    const auto readServed = [&](auto& entries) {
        // The meter is also handed to the decoder, which counts what it decodes on the way; the
        // bytes delivered are added here.
        if (meter != nullptr && meter->Spent()) return MeterSpent(claimedIndex_, failure);
        const int32_t status = entries.Read(buffer, count, got, failure, meter);
        if (meter != nullptr) {
            meter->Add(*got);
            // Success with no bytes would tell the caller neither of an end nor of a fault, so a
            // spent meter turns it into a failure.
            if (status == kOk && *got == 0 && meter->Spent()) return MeterSpent(claimedIndex_, failure);
        }
        if (status != kOk && status != kEndOfData)
            failure->message = "7z: cannot read '" + catalogue_->PathUtf8(claimedIndex_) + "': " + failure->message;
        return status;
    };
    if (ticket == ticket_ && claimedLzma2_) return readServed(*lzma2_);
    if (ticket == ticket_ && claimedDecoded_) return readServed(*decoded_);
    // The cursor has one position, so an older ticket would read another entry's bytes; it is
    // refused instead.
    if (ticket != ticket_ || !cursor_ || cursorBroken_) {
        *failure = {ErrorKind::kOther, "entry stream superseded by a later extraction"};
        return kErrStale;
    }
    if (claimedLink_) {
        // A target of 12 bytes read 8 at a time gives 8, then 4, then the end of data. No entry
        // data is decoded, so neither the meter nor `cursorDecoding_` changes.
        const size_t n = std::min<size_t>(count, linkText_.size() - linkRead_);
        if (n == 0) return kEndOfData;
        std::memcpy(buffer, linkText_.data() + linkRead_, n);
        linkRead_ += n;
        *got = static_cast<uint32_t>(n);
        return kOk;
    }
    if (meter != nullptr && meter->Spent()) return MeterSpent(static_cast<size_t>(cursorIndex_), failure);
    Utf8Locale locale;
    // Both are set before the read, whatever it gives. `cursorUsed_` lasts until the next claim
    // through the cursor, `cursorDecoding_` until a new reader replaces this one.
    cursorUsed_ = true;
    cursorDecoding_ = true;
    const la_ssize_t n = archive_read_data(cursor_->handle, buffer, count);
    if (n > 0) {
        *got = static_cast<uint32_t>(n);
        cursorRead_ += static_cast<uint64_t>(n);
        if (meter != nullptr) meter->Add(static_cast<uint64_t>(n));
        return kOk;
    }
    if (n == 0) {
        // The next claim then has nothing of this entry to read out, and the reckoning counts none
        // of it as skipped.
        cursorAtEnd_ = true;
        return kEndOfData;
    }
    // Further reads of this ticket are refused as stale, and the next claim that needs the cursor
    // starts a new reader.
    cursorBroken_ = true;
    return ReaderFailure(*cursor_, LibarchiveStep::kEntry, cursorIndex_, "cannot read", failure);
}

}  // namespace refhost
