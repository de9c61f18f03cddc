// The 7z backend's open: the archive located, its header's record started,
// and the catalogue read through libarchive, its doubts settled from the
// header's own record.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "refhost/sevenzip/sevenzip_archive.h"
#include "refhost/sevenzip/signature.h"

namespace refhost {

namespace {

EntryKind KindOf(struct archive_entry* entry) {
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: return EntryKind::kFile;
        case AE_IFDIR: return EntryKind::kDirectory;
        case AE_IFLNK: return EntryKind::kSymlink;
        default: return archive_entry_filetype(entry) == 0 ? EntryKind::kFile : EntryKind::kOther;
    }
}

}  // namespace

int32_t SevenZipBackend::Open(uint8_t* flags, Diagnostic* diagnostic) {
    Utf8Locale locale;
    uint64_t parentSize = 0;
    if (parent_.Size(&parentSize) != kOk) {
        *diagnostic = {ErrorKind::kIo, "7z: cannot size the archive's stream"};
        return kErrIo;
    }
    bool holds = false;
    int32_t status = LocateSevenZip(parent_, 0, parentSize, &base_, &holds);
    if (status == kErrNotArchive) {
        *flags |= kFlagNotArchive;
        *diagnostic = {ErrorKind::kNotArchive, "not a 7z archive"};
        return status;
    }
    if (status != kOk) {
        *diagnostic = {ErrorKind::kIo, "7z: cannot read the archive's stream"};
        return status;
    }
    size_ = parentSize - base_;
    if (!holds) {
        // libarchive takes a start header recording no header as an empty
        // archive before it checks the CRC: an archive 7zz never finished
        // would list as empty.
        *flags |= kFlagBadArchive;
        *diagnostic = {ErrorKind::kDamaged, size_ < kSevenZipStartHeaderSize
                                                ? "7z: the archive ends inside its start header"
                                                : "7z: the start header is damaged: its CRC does not match"};
        return kErrDamaged;
    }
    // libarchive reads the catalogue while a large header unpacks here.
    header_.Start(parent_, base_, size_);
    if (header_.encrypted()) return OpenFromHeader(flags, diagnostic);
    if (header_.finished() && !header_.fault().empty()) return HeaderDamaged(flags, diagnostic);

    auto catalogue = std::make_shared<Catalogue>();
    CatalogueDoubts doubts;
    const auto index = [&] {
        std::unique_ptr<LibarchiveReader> reader;
        if ((status = StartLibarchiveReader(&parent_, base_, size_, &reader, diagnostic, hidden_)) == kOk) {
            reader->header = &header_;
            status = Index(*reader, catalogue.get(), &doubts, diagnostic);
        }
    };
    index();
    header_.Finish();
    if (!header_.fault().empty()) return HeaderDamaged(flags, diagnostic);
    // libarchive reads a link's target as it reads the catalogue, and
    // cannot when the link's data is encrypted: the header's own record
    // gives the catalogue then.
    if (status == kErrEncrypted && header_.files() != nullptr) {
        *diagnostic = {};
        return OpenFromHeader(flags, diagnostic);
    }
    // So too when the link's folder has a coder libarchive lacks, if every
    // folder of the archive is one this host decodes: each entry's data
    // then comes from DecodedEntries.
    if (status == kErrUnsupported && header_.files() != nullptr && header_.layout() != nullptr &&
        DecodedEntries::EveryFolder(header_.layout()->streams)) {
        *diagnostic = {};
        return OpenFromHeader(flags, diagnostic);
    }
    // Beside folders only libarchive decodes, it reads the catalogue again
    // with the links hidden from it (hidden_links.h).
    if (status == kErrUnsupported && header_.decoderFolders()) {
        auto hidden = std::make_shared<HiddenLinks>();
        if (HideLinks(parent_, base_, size_, hidden.get())) {
            hidden_ = std::move(hidden);
            catalogue = std::make_shared<Catalogue>();
            doubts = {};
            *diagnostic = {};
            index();
        }
    }
    if (status == kOk) {
        const bool settled = doubts.any() && Settle(doubts, catalogue.get());
        NameUnnamedEntries(unnamed_, doubts, settled, catalogue.get());
        catalogue_ = std::move(catalogue);
        doubts_ = std::move(doubts);
        settled_ = settled;
        lzma2Worthwhile_ = Lzma2Entries::Worthwhile(*catalogue_);
        // A header whose doubts did not settle lists other entries: neither
        // Lzma2Entries nor the restart reckoning can use it. One whose files
        // were read to settle them gives the reckoning its data starts now;
        // otherwise its files are read only when first needed.
        if (doubts_.any() && !settled_) {
            startsKept_ = true;
            lzma2Tried_ = true;
        } else if (doubts_.any()) {
            KeepDataStarts();
        }
        DropHeaderUnlessNeeded();
    } else {
        header_.Drop();
    }
    // A catalogue that cannot be read, unless its stream failed, is a bad
    // archive of the right type.
    if (status != kOk && status != kErrIo) *flags |= kFlagBadArchive;
    return status;
}

int32_t SevenZipBackend::HeaderDamaged(uint8_t* flags, Diagnostic* diagnostic) const {
    *flags |= kFlagBadArchive;
    *diagnostic = {ErrorKind::kDamaged, "7z: the header is damaged: " + header_.fault()};
    return kErrDamaged;
}

int32_t SevenZipBackend::OpenFromHeader(uint8_t* flags, Diagnostic* diagnostic) {
    header_.Finish();
    *flags |= kFlagBadArchive;
    switch (header_.secrecy()) {
        case HeaderSecrecy::kNoPassword:
            *diagnostic = {ErrorKind::kEncrypted, "7z: the archive's header is encrypted and no password was given"};
            return kErrEncrypted;
        case HeaderSecrecy::kUndecoded:
            *diagnostic = {ErrorKind::kEncrypted,
                           "7z: the archive's encrypted header cannot be read: wrong password? (or a damaged header)"};
            return kErrEncrypted;
        case HeaderSecrecy::kNone: break;
    }
    if (!header_.fault().empty()) return HeaderDamaged(flags, diagnostic);
    StoredFiles* stored = header_.files();
    FolderLayout* layout = header_.layout();
    if (stored == nullptr || layout == nullptr) {
        *diagnostic = {ErrorKind::kDamaged, "7z: the archive's decrypted header cannot be read"};
        return kErrDamaged;
    }
    try {
        auto catalogue = std::make_shared<Catalogue>();
        CatalogueDoubts doubts;
        CatalogueFromHeader(*stored, *layout, catalogue.get(), &doubts);
        NameUnnamedEntries(unnamed_, doubts, true, catalogue.get());
        catalogue_ = std::move(catalogue);
        doubts_ = std::move(doubts);
    } catch (const std::bad_alloc&) {
        *diagnostic = {ErrorKind::kNoMemory, "7z: no memory for the catalogue"};
        return kErrNoMemory;
    }
    *flags &= static_cast<uint8_t>(~kFlagBadArchive);
    ownCatalogue_ = true;
    lzma2Worthwhile_ = Lzma2Entries::Worthwhile(*catalogue_);
    // No libarchive reader restarts: the reckoning is never asked.
    startsKept_ = true;
    DropHeaderUnlessNeeded();
    return kOk;
}

int32_t SevenZipBackend::Index(LibarchiveReader& reader, Catalogue* catalogue, CatalogueDoubts* doubts,
                               Diagnostic* failure) {
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.handle, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
            return ReaderFailure(reader, LibarchiveStep::kCatalogue, -1, "cannot read the catalogue", failure);
        // Past the filter's reach an entry is only counted.
        const uint64_t number = catalogue->total++;
        if (number >= kFilterEntryReach) continue;
        CatalogueEntry item;
        const bool hiddenLink = hidden_ && hidden_->Hidden(number);
        item.facts.kind = hiddenLink ? EntryKind::kSymlink : KindOf(entry);
        item.facts.encrypted = archive_entry_is_encrypted(entry) != 0;
        const char* name = EntryNameUtf8(entry);
        TakeLibarchiveView(name, archive_entry_mode(entry), &item, catalogue, doubts);
        item.hasSize = archive_entry_size_is_set(entry) != 0;
        item.size = item.hasSize ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;
        // 7z stores times in UTC; they pass through as they are.
        item.hasMtime = archive_entry_mtime_is_set(entry) != 0;
        item.mtime = item.hasMtime ? archive_entry_mtime(entry) : 0;
        if (item.facts.kind == EntryKind::kDirectory) {
            item.size = 0;
            item.hasSize = true;
        }
        // A link's data is its target's text, which its entry stream reads;
        // libarchive took the text, unless the link was hidden from it and
        // it gave the data's size.
        if (item.facts.kind == EntryKind::kSymlink && !hiddenLink) {
            const char* target = EntryLinkTargetUtf8(entry);
            item.size = target != nullptr ? std::strlen(target) : 0;
            item.hasSize = true;
        }
        catalogue->entries.push_back(item);
    }
    return kOk;
}

bool SevenZipBackend::Settle(const CatalogueDoubts& doubts, Catalogue* catalogue) {
    StoredFiles* stored = header_.files();
    return stored != nullptr && SettleFromHeader(*stored, doubts, catalogue);
}

void SevenZipBackend::KeepDataStarts() {
    if (startsKept_) return;
    startsKept_ = true;
    try {
        StoredFiles* stored = header_.files();
        const FolderLayout* layout = header_.layout();
        if (stored != nullptr && layout != nullptr && HeaderListsCatalogue(*stored, doubts_, *catalogue_, unnamed_) &&
            layout->files.size() >= catalogue_->entries.size())
            reckoning_.Take(*layout, catalogue_->entries.size());
    } catch (const std::bad_alloc&) {
    }
}

const RestartReckoning& SevenZipBackend::Reckoning() {
    if (!startsKept_) {
        KeepDataStarts();
        DropHeaderUnlessNeeded();
    }
    return reckoning_;
}

void SevenZipBackend::DropHeaderUnlessNeeded() {
    if (!startsKept_ || (!lzma2Tried_ && OwnEntriesWanted())) return;
    // The names' doubts were kept only for the header's checks.
    doubts_ = {};
    header_.Drop();
}

}  // namespace refhost
