/*
 * Turns the file and folder lists libmspack holds for each cabinet's set into the catalogue, and
 * gathers libmspack's own file pointers in the same order. One index thus serves the catalogue,
 * places_ and files_ alike, and Decode relies on that to find an entry's place and the file to
 * extract. Both walks must therefore visit cabinets and files in one order.
 */
#include <mspack.h>

#include <algorithm>
#include <cstring>

#include "refhost/cabinet/cabinet_set.h"
#include "refhost/cabinet/stored_time.h"
#include "refhost/text/utf.h"

namespace refhost {

namespace {

// The folder of a file whose folder is not among its cabinet's.
constexpr uint32_t kNoFolder = UINT32_MAX;

}  // namespace

// Appends to places_ and folderTypes_ without clearing them, so both must be empty when it runs.
// The first walk only counts, to reserve the room that the second fills.
void CabinetSet::BuildCatalogue() {
    auto catalogue = std::make_shared<Catalogue>();
    size_t count = 0;
    size_t units = 0;  // at most a name's bytes, in UTF-8 or Latin-1
    for (const Cabinet& cabinet : cabinets_) {
        for (const mscabd_file* file = cabinet.head->files; file != nullptr; file = file->next) {
            ++count;
            if (file->filename != nullptr) units += std::strlen(file->filename);
        }
    }
    catalogue->entries.reserve(count);
    catalogue->ReservePaths(units);
    places_.reserve(count);
    std::u16string path;
    for (Cabinet& cabinet : cabinets_) {
        std::vector<const mscabd_folder*> folders;
        for (const mscabd_folder* folder = cabinet.head->folders; folder != nullptr; folder = folder->next) {
            folders.push_back(folder);
        }
        // Folder numbers run on from one cabinet to the next: after a set of 3 folders, the next
        // cabinet's firstFolder is 3 and its second folder is number 4.
        cabinet.firstFolder = static_cast<uint32_t>(folderTypes_.size());
        cabinet.folders = static_cast<uint32_t>(folders.size());
        for (const mscabd_folder* folder : folders) folderTypes_.push_back(folder->comp_type);
        for (const mscabd_file* file = cabinet.head->files; file != nullptr; file = file->next) {
            CatalogueEntry entry;
            const std::string_view name(file->filename != nullptr ? file->filename : "");
            if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) {
                // ASCII reads the same in UTF-8 and Latin-1: no conversion.
                path.assign(name.begin(), name.end());
            } else {
                path = (file->attribs & MSCAB_ATTRIB_UTF_NAME) != 0 ? Utf8ToUtf16(name) : Latin1ToUtf16(name);
            }
            catalogue->SetPath(entry, path);
            entry.size = file->length;
            entry.hasSize = true;
            entry.hasMtime = StoredTime(*file, &entry.mtime);
            entry.facts.kind = EntryKind::kFile;
            entry.facts.readOnly = (file->attribs & MSCAB_ATTRIB_RDONLY) != 0;
            CabinetPlace place;
            // A file whose folder is not in its cabinet's list gets no
            // folder, and its reads fail.
            const auto at = std::find(folders.begin(), folders.end(), file->folder);
            place.folder =
                at == folders.end() ? kNoFolder : cabinet.firstFolder + static_cast<uint32_t>(at - folders.begin());
            place.offset = file->offset;
            place.length = file->length;
            catalogue->entries.push_back(entry);
            places_.push_back(place);
        }
    }
    catalogue_ = std::move(catalogue);
}

// The pointers in files_ belong to libmspack's lists, so they are gathered anew from the heads of
// the set as it is now loaded.
bool CabinetSet::CollectFiles(std::string* why) {
    files_.clear();
    files_.reserve(places_.size());
    for (const Cabinet& cabinet : cabinets_) {
        for (mscabd_file* file = cabinet.head->files; file != nullptr; file = file->next) files_.push_back(file);
    }
    // Comparing the counts first keeps places_[i] in range; the loop then stops at the first
    // offset or length that differs. A shifted list would make Decode extract another file's
    // bytes.
    bool same = files_.size() == places_.size();
    for (size_t i = 0; same && i < files_.size(); ++i) {
        same = files_[i]->offset == places_[i].offset && files_[i]->length == places_[i].length;
    }
    if (!same) *why = "the set's catalogue changed while it was open";
    return same;
}

}  // namespace refhost
