// The entries of a 7z archive in folders that this host's own folder
// decoder decodes (folder_route.h: a coder libarchive cannot read): a
// regular file's bytes read in order through a FolderDecoder, its CRC
// checked as it ends; and, in such an archive, a regular file without data. Nothing is decoded before an entry is
// claimed; a later entry of a solid folder decodes through the ones before it, and a claim of an entry after the one
// read last goes on from there. Only when the archive's own header lists the catalogue's entries in their order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "refhost/backend/catalogue.h"
#include "refhost/sevenzip/folder_decoder.h"
#include "refhost/sevenzip/folder_layout.h"
#include "refhost/sevenzip/stored_facts.h"
#include "refhost/stream/decode_meter.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/status.h"

namespace refhost {

class DecodedEntries {
public:
    // The archive whose start header is at `base` in `parent`, `size`
    // bytes from there to the parent's end; `parent` outlives this.
    DecodedEntries(ParentIO& parent, uint64_t base, uint64_t size) : parent_(parent), base_(base), size_(size) {}

    // Whether a header whose main StreamsInfo is `streams` has a folder
    // decoded here.
    static bool AnyFolder(const StreamsInfo& streams);
    // Whether it has folders and every one of them is decoded here.
    static bool EveryFolder(const StreamsInfo& streams);

    // Takes `layout`, as Lzma2Entries::Load.
    bool Load(StoredFiles& stored, FolderLayout layout, const Catalogue& catalogue, const CatalogueDoubts& doubts,
              std::u16string_view unnamed);

    // Claims entry `index`, `entry` of the catalogue, when it is served
    // here; false leaves it to libarchive.
    bool Claim(uint32_t index, const CatalogueEntry& entry);
    // The claimed entry's next bytes, as ArchiveBackend::Read; a failure's
    // message says what went wrong, not which entry. The read that would
    // end the entry with a CRC other than the header's fails instead.
    // What is decoded to reach the entry counts against `meter` (when not
    // null) as it is decoded: once the meter is spent, the read stops
    // short of the entry with kOk and nothing read.
    int32_t Read(void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure, DecodeMeter* meter);
    // The claim is over.
    void Release() { claimed_ = false; }

    // How often a folder's decoding began, for tests.
    uint64_t decodersStarted() const { return decodersStarted_; }

private:
    int32_t Fail(const Diagnostic& failure, Diagnostic* out);

    ParentIO& parent_;
    uint64_t base_;
    uint64_t size_;
    FolderLayout layout_;

    std::unique_ptr<FolderDecoder> decoder_;
    uint32_t folder_ = 0;  // the decoder's folder

    bool claimed_ = false;
    uint64_t offset_ = 0;  // of the claimed entry in its folder
    uint64_t remaining_ = 0;
    uint32_t crc_ = 0;  // of the bytes read so far
    std::optional<uint32_t> expected_;
    uint64_t decodersStarted_ = 0;
    Diagnostic failure_;  // once set, every read of the claim fails with it
};

}  // namespace refhost
