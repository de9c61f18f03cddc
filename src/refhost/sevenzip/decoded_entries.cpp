#include "refhost/sevenzip/decoded_entries.h"

#include <lzma.h>

#include <algorithm>
#include <new>
#include <utility>

#include "refhost/sevenzip/aes_stage.h"
#include "refhost/sevenzip/folder_route.h"

namespace refhost {

namespace {

bool DecodedHere(const HeaderFolder& folder) { return RouteFolder(folder).single == FolderPath::kFolderDecoder; }

}  // namespace

bool DecodedEntries::AnyFolder(const StreamsInfo& streams) {
    return std::any_of(streams.folders.begin(), streams.folders.end(), DecodedHere);
}

bool DecodedEntries::EveryFolder(const StreamsInfo& streams) {
    return !streams.folders.empty() && std::all_of(streams.folders.begin(), streams.folders.end(), DecodedHere);
}

bool DecodedEntries::Load(StoredFiles& stored, FolderLayout layout, const Catalogue& catalogue,
                          const CatalogueDoubts& doubts, std::u16string_view unnamed) {
    try {
        if (HeaderListsCatalogue(stored, doubts, catalogue, unnamed)) {
            layout_ = std::move(layout);
            return true;
        }
    } catch (const std::bad_alloc&) {
    }
    return false;
}

bool DecodedEntries::Claim(uint32_t index, const CatalogueEntry& entry) {
    claimed_ = false;
    if (index >= layout_.files.size() || entry.facts.kind != EntryKind::kFile || !entry.hasSize) return false;
    const FileData& data = layout_.files[index];
    if (!data.hasStream && entry.size == 0) {
        // An empty file: nothing to decode, and no reason to start
        // libarchive's reader in an archive it cannot read whole.
        claimed_ = true;
        remaining_ = 0;
        failure_ = {};
        return true;
    }
    if (!data.hasStream || data.size != entry.size || data.folder >= layout_.streams.folders.size()) return false;
    if (RouteFolder(layout_.streams.folders[data.folder]).single != FolderPath::kFolderDecoder) return false;
    // A decoder past the entry's start, or of another folder, starts over
    // when the entry is first read.
    if (decoder_ && (folder_ != data.folder || decoder_->position() > data.offset)) decoder_.reset();
    folder_ = data.folder;
    claimed_ = true;
    offset_ = data.offset;
    remaining_ = data.size;
    crc_ = 0;
    expected_ = data.crc;
    failure_ = {};
    return true;
}

int32_t DecodedEntries::Fail(const Diagnostic& failure, Diagnostic* out) {
    failure_ = failure;
    // Data decrypted with a wrong key looks damaged to the coders above.
    const std::vector<HeaderFolder>& folders = layout_.streams.folders;
    if (failure.kind == ErrorKind::kDamaged && folder_ < folders.size() && FolderIsEncrypted(folders[folder_])) {
        failure_.kind = ErrorKind::kEncrypted;
        failure_.message += ": wrong password? (or damaged data)";
    }
    *out = failure_;
    // A decoder that failed gives nothing more: the next claim starts over.
    decoder_.reset();
    return StatusFor(failure_.kind);
}

int32_t DecodedEntries::Read(void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure, DecodeMeter* meter) {
    *got = 0;
    if (!claimed_) return Fail({ErrorKind::kOther, "the entry is not claimed"}, failure);
    if (failure_.kind != ErrorKind::kNone) {
        *failure = failure_;
        return StatusFor(failure_.kind);
    }
    if (remaining_ == 0) return kEndOfData;
    Diagnostic met;
    if (!decoder_) {
        if (!FolderDecoder::Make(parent_, base_, size_, layout_, folder_, &decoder_, &met)) return Fail(met, failure);
        ++decodersStarted_;
    }
    // A folder may hold any number of bytes before a small entry: they are
    // decoded a stretch at a time, each counted before the next.
    constexpr uint64_t kSkipStep = uint64_t{1} << 20;
    while (decoder_->position() < offset_) {
        if (meter != nullptr && meter->Spent()) return kOk;
        const uint64_t skip = std::min(offset_ - decoder_->position(), kSkipStep);
        if (decoder_->Skip(skip, &met) != kOk) return Fail(met, failure);
        if (meter != nullptr) meter->Add(skip);
    }
    size_t n = 0;
    if (count > 0) {
        const int32_t status =
            decoder_->Read(static_cast<uint8_t*>(buffer), std::min<uint64_t>(count, remaining_), &n, &met);
        // The folder's streams add up to its size: it cannot end first.
        if (status == kEndOfData) return Fail({ErrorKind::kDamaged, "the data ends early"}, failure);
        if (status != kOk) return Fail(met, failure);
    }
    crc_ = lzma_crc32(static_cast<const uint8_t*>(buffer), n, crc_);
    remaining_ -= n;
    offset_ += n;
    if (remaining_ == 0 && expected_ && crc_ != *expected_)
        return Fail({ErrorKind::kDamaged, "the data does not match its CRC"}, failure);
    *got = static_cast<uint32_t>(n);
    return kOk;
}

}  // namespace refhost
