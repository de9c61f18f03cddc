// Where libarchive's view of a 7z entry may not be what the archive stores,
// and the header's own record put in its place. libarchive drops a name
// with an unpaired surrogate whole and composes decomposed characters; for
// an entry without a Unix mode it makes one up (0666 or 0777, 0444 or 0555
// when read-only), which looks like a stored one. Only where the catalogue
// holds such a doubt are the header's files read (header_record.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "refhost/backend/catalogue.h"
#include "refhost/sevenzip/folder_layout.h"
#include "refhost/sevenzip/stored_files.h"

namespace refhost {

// The doubts of the entries of a catalogue read through libarchive.
struct CatalogueDoubts {
    std::vector<bool> names;  // entry by entry: the name was lost or holds non-ASCII characters
    bool anyName = false;
    bool modes = false;  // some entry has a mode libarchive makes up

    bool any() const { return anyName || modes; }
};

// Fills `entry`'s name (in `catalogue`'s name store) and permissions from
// libarchive's `name` (null when libarchive could not convert it) and
// `mode`, noting in `doubts` what only the header can settle; `entry`'s
// kind is set already.
void TakeLibarchiveView(const char* name, uint32_t mode, CatalogueEntry* entry, Catalogue* catalogue,
                        CatalogueDoubts* doubts);

// Whether `stored`, the header's own record, lists the catalogue's entries
// in their order: as many files, and each name libarchive gave undoubted
// is the stored one (trailing slashes dropped from `stored`'s names).
// `unnamed` is the name NameUnnamedEntries gave entries the archive does
// not name, empty before it ran.
bool HeaderListsCatalogue(StoredFiles& stored, const CatalogueDoubts& doubts, const Catalogue& catalogue,
                          std::u16string_view unnamed);

// Settles the doubts from `stored`, the header's own record: the doubted
// names as stored (each unpaired surrogate made U+FFFD) and every entry's
// permissions. False, with `catalogue` left as it is, when the header's
// files are not libarchive's entries.
bool SettleFromHeader(StoredFiles& stored, const CatalogueDoubts& doubts, Catalogue* catalogue);

// Gives each entry the archive does not name `unnamed`, 7zz's name for it
// (UnnamedEntryName); a name libarchive lost and the header did not give
// back stays empty.
void NameUnnamedEntries(const std::u16string& unnamed, const CatalogueDoubts& doubts, bool settled,
                        Catalogue* catalogue);

// The catalogue of an archive libarchive cannot read at all (its header
// is encrypted), from the header's own record: `stored`, its files, and
// `layout`, where their data lies. Names as stored (trailing slashes
// dropped, each unpaired surrogate made U+FFFD), kinds, sizes, times and
// permissions; `doubts` gets one undoubted name an entry.
void CatalogueFromHeader(const StoredFiles& stored, const FolderLayout& layout, Catalogue* catalogue,
                         CatalogueDoubts* doubts);

// What 7zz calls an entry an archive does not name: the archive's file
// name without its last extension, or with '~' after it when it has none;
// empty when the archive's path is.
std::string UnnamedEntryName(const std::string& archivePath);

}  // namespace refhost
