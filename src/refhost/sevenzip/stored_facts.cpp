/*
 * Builds catalogue entries from libarchive's view or from the header's own record, and reconciles
 * the two. TakeLibarchiveView runs once for each entry and notes what it cannot vouch for;
 * SettleFromHeader later replaces those parts, but only after HeaderListsCatalogue has matched
 * both lists. NameUnnamedEntries comes after settling, because it must know whether an empty name
 * is really empty or merely lost. CatalogueFromHeader bypasses libarchive's view and leaves no
 * doubts behind. The doubts' name flags and the catalogue's entries share one index, so they must
 * grow together.
 */
#include "refhost/sevenzip/stored_facts.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "refhost/sevenzip/aes_stage.h"
#include "refhost/text/utf.h"

namespace refhost {

namespace {

// Works on both a string_view and an owning string. "docs//" becomes "docs", but a lone "/" stays,
// so a path never becomes empty here.
template <typename Text>
void DropTrailingSlashes(Text* path) {
    while (path->size() > 1 && path->back() == '/') *path = path->substr(0, path->size() - 1);
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// below 0x80. Empty text counts as ASCII.
bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A mode of an entry without one in its attributes, as libarchive makes
// it up. An entry of any other kind took its kind from a stored mode.
bool ModeMayBeMadeUp(EntryKind kind, uint16_t permissions) {
    // A match proves nothing, since an archive may really store 0444; it only marks the mode as
    // one to check against the header.
    switch (kind) {
        case EntryKind::kFile: return permissions == 0666 || permissions == 0444;
        case EntryKind::kDirectory: return permissions == 0777 || permissions == 0555;
        default: return false;
    }
}

}  // namespace

void TakeLibarchiveView(const char* name, uint32_t mode, CatalogueEntry* entry, Catalogue* catalogue,
                        CatalogueDoubts* doubts) {
    // A null name becomes an empty path but stays doubted, unlike a name that is empty and not
    // null.
    std::string_view path = name != nullptr ? name : "";
    // libarchive ends folder names with '/'; the archive's own names do not.
    DropTrailingSlashes(&path);
    catalogue->SetPath(*entry, Utf8ToUtf16(path));
    const bool doubted = name == nullptr || !IsAscii(path);
    // One flag for each call, so the caller must append exactly one entry for each call to keep
    // the indexes aligned.
    doubts->names.push_back(doubted);
    doubts->anyName = doubts->anyName || doubted;

    entry->facts.permissions = static_cast<uint16_t>(mode & 07777);
    // A file with mode 0100644 gives 0644, taken as stored. One with 0444 is taken as made up, so
    // it has no permissions for now and counts as read-only.
    entry->facts.hasPermissions = !ModeMayBeMadeUp(entry->facts.kind, entry->facts.permissions);
    // libarchive makes a mode without write bits from the read-only attribute.
    entry->facts.readOnly = !entry->facts.hasPermissions && (entry->facts.permissions & 0222) == 0;
    doubts->modes = doubts->modes || !entry->facts.hasPermissions;
}

bool HeaderListsCatalogue(StoredFiles& stored, const CatalogueDoubts& doubts, const Catalogue& catalogue,
                          std::u16string_view unnamed) {
    const std::vector<CatalogueEntry>& entries = catalogue.entries;
    // `total` also counts entries beyond those kept, so both the full count and the kept files
    // have to agree before names are compared by index.
    if (stored.count != std::max<uint64_t>(catalogue.total, entries.size()) || stored.files.size() != entries.size() ||
        doubts.names.size() != entries.size())
        return false;
    // A name libarchive left as it is must be the stored one, or the two
    // do not list the same entries in the same order.
    for (size_t i = 0; i < entries.size(); ++i) {
        // This changes `stored` even when the answer turns out false; repeating it does no harm,
        // as a trimmed name stays the same.
        std::u16string& name = stored.files[i].name;
        DropTrailingSlashes(&name);
        if (doubts.names[i]) continue;
        const std::u16string_view path = catalogue.Path(i);
        // The exception covers an entry the header leaves nameless and the catalogue already shows
        // under the substitute name.
        if (path != name && !(name.empty() && !unnamed.empty() && path == unnamed)) return false;
    }
    return true;
}

bool SettleFromHeader(StoredFiles& stored, const CatalogueDoubts& doubts, Catalogue* catalogue) {
    // No substitute name is passed because unnamed entries are still empty at this point. The
    // check comes before any write, so a mismatch leaves the catalogue untouched.
    if (!HeaderListsCatalogue(stored, doubts, *catalogue, {})) return false;
    std::vector<CatalogueEntry>& entries = catalogue->entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        StoredFile& file = stored.files[i];
        CatalogueEntry& entry = entries[i];
        entry.facts.hasPermissions = StoredPermissions(file, &entry.facts.permissions);
        // StoredPermissions leaves its output alone when it finds no mode, so libarchive's made-up
        // value would otherwise remain.
        if (!entry.facts.hasPermissions) entry.facts.permissions = 0;
        entry.facts.readOnly = StoredReadOnly(file);
        // An undoubted name has just been found equal to the stored one and needs no replacing.
        if (!doubts.names[i]) continue;
        ReplaceLoneSurrogates(&file.name);
        catalogue->SetPath(entry, file.name);
    }
    return true;
}

void NameUnnamedEntries(const std::u16string& unnamed, const CatalogueDoubts& doubts, bool settled,
                        Catalogue* catalogue) {
    if (unnamed.empty()) return;
    std::vector<CatalogueEntry>& entries = catalogue->entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Once settled, a doubted name that is still empty is empty in the archive too, so it gets
        // the substitute.
        if (entries[i].pathLength != 0 || (doubts.names[i] && !settled)) continue;
        catalogue->SetPath(entries[i], unnamed);
    }
}

void CatalogueFromHeader(const StoredFiles& stored, const FolderLayout& layout, Catalogue* catalogue,
                         CatalogueDoubts* doubts) {
    catalogue->total = stored.count;
    catalogue->entries.reserve(stored.files.size());
    for (size_t i = 0; i < stored.files.size(); ++i) {
        const StoredFile& file = stored.files[i];
        CatalogueEntry entry;
        switch (StoredKindOf(file)) {
            case StoredKind::kFile: entry.facts.kind = EntryKind::kFile; break;
            case StoredKind::kDirectory: entry.facts.kind = EntryKind::kDirectory; break;
            case StoredKind::kSymlink: entry.facts.kind = EntryKind::kSymlink; break;
            case StoredKind::kOther: entry.facts.kind = EntryKind::kOther; break;
        }
        // Null for an entry without data or past the end of the layout; such an entry is then
        // unencrypted and has size 0.
        const FileData* data = i < layout.files.size() && layout.files[i].hasStream ? &layout.files[i] : nullptr;
        entry.facts.encrypted = data != nullptr && data->folder < layout.streams.folders.size() &&
                                FolderIsEncrypted(layout.streams.folders[data->folder]);
        entry.facts.hasPermissions = StoredPermissions(file, &entry.facts.permissions);
        entry.facts.readOnly = StoredReadOnly(file);
        entry.size = entry.facts.kind == EntryKind::kDirectory || data == nullptr ? 0 : data->size;
        entry.hasSize = true;
        entry.hasMtime = file.hasMtime;
        entry.mtime = file.mtime;
        // Works on a copy, as `stored` is const here and keeps its names as read.
        std::u16string name = file.name;
        DropTrailingSlashes(&name);
        ReplaceLoneSurrogates(&name);
        catalogue->SetPath(entry, name);
        catalogue->entries.push_back(entry);
    }
    // These names come from the header itself, so none is doubted, yet the flags must still match
    // the entries in number because NameUnnamedEntries indexes them.
    doubts->names.assign(catalogue->entries.size(), false);
    doubts->anyName = false;
    doubts->modes = false;
}

std::string UnnamedEntryName(const std::string& archivePath) {
    // Without a slash, find_last_of returns npos, and adding 1 wraps to 0, so the whole path is
    // the name.
    const std::string name = archivePath.substr(archivePath.find_last_of('/') + 1);
    if (name.empty()) return name;
    const size_t dot = name.find_last_of('.');
    // "dir/a.tar.7z" gives "a.tar" and "backup" gives "backup~". A leading dot starts no
    // extension, so ".7z" gives ".7z~" rather than an empty name.
    return dot != std::string::npos && dot > 0 ? name.substr(0, dot) : name + "~";
}

}  // namespace refhost
