/*
 * Serves regular files of a 7z archive by decoding their LZMA2 folders on several threads. Load
 * must succeed before Claim can accept an entry; Claim enters the entry's folder, seeks to its
 * data and resets the per-entry state, and Read then hands out bytes until the size is used up and
 * the CRC compared. One folder is held at a time and shared by successive claims, so entries read
 * in order can go on from decoding already under way.
 */
#include "refhost/sevenzip/lzma2_entries.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "refhost/sevenzip/folder_route.h"
#include "refhost/sevenzip/lzma2_segments.h"

namespace refhost {

namespace {

// The dictionary size an LZMA2 coder's property byte gives; false for a
// byte liblzma refuses.
bool DictionarySize(const std::vector<uint8_t>& properties, uint32_t* size) {
    lzma_filter filter{LZMA_FILTER_LZMA2, nullptr};
    // liblzma allocates the options itself, with malloc when the allocator is null, hence the
    // std::free below.
    if (lzma_properties_decode(&filter, nullptr, properties.data(), properties.size()) != LZMA_OK) return false;
    *size = static_cast<const lzma_options_lzma*>(filter.options)->dict_size;
    std::free(filter.options);
    return true;
}

}  // namespace

Lzma2Entries::Lzma2Entries(ParentIO& parent, uint64_t base, uint64_t size)
    : parent_(parent), base_(base), size_(size), workers_(FolderWorkers()), budget_(FolderMemory()) {}

bool Lzma2Entries::Worthwhile(const Catalogue& catalogue) {
    uint64_t bytes = 0;
    for (const CatalogueEntry& entry : catalogue.entries) {
        if (entry.facts.kind == EntryKind::kFile) bytes += entry.size;
        if (bytes > kLzma2SegmentJoin) return true;
    }
    return false;
}

bool Lzma2Entries::Load(StoredFiles& stored, FolderLayout&& layout, const Catalogue& catalogue,
                        const CatalogueDoubts& doubts, std::u16string_view unnamed) {
    try {
        if (HeaderListsCatalogue(stored, doubts, catalogue, unnamed)) {
            // Done before the layout is taken: if this throws, layout_ is emptied below, and Claim
            // then refuses every entry because no index is in range.
            folders_.assign(layout.streams.folders.size(), FolderUse::kUnknown);
            layout_ = std::move(layout);
            return true;
        }
    } catch (const std::bad_alloc&) {
    }
    layout_ = {};
    return false;
}

// The scan reads the archive through the parent, so it waits until the route, properties, size and
// range have passed.
bool Lzma2Entries::Decodable(uint32_t folder, FolderPlan* plan) {
    const HeaderFolder& header = layout_.streams.folders[folder];
    // One LZMA2 coder over one packed stream, which it reads whole, a
    // filter above it or none; no encryption.
    const FolderRoute route = RouteFolder(header);
    if (route.path != FolderPath::kParallelLzma2) return false;
    const HeaderCoder& coder = header.coders[route.lzma2];
    if (!DictionarySize(coder.properties, &plan->dictionarySize)) return false;
    // A folder that two stretches cannot fill gains nothing.
    const uint64_t unpackSize = header.unpackSize();
    if (workers_ < 2 || unpackSize <= kLzma2SegmentJoin) return false;
    const uint64_t packOffset = layout_.packOffsets[folder];
    const uint64_t packSize = layout_.packSizes[folder];
    // Subtracting keeps the test from overflowing: with size_ 1000 and packOffset 900, a packSize
    // of 100 passes and 101 is refused.
    if (packOffset > size_ || packSize > size_ - packOffset) return false;
    plan->packOffset = base_ + packOffset;
    if (!ScanLzma2Segments(parent_, plan->packOffset, packSize, unpackSize, &plan->segments)) return false;
    if (FolderSlots(plan->segments, workers_) == 0) return false;

    // Where the folder's streams begin, then its end.
    const size_t first = layout_.firstStreams[folder];
    const auto streams = static_cast<size_t>(layout_.streams.folderStreams[folder]);
    uint64_t at = 0;
    // Streams of 10, 20 and 30 bytes give the cuts 0, 10, 30, 60.
    plan->cuts.reserve(streams + 1);
    plan->cuts.push_back(0);
    for (size_t k = 0; k < streams; ++k) {
        at += layout_.streams.streamSizes[first + k];
        plan->cuts.push_back(at);
    }
    // Read relies on this equality when it takes an early end for damage.
    return at == unpackSize;
}

// A refusal is remembered, so the folder is not examined again for each of its entries. Coming
// back to a folder after another one plans and decodes it anew.
bool Lzma2Entries::Enter(uint32_t folder) {
    if (folder_ && folderIndex_ == folder) return true;
    if (folders_[folder] == FolderUse::kLibarchive) return false;
    FolderPlan plan;
    if (!Decodable(folder, &plan)) {
        folders_[folder] = FolderUse::kLibarchive;
        return false;
    }
    const size_t slots = FolderSlots(plan.segments, workers_);
    // Added before the folder goes, so that segmentsStarted does not drop.
    if (folder_) startedBefore_ += folder_->segmentsStarted();
    // The folder before goes first: its workers are joined and its memory
    // freed before the next one's is taken.
    filter_.reset();
    folder_.reset();
    const uint64_t size = plan.cuts.back();
    folder_ = std::make_unique<ParallelFolder>(parent_, std::move(plan), workers_, slots, budget_);
    const HeaderFolder& header = layout_.streams.folders[folder];
    const FolderRoute route = RouteFolder(header);
    if (route.filter) filter_ = std::make_unique<FolderFilter>(*folder_, header.coders[*route.filter], size);
    folderIndex_ = folder;
    folders_[folder] = FolderUse::kHere;
    return true;
}

// `index` numbers both the catalogue and layout_.files, whose order Load has checked. An encrypted
// entry, an unknown size or one that differs from the header's is left to libarchive.
bool Lzma2Entries::Claim(uint32_t index, const CatalogueEntry& entry) {
    const bool file =
        index < layout_.files.size() && entry.facts.kind == EntryKind::kFile && !entry.facts.encrypted && entry.hasSize;
    const FileData* data = file ? &layout_.files[index] : nullptr;
    bool here = false;
    try {
        if (data != nullptr && !data->hasStream) {
            here = entry.size == 0;
            if (here) {
                Release();
                claimed_ = Claimed::kEmpty;
                return true;
            }
        } else if (data != nullptr && data->size == entry.size) {
            here = Enter(data->folder);
            // A filter reaches the entry by filtering the bytes before it.
            if (here && filter_) filter_->Seek(data->offset);
            if (here && !filter_) here = folder_->Seek(data->offset);
        }
    } catch (const std::bad_alloc&) {
        // Enter may have thrown with the new folder made but folderIndex_ still naming the old
        // one; dropping both objects keeps a later Enter from mistaking one for the other.
        if (folder_) startedBefore_ += folder_->segmentsStarted();
        filter_.reset();
        folder_.reset();
        here = false;
    }
    if (!here) {
        Release();
        return false;
    }
    // An entry left part way before it may still hold stretches this one
    // needs; the seek kept them.
    claimed_ = Claimed::kData;
    length_ = data->size;
    remaining_ = data->size;
    crc_ = data->crc;
    filteredCrc_ = 0;
    checked_ = false;
    failure_ = {};
    return true;
}

void Lzma2Entries::Release() {
    if (claimed_ == Claimed::kData && remaining_ > 0 && folder_) folder_->Stop();
    claimed_ = Claimed::kNone;
}

int32_t Lzma2Entries::Fail(ErrorKind kind, const char* why, Diagnostic* failure) {
    // Later reads of this claim repeat the failure; the next claim of an entry with data clears
    // it.
    failure_ = {kind, why};
    *failure = failure_;
    return StatusFor(kind);
}

int32_t Lzma2Entries::Read(void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure, DecodeMeter* meter) {
    *got = 0;
    if (claimed_ == Claimed::kEmpty) return kEndOfData;
    if (claimed_ != Claimed::kData || !folder_) return Fail(ErrorKind::kOther, "the entry is not claimed", failure);
    if (failure_.kind != ErrorKind::kNone) {
        *failure = failure_;
        return StatusFor(failure_.kind);
    }
    size_t n = 0;
    if (remaining_ > 0 && count > 0) {
        auto* const to = static_cast<uint8_t*>(buffer);
        // The folder's bytes after this entry belong to the next one: with 100 remaining, a count
        // of 4096 asks for 100.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(count, remaining_));
        const int32_t status =
            filter_ ? filter_->Read(to, want, &n, failure, meter) : folder_->Read(to, want, &n, failure);
        // The folder's streams add up to its size: it cannot end first.
        if (status == kEndOfData) return Fail(ErrorKind::kDamaged, "the data ends early", failure);
        if (status != kOk) {
            failure_ = *failure;
            return status;
        }
        remaining_ -= n;
        // The workers take the CRC of the bytes they decode, which the
        // filter changes: the CRC of its bytes is taken here.
        if (filter_) filteredCrc_ = lzma_crc32(to, n, filteredCrc_);
    }
    // Runs once, in the read that takes the last byte, or in the first read of a stream of size 0.
    // On a mismatch `got` stays 0, though the bytes are already in the buffer.
    if (remaining_ == 0 && !checked_) {
        checked_ = true;
        uint32_t crc = filteredCrc_;
        // Without a CRC in the header nothing is compared. Without a filter the CRC comes from
        // HandedCrc, and its returning false counts as a mismatch.
        if (crc_ && ((!filter_ && !folder_->HandedCrc(length_, &crc)) || crc != *crc_))
            return Fail(ErrorKind::kDamaged, "the data does not match its CRC", failure);
    }
    // A zero `count` before the end gives kOk with nothing read, not the end of the data.
    if (n == 0) return remaining_ == 0 ? kEndOfData : kOk;
    *got = static_cast<uint32_t>(n);
    return kOk;
}

uint64_t Lzma2Entries::segmentsStarted() const { return startedBefore_ + (folder_ ? folder_->segmentsStarted() : 0); }

}  // namespace refhost
