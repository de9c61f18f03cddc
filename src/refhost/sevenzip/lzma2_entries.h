// The entries of a 7z archive this host reads without libarchive, where
// that plainly gives the bytes libarchive would: a regular file whose data
// lies in a folder of one LZMA2 coder over one packed stream that is made
// of several self-contained stretches (lzma2_segments.h), decoded on
// several threads (parallel_folder.h), with the folder's filter applied in
// order on their output when it has one (folder_filter.h), its CRC checked
// as it ends; and a
// regular file without data. Only when the archive's own header lists the
// catalogue's entries in their order; every other entry, and every entry of
// any other archive, stays with libarchive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "refhost/backend/catalogue.h"
#include "refhost/sevenzip/folder_filter.h"
#include "refhost/sevenzip/folder_layout.h"
#include "refhost/sevenzip/parallel_folder.h"
#include "refhost/sevenzip/stored_facts.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/status.h"

namespace refhost {

class Lzma2Entries {
public:
    // The archive whose start header is at `base` in `parent`, `size`
    // bytes from there to the parent's end; `parent` outlives this.
    Lzma2Entries(ParentIO& parent, uint64_t base, uint64_t size);

    // Whether an archive whose catalogue is `catalogue` may hold an entry
    // served here: a folder of fewer bytes than two stretches never is.
    static bool Worthwhile(const Catalogue& catalogue);

    // Takes `layout`, where the header puts the data of `stored`, its
    // files. False when those are not the catalogue's entries
    // (HeaderListsCatalogue, with the catalogue's `doubts` and `unnamed`).
    bool Load(StoredFiles& stored, FolderLayout&& layout, const Catalogue& catalogue, const CatalogueDoubts& doubts,
              std::u16string_view unnamed);

    // Claims entry `index`, `entry` of the catalogue, when it is served
    // here. False leaves it to libarchive and ends the claim before it, as
    // Release does.
    bool Claim(uint32_t index, const CatalogueEntry& entry);
    // The claimed entry's next bytes, as ArchiveBackend::Read; a failure's
    // message says what went wrong, not which entry. The read that would
    // end the entry with a CRC other than the header's fails instead. In a
    // folder with a filter, what is decoded to reach the entry counts
    // against `meter` (when not null), as FolderFilter::Read says; without
    // one, the stretches before the entry are skipped undecoded.
    int32_t Read(void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure, DecodeMeter* meter);
    // The claim is over: when its entry was left part way, the decoding
    // stops and the workers are joined. Decoding ahead of an entry read to
    // its end runs on for the next entry of its folder.
    void Release();

    // Stretches whose decoding began, for tests.
    uint64_t segmentsStarted() const;

private:
    enum class FolderUse : uint8_t { kUnknown, kHere, kLibarchive };
    enum class Claimed : uint8_t { kNone, kEmpty, kData };

    // Makes `folder` the one decoded, when it is decoded here; its chunks
    // are scanned the first time.
    bool Enter(uint32_t folder);
    bool Decodable(uint32_t folder, FolderPlan* plan);
    int32_t Fail(ErrorKind kind, const char* why, Diagnostic* failure);

    ParentIO& parent_;
    uint64_t base_;
    uint64_t size_;
    unsigned workers_;
    uint64_t budget_;  // the bytes a folder's decoding holds at most
    FolderLayout layout_;
    std::vector<FolderUse> folders_;

    std::unique_ptr<ParallelFolder> folder_;
    std::unique_ptr<FolderFilter> filter_;  // over folder_, when its folder has a filter
    uint32_t folderIndex_ = 0;
    uint64_t startedBefore_ = 0;  // stretches started by folders decoded before

    Claimed claimed_ = Claimed::kNone;
    uint64_t length_ = 0;
    uint64_t remaining_ = 0;
    std::optional<uint32_t> crc_;
    uint32_t filteredCrc_ = 0;  // of the entry's bytes handed out, where filter_ gives them
    bool checked_ = false;
    Diagnostic failure_;  // once set, every read fails with it
};

}  // namespace refhost
