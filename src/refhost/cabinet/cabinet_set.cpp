#include "refhost/cabinet/cabinet_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "refhost/cabinet/cabinet_search.h"
#include "refhost/cabinet/mspack_phrases.h"
#include "refhost/stream/parent_io.h"
#include "refhost/text/utf.h"

namespace refhost {

namespace {

// Members joined into one set, at most: each keeps its file open.
constexpr size_t kMaxMembers = 256;
// What one decoding may read beyond the set's own size: the read-ahead of
// each handle it opens.
constexpr uint64_t kReadSlackPerMember = 64 * 1024;
constexpr uint64_t kReadSlack = 1024 * 1024;
// The folder of a file whose folder is not among its cabinet's.
constexpr uint32_t kNoFolder = UINT32_MAX;

// A name a header records, for messages: its bytes when they are UTF-8,
// else read as Latin-1.
std::string Shown(const char* name) {
    if (name == nullptr) return "";
    const std::string_view text(name);
    return IsValidUtf8(text) ? std::string(text) : Utf16ToUtf8(Latin1ToUtf16(text));
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
    }
    return *a == *b;
}

// Set members are looked for beside the archive only: a recorded name
// that could lead elsewhere is refused.
bool PlainName(const char* name, std::string* why) {
    if (name == nullptr || *name == '\0') {
        *why = "its header records no name for it";
        return false;
    }
    const std::string_view text(name);
    if (text == "." || text == ".." || text.find_first_of("/\\") != std::string_view::npos) {
        *why = "the recorded name is not a plain file name, and only the archive's own folder is searched";
        return false;
    }
    return true;
}

// Opens `name` in the folder `dirFd`, the exact name first, else the first
// (in byte order) whose name matches without regard to case. A recorded
// name that is not UTF-8 (a legacy code page) is also looked for in its
// Latin-1 reading, as UTF-8, the form a file name takes on disk once
// copied from such media. Links are not followed; only regular files are
// taken.
int OpenBeside(int dirFd, const char* name, std::string* found, std::string* why, bool* notFound) {
    *notFound = false;
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    const std::string latin1 = IsValidUtf8(name) ? std::string() : Utf16ToUtf8(Latin1ToUtf16(name));
    std::string chosen = name;
    int fd = ::openat(dirFd, name, kFlags);
    if (fd < 0 && errno == ENOENT && !latin1.empty()) {
        chosen = latin1;
        fd = ::openat(dirFd, latin1.c_str(), kFlags);
    }
    if (fd < 0 && errno == ENOENT) {
        std::vector<std::string> matches;
        const int listFd = ::dup(dirFd);
        DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (dir == nullptr) {
            if (listFd >= 0) ::close(listFd);
            *why = std::string("the folder cannot be read: ") + std::strerror(errno);
            return -1;
        }
        ::rewinddir(dir);
        while (const dirent* item = ::readdir(dir)) {
            if (SameIgnoringCase(item->d_name, name) ||
                (!latin1.empty() && SameIgnoringCase(item->d_name, latin1.c_str())))
                matches.emplace_back(item->d_name);
        }
        ::closedir(dir);
        if (matches.empty()) {
            *notFound = true;
            *why = "it is not in the archive's folder";
            return -1;
        }
        std::sort(matches.begin(), matches.end());
        chosen = matches.front();
        fd = ::openat(dirFd, chosen.c_str(), kFlags);
    }
    if (fd < 0) {
        *why = errno == ELOOP ? "it is a symbolic link, which is not followed" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "it is not a regular file";
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *found = chosen;
    return fd;
}

int DaysIn(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The stored date and time read as UTC, so that the row shows exactly
// them whatever the zone; false for fields no calendar has. Computed
// rather than asked of timegm, which costs more than the rest of an
// entry's catalogue row.
bool StoredTime(const mscabd_file& file, int64_t* seconds) {
    const int year = file.date_y, month = file.date_m, day = file.date_d;
    const int hour = file.time_h, minute = file.time_m, second = file.time_s;
    if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59)
        return false;
    *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

// Why libmspack could not read a cabinet's headers: `facts` are those of
// the reads it made, since a failed read of the stream says MSPACK_ERR_READ
// as truncated headers do.
Diagnostic HeaderError(int error, const MspackReadFacts& facts, const MspackMessages& messages) {
    if (facts.ioFailed) {
        return {ErrorKind::kIo, facts.ioStatus == kEndOfData
                                    ? "reading its headers failed: its stream ended before its size"
                                    : "reading its headers failed (status " + std::to_string(facts.ioStatus) + ")"};
    }
    const char* damage = nullptr;
    switch (error) {
        case MSPACK_ERR_NOMEMORY: return {ErrorKind::kNoMemory, "out of memory"};
        // Every member has its handle: only an allocation can fail an open.
        case MSPACK_ERR_OPEN: return {ErrorKind::kNoMemory, "out of memory for a handle on it"};
        case MSPACK_ERR_READ: damage = "its headers end early (truncated)"; break;
        case MSPACK_ERR_SEEK: damage = "its headers point past its end"; break;
        case MSPACK_ERR_SIGNATURE: damage = "it has no cabinet signature"; break;
        case MSPACK_ERR_DATAFORMAT: damage = "its headers are malformed"; break;
        default: damage = "its headers cannot be read"; break;
    }
    std::string text = damage;
    // libmspack's last message says more.
    if (!messages.Last().empty()) text += " (" + messages.Last() + ")";
    return {ErrorKind::kDamaged, std::move(text)};
}

// Why a compression type cannot be decoded, or null.
const char* Unsupported(int compType) {
    const int method = MSCABD_COMP_METHOD(compType);
    const int window = MSCABD_COMP_LEVEL(compType);
    switch (method) {
        case MSCAB_COMP_NONE:
        case MSCAB_COMP_MSZIP: return nullptr;
        case MSCAB_COMP_QUANTUM:
            return window >= 10 && window <= 21 ? nullptr : "Quantum with a window size libmspack does not decode";
        case MSCAB_COMP_LZX:
            return window >= 15 && window <= 21 ? nullptr : "LZX with a window size libmspack does not decode";
        default: return "a compression method libmspack does not know";
    }
}

std::string MethodName(int compType) {
    switch (MSCABD_COMP_METHOD(compType)) {
        case MSCAB_COMP_NONE: return "none";
        case MSCAB_COMP_MSZIP: return "MSZIP";
        case MSCAB_COMP_QUANTUM: return "Quantum";
        case MSCAB_COMP_LZX: return "LZX";
        default: return "method " + std::to_string(MSCABD_COMP_METHOD(compType));
    }
}

// Counts what a decoding produces and refuses anything past the entry's
// recorded size, so no input decodes without bound.
class CappedSink final : public MspackSink {
public:
    // `meter`, when given, counts the bytes and stops the decoding once spent.
    CappedSink(MspackSink* next, uint64_t cap, DecodeMeter* meter) : next_(next), cap_(cap), meter_(meter) {}
    bool Take(const void* data, size_t bytes) override {
        if (produced_ + bytes > cap_) {
            overflow_ = true;
            return false;
        }
        if (meter_ != nullptr && meter_->Spent()) {
            metered_ = true;
            return false;
        }
        if (!next_->Take(data, bytes)) return false;
        produced_ += bytes;
        if (meter_ != nullptr) meter_->Add(bytes);
        return true;
    }
    uint64_t produced() const { return produced_; }
    bool overflow() const { return overflow_; }
    bool metered() const { return metered_; }

private:
    MspackSink* next_;
    uint64_t cap_;
    DecodeMeter* meter_;
    uint64_t produced_ = 0;
    bool overflow_ = false;
    bool metered_ = false;
};

}  // namespace

struct CabinetSet::Member {
    StreamPtr owned;   // null for a view of the archive's own stream
    std::string name;  // as messages show it
    const char* token = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
};

struct CabinetSet::Step {
    const char* token;
    bool before;
};

// One cabinet of the archive's stream and the set members joined to it.
struct CabinetSet::Cabinet {
    size_t view = 0;                 // its member over the archive's stream
    mscabd_cabinet* base = nullptr;  // closing it closes every member joined to it
    mscabd_cabinet* head = nullptr;
    mscabd_cabinet* tail = nullptr;
    std::vector<Step> steps;      // how its set was joined, replayed on a reload
    std::vector<size_t> members;  // of its set, first to last
    uint32_t firstFolder = 0;     // its set's folders, over the whole catalogue
    uint32_t folders = 0;
};

// A deterministic failure met while decoding a folder: every entry that
// needs its bytes at or past `at` fails the same way.
struct CabinetSet::FolderFailure {
    uint32_t folder;
    uint64_t at;
    int32_t status;
    ErrorKind kind;
    std::string reason;
};

CabinetSet::CabinetSet(HostIO* parent) : parent_(parent), context_(ContextOf(parent)) {}

CabinetSet::~CabinetSet() { Teardown(); }

int32_t CabinetSet::Open(uint8_t* flags, Diagnostic* failure) {
    std::vector<uint64_t> offsets;
    int32_t status = AddOwnMember(failure);
    if (status == kOk) {
        decompressor_ = mspack_create_cab_decompressor(io_.system());
        if (decompressor_ == nullptr) {
            *failure = {ErrorKind::kNoMemory, "Cabinet: no memory for libmspack's decompressor"};
            status = kErrNoMemory;
        }
    }
    const uint8_t flagsBefore = *flags;
    if (status == kOk) status = Locate(&offsets, flags, failure);
    if (status == kOk) status = OpenCabinets(offsets, flags, failure);
    if (status != kOk && failure->kind == ErrorKind::kDamaged && offsets == std::vector<uint64_t>{0}) {
        // The signature at the first byte begins no cabinet that can be
        // read: the cabinets further on are read, as in a stream that does
        // not begin with one. With none, the first one's failure stands.
        const CabinetSearch search = SearchCabinets(parent_, size_);
        if (search.status == kOk && !search.found.empty()) {
            offsets.clear();
            for (const FoundCabinet& found : search.found) offsets.push_back(found.offset);
            *flags = flagsBefore;
            *failure = {};
            status = OpenCabinets(offsets, flags, failure);
        }
    }
    if (status != kOk) return status;
    for (size_t i = 0; i < cabinets_.size(); ++i) FindMembers(i);
    for (const Cabinet& cabinet : cabinets_) {
        for (const size_t member : cabinet.members) memberNames_.push_back(membersOwned_[member]->name);
    }
    BuildCatalogue();
    std::string why;
    if (!CollectFiles(&why)) {
        *flags |= kFlagBadArchive;
        *failure = {ErrorKind::kDamaged, "Cabinet: " + why};
        return kErrDamaged;
    }
    loaded_ = true;
    return kOk;
}

int32_t CabinetSet::AddOwnMember(Diagnostic* failure) {
    ParentIO parent(parent_);
    if (parent.Size(&size_) != kOk) {
        *failure = {ErrorKind::kIo, "Cabinet: cannot size the archive's stream"};
        return kErrIo;
    }
    if (!io_.usable()) {
        *failure = {ErrorKind::kOther, "Cabinet: libmspack refuses this host's I/O table"};
        return kErrGeneric;
    }
    std::string path;
    if (FileStreamPath(parent_, &path)) {
        name_ = std::filesystem::path(path).filename().string();
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            device_ = st.st_dev;
            inode_ = st.st_ino;
            const std::filesystem::path folder = std::filesystem::path(path).parent_path();
            folder_ = folder.empty() ? std::string(".") : folder.string();
        } else {
            // Without its identity a member naming the archive itself
            // could not be told apart: no folder is searched.
            folderUnusable_ = std::string("the archive's file cannot be examined: ") + std::strerror(errno);
        }
    } else {
        name_ = "the archive";
        folderUnusable_ = "the archive's stream is not a file, so no folder can be searched for it";
    }
    setBytes_ = size_;
    return kOk;
}

int32_t CabinetSet::Locate(std::vector<uint64_t>* offsets, uint8_t* flags, Diagnostic* failure) {
    uint8_t head[4] = {};
    uint32_t got = 0;
    if (ParentIO(parent_).ReadAt(0, head, sizeof head, &got) != kOk) {
        *failure = {ErrorKind::kIo, "Cabinet: cannot read the archive's stream"};
        return kErrIo;
    }
    if (got == sizeof head && std::memcmp(head, "MSCF", 4) == 0) {
        offsets->push_back(0);
        return kOk;
    }
    const CabinetSearch search = SearchCabinets(parent_, size_);
    if (search.status != kOk) {
        *failure = search.failure;
        return search.status;
    }
    for (const FoundCabinet& found : search.found) offsets->push_back(found.offset);
    if (!offsets->empty()) return kOk;
    if (search.damaged) return RefuseDamaged(*search.damaged, flags, failure);
    *flags |= kFlagNotArchive;
    *failure = {ErrorKind::kNotArchive, "not a Cabinet archive"};
    return kErrNotArchive;
}

int32_t CabinetSet::RefuseDamaged(uint64_t at, uint8_t* flags, Diagnostic* failure) {
    const size_t view = AddView(at);
    MspackMessages messages;
    io_.TakeReadFacts();
    Diagnostic why;
    if (mscabd_cabinet* cab = decompressor_->open(decompressor_, membersOwned_[view]->token)) {
        // Its headers read, yet the search passed over it.
        decompressor_->close(decompressor_, cab);
        why = {ErrorKind::kDamaged, "libmspack's search does not take it for a cabinet"};
    } else {
        why = HeaderError(decompressor_->last_error(decompressor_), io_.TakeReadFacts(), messages);
    }
    if (why.kind == ErrorKind::kDamaged) *flags |= kFlagBadArchive;
    *failure = {why.kind, "Cabinet: the only cabinet in the archive's stream, at offset " + std::to_string(at) +
                              ", cannot be read: " + why.message};
    return StatusFor(why.kind);
}

size_t CabinetSet::AddView(uint64_t at) {
    auto view = std::make_unique<Member>();
    view->token = io_.AddMember(parent_, size_ - at, at);
    view->name = at == 0 ? name_ : name_ + " (at offset " + std::to_string(at) + ")";
    view->device = device_;
    view->inode = inode_;
    membersOwned_.push_back(std::move(view));
    return membersOwned_.size() - 1;
}

int32_t CabinetSet::OpenCabinets(const std::vector<uint64_t>& offsets, uint8_t* flags, Diagnostic* failure) {
    for (const uint64_t at : offsets) {
        Cabinet cabinet;
        cabinet.view = AddView(at);
        cabinet.members.push_back(cabinet.view);
        MspackMessages messages;
        io_.TakeReadFacts();
        cabinet.base = decompressor_->open(decompressor_, membersOwned_[cabinet.view]->token);
        if (cabinet.base == nullptr) {
            const Diagnostic why = HeaderError(decompressor_->last_error(decompressor_), io_.TakeReadFacts(), messages);
            if (why.kind == ErrorKind::kDamaged) *flags |= kFlagBadArchive;
            const std::string which = at == 0 ? "" : " of the cabinet at offset " + std::to_string(at);
            *failure = {why.kind, "Cabinet: cannot read the catalogue" + which + ": " + why.message};
            return StatusFor(why.kind);
        }
        cabinet.head = cabinet.tail = cabinet.base;
        cabinets_.push_back(std::move(cabinet));
    }
    return kOk;
}

CabinetSet::Joined CabinetSet::Join(Cabinet& cabinet, const char* token, bool before) {
    mscabd_cabinet* cab = decompressor_->open(decompressor_, token);
    if (cab == nullptr) return {decompressor_->last_error(decompressor_), false};
    mscabd_cabinet*& end = before ? cabinet.head : cabinet.tail;
    const int error =
        before ? decompressor_->prepend(decompressor_, end, cab) : decompressor_->append(decompressor_, end, cab);
    if (error != MSPACK_ERR_OK) {
        decompressor_->close(decompressor_, cab);
        return {error, true};
    }
    end = cab;
    return {MSPACK_ERR_OK, true};
}

void CabinetSet::FindMembers(size_t index) {
    Cabinet& cabinet = cabinets_[index];
    if (!folderUnusable_.empty()) {
        for (const bool before : {true, false}) {
            if ((cabinet.base->flags & (before ? MSCAB_HDR_PREVCAB : MSCAB_HDR_NEXTCAB)) == 0) continue;
            CabinetGap gap;
            gap.name = Shown(before ? cabinet.base->prevname : cabinet.base->nextname);
            gap.namedBy = membersOwned_[cabinet.view]->name;
            gap.before = before;
            gap.why = folderUnusable_;
            gap.cabinet = index;
            gaps_.push_back(std::move(gap));
        }
        return;
    }
    const int dirFd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string folderError = dirFd < 0 ? std::strerror(errno) : "";
    // Backwards from the cabinet, then forwards, as far as the chain of
    // names leads.
    while ((cabinet.head->flags & MSCAB_HDR_PREVCAB) != 0 && AddDiscovered(index, true, folderError, dirFd)) {
    }
    while ((cabinet.tail->flags & MSCAB_HDR_NEXTCAB) != 0 && AddDiscovered(index, false, folderError, dirFd)) {
    }
    if (dirFd >= 0) ::close(dirFd);
}

bool CabinetSet::AddDiscovered(size_t index, bool before, const std::string& folderError, int dirFd) {
    Cabinet& cabinet = cabinets_[index];
    const char* recorded = before ? cabinet.head->prevname : cabinet.tail->nextname;
    CabinetGap gap;
    gap.name = Shown(recorded);
    gap.namedBy = membersOwned_[before ? cabinet.members.front() : cabinet.members.back()]->name;
    gap.before = before;
    gap.cabinet = index;
    auto refuse = [&](bool damaged, std::string why) {
        gap.damaged = damaged;
        gap.why = std::move(why);
        gaps_.push_back(std::move(gap));
        return false;
    };
    const auto files =
        std::count_if(membersOwned_.begin(), membersOwned_.end(),
                      [](const std::unique_ptr<Member>& member) { return static_cast<bool>(member->owned); });
    if (static_cast<size_t>(files) + 1 >= kMaxMembers)
        return refuse(false, "the set would have more than " + std::to_string(kMaxMembers) + " members");
    std::string why;
    if (!PlainName(recorded, &why)) return refuse(true, why);
    if (dirFd < 0) return refuse(false, "the archive's folder cannot be read: " + folderError);

    std::string found;
    bool notFound = false;
    const int fd = OpenBeside(dirFd, recorded, &found, &why, &notFound);
    if (fd < 0) return refuse(!notFound, why);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return refuse(true, std::string("it cannot be examined: ") + std::strerror(error));
    }
    for (const auto& member : membersOwned_) {
        if (member->inode == st.st_ino && member->device == st.st_dev) {
            ::close(fd);
            return refuse(true, "it is a member already in the set");
        }
    }
    auto member = std::make_unique<Member>();
    member->owned = AdoptFileStream(fd, (std::filesystem::path(folder_) / found).string());
    member->device = st.st_dev;
    member->inode = st.st_ino;
    member->name = found;
    const auto size = static_cast<uint64_t>(st.st_size);
    member->token = io_.AddMember(member->owned.get(), size);
    const char* token = member->token;
    // Kept even when it does not join: the I/O table names its stream.
    membersOwned_.push_back(std::move(member));
    gap.name = found;

    MspackMessages messages;
    io_.TakeReadFacts();
    const Joined joined = Join(cabinet, token, before);
    if (!joined.opened) {
        return refuse(true, HeaderError(joined.error, io_.TakeReadFacts(), messages).message);
    }
    if (joined.error != MSPACK_ERR_OK) {
        std::string text = "it does not continue the set where '" + gap.namedBy + "' leaves off";
        if (!messages.Last().empty()) text += " (" + messages.Last() + ")";
        return refuse(true, text);
    }
    cabinet.steps.push_back({token, before});
    const size_t added = membersOwned_.size() - 1;
    if (before) {
        cabinet.members.insert(cabinet.members.begin(), added);
    } else {
        cabinet.members.push_back(added);
    }
    setBytes_ += size;
    return true;
}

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

bool CabinetSet::CollectFiles(std::string* why) {
    files_.clear();
    files_.reserve(places_.size());
    for (const Cabinet& cabinet : cabinets_) {
        for (mscabd_file* file = cabinet.head->files; file != nullptr; file = file->next) files_.push_back(file);
    }
    bool same = files_.size() == places_.size();
    for (size_t i = 0; same && i < files_.size(); ++i) {
        same = files_[i]->offset == places_[i].offset && files_[i]->length == places_[i].length;
    }
    if (!same) *why = "the set's catalogue changed while it was open";
    return same;
}

int32_t CabinetSet::LoadMembers(Diagnostic* failure) {
    Teardown();
    decompressor_ = mspack_create_cab_decompressor(io_.system());
    if (decompressor_ == nullptr) {
        *failure = {ErrorKind::kNoMemory, "no memory for libmspack's decompressor"};
        return kErrNoMemory;
    }
    MspackMessages messages;
    io_.TakeReadFacts();
    int error = MSPACK_ERR_OK;
    bool whole = true;
    for (Cabinet& cabinet : cabinets_) {
        cabinet.base = cabinet.head = cabinet.tail =
            decompressor_->open(decompressor_, membersOwned_[cabinet.view]->token);
        if (cabinet.base == nullptr) error = decompressor_->last_error(decompressor_);
        for (size_t i = 0; cabinet.base != nullptr && error == MSPACK_ERR_OK && i < cabinet.steps.size(); ++i) {
            error = Join(cabinet, cabinet.steps[i].token, cabinet.steps[i].before).error;
        }
        if (error != MSPACK_ERR_OK) {
            whole = false;
            break;
        }
    }
    const MspackReadFacts facts = io_.TakeReadFacts();
    std::string why = "the set's members can no longer be read";
    ErrorKind kind = ErrorKind::kIo;
    if (facts.ioFailed) {
        why += ": a read of '" + membersOwned_[facts.ioMember]->name + "' failed" +
               (facts.ioStatus == kEndOfData ? ", its stream ended before its size"
                                             : " (status " + std::to_string(facts.ioStatus) + ")");
    } else if (error == MSPACK_ERR_NOMEMORY || error == MSPACK_ERR_OPEN) {
        // Every member has its handle: only an allocation fails an open.
        kind = ErrorKind::kNoMemory;
        why = "out of memory to load the set's members";
    }
    if (!whole || !CollectFiles(&why)) {
        Teardown();
        *failure = {kind, why};
        return StatusFor(kind);
    }
    loaded_ = true;
    return kOk;
}

void CabinetSet::Teardown() {
    if (decompressor_ != nullptr) {
        for (Cabinet& cabinet : cabinets_) {
            if (cabinet.base != nullptr) decompressor_->close(decompressor_, cabinet.base);
        }
        mspack_destroy_cab_decompressor(decompressor_);
    }
    decompressor_ = nullptr;
    for (Cabinet& cabinet : cabinets_) cabinet.base = cabinet.head = cabinet.tail = nullptr;
    files_.clear();
    loaded_ = false;
}

std::string CabinetSet::GapText(uint32_t folder) const {
    std::string text;
    for (const CabinetGap& gap : gaps_) {
        const Cabinet& cabinet = cabinets_[gap.cabinet];
        if (cabinet.folders == 0 || folder < cabinet.firstFolder || folder >= cabinet.firstFolder + cabinet.folders)
            continue;
        const uint32_t edge = gap.before ? cabinet.firstFolder : cabinet.firstFolder + cabinet.folders - 1;
        if (folder != edge) continue;
        if (!text.empty()) text += "; ";
        text += std::string(gap.before ? "its data begins in" : "its data continues in") + " set member '" + gap.name +
                "', which " + (gap.damaged ? "cannot be used: " + gap.why : "is missing: " + gap.why);
    }
    return text;
}

CabinetDecodeEnd CabinetSet::Classify(uint32_t index, int error, const MspackReadFacts& facts, uint64_t produced,
                                      bool overflow, const MspackMessages& messages) {
    CabinetDecodeEnd end;
    if (facts.cancelled || (error == MSPACK_ERR_WRITE && !overflow)) {
        end.cancelled = true;
        end.status = kErrStale;
        return end;
    }
    const CabinetPlace& place = places_[index];
    ErrorKind kind = ErrorKind::kDamaged;
    std::string reason;
    bool quote = true;  // libmspack's last message says more
    if (SaysSetIncomplete(messages)) {
        // libmspack reaches the end of the members it has.
        reason = GapText(place.folder);
        if (reason.empty()) reason = "its folder's data runs past the last member of the set";
        quote = false;
    } else {
        switch (error) {
            case MSPACK_ERR_OK:
                reason = "its data ends " + std::to_string(place.length - produced) + " bytes before its recorded size";
                break;
            case MSPACK_ERR_WRITE: reason = "it decodes to more bytes than its recorded size"; break;
            case MSPACK_ERR_READ:
                if (facts.ioFailed) {
                    kind = ErrorKind::kIo;
                    reason = "a read of set member '" + membersOwned_.at(facts.ioMember)->name + "' failed" +
                             (facts.ioStatus == kEndOfData ? ": its stream ended before its size"
                                                           : " (status " + std::to_string(facts.ioStatus) + ")");
                } else if (facts.overBudget) {
                    reason =
                        "decoding it read more than the whole set holds, " + std::to_string(facts.bytes) + " bytes";
                } else {
                    reason = "the cabinet ends before its data (truncated)";
                }
                break;
            case MSPACK_ERR_CHECKSUM:
                reason = "a data block of its folder in set member '" + membersOwned_.at(facts.lastMember)->name +
                         "' fails its checksum";
                break;
            case MSPACK_ERR_DECRUNCH: reason = "its compressed data is damaged"; break;
            case MSPACK_ERR_DATAFORMAT: reason = "its folder's data is malformed"; break;
            case MSPACK_ERR_NOMEMORY:
                kind = ErrorKind::kNoMemory;
                reason = "out of memory";
                break;
            case MSPACK_ERR_OPEN:
                // Every member has its handle (a missing one shows as an
                // incomplete set above): only an allocation fails an open.
                kind = ErrorKind::kNoMemory;
                reason = "out of memory for a handle on a set member";
                break;
            case MSPACK_ERR_SEEK: reason = "its folder's data lies past the end of a set member"; break;
            case MSPACK_ERR_ARGS:
                kind = ErrorKind::kOther;
                reason = "libmspack refused the request to decode it";
                break;
            default: reason = "libmspack's decoder failed (error " + std::to_string(error) + ")"; break;
        }
    }
    if (quote && kind == ErrorKind::kDamaged && !messages.Last().empty()) reason += " (" + messages.Last() + ")";
    end.status = StatusFor(kind);
    end.kind = kind;
    end.message = "Cabinet: cannot read '" + catalogue_->PathUtf8(index) + "': " + reason;
    // Only damage fails the same way again; a want of memory may not.
    if (kind == ErrorKind::kDamaged) {
        failures_.push_back({place.folder, uint64_t{place.offset} + produced, end.status, kind, reason});
    }
    return end;
}

CabinetDecodeEnd CabinetSet::Decode(uint32_t index, MspackSink* sink, const std::atomic<bool>* cancel) {
    const CabinetPlace& place = places_.at(index);
    if (place.length == 0) return {};  // nothing to decode, whatever its folder holds
    auto fail = [&](int32_t status, ErrorKind kind, const std::string& reason) {
        CabinetDecodeEnd end;
        end.status = status;
        end.kind = kind;
        end.message = "Cabinet: cannot read '" + catalogue_->PathUtf8(index) + "': " + reason;
        return end;
    };
    if (place.folder >= folderTypes_.size())
        return fail(kErrDamaged, ErrorKind::kDamaged, "its folder is not among the cabinet's folders");
    const int compType = folderTypes_[place.folder];
    if (const char* why = Unsupported(compType)) {
        char type[8];
        std::snprintf(type, sizeof type, "%04X", static_cast<unsigned>(compType) & 0xFFFFu);
        return fail(kErrUnsupported, ErrorKind::kUnsupported,
                    "its folder is compressed with " + MethodName(compType) + " (type 0x" + type + "), " + why);
    }
    // Decoding runs through a folder from its start: past a point where it
    // failed for good, it fails again.
    for (const FolderFailure& failure : failures_) {
        if (failure.folder == place.folder && uint64_t{place.offset} + place.length > failure.at)
            return fail(failure.status, failure.kind, failure.reason);
    }
    if (!loaded_) {
        Diagnostic failure;
        if (LoadMembers(&failure) != kOk) return fail(StatusFor(failure.kind), failure.kind, failure.message);
    }

    DecodeMeter* const meter = context_ ? context_->decodeMeter() : nullptr;
    const auto spent = [&] {
        return fail(kErrGeneric, ErrorKind::kOther, "not decoded: the bytes decoded reached their limit");
    };
    if (meter != nullptr) {
        // libmspack goes on from where the last decoding of this folder
        // ended, or decodes the folder from its start, up to the entry.
        const bool onward = reached_ && reached_->folder == place.folder && reached_->offset <= place.offset;
        const uint64_t skipped = place.offset - (onward ? reached_->offset : 0);
        if (!meter->Allows(skipped)) return spent();
        meter->Add(skipped);
    }
    reached_.reset();
    CappedSink capped(sink, place.length, meter);
    MspackMessages messages;
    const uint64_t budget = setBytes_ + kReadSlackPerMember * (membersOwned_.size() + 2) + kReadSlack;
    io_.BeginRun(&capped, budget, cancel);
    const int error = decompressor_->extract(decompressor_, files_[index], MspackIo::OutputName());
    const MspackReadFacts facts = io_.EndRun();
    if (error == MSPACK_ERR_OK && capped.produced() == place.length) {
        reached_ = CabinetPlace{place.folder, place.offset + place.length, 0};
        return {};
    }
    // libmspack keeps a failed folder's state and fails every later call on
    // it; its memory goes now, and the next decoding loads the set afresh.
    Teardown();
    if (capped.metered()) return spent();
    return Classify(index, error, facts, capped.produced(), capped.overflow(), messages);
}

}  // namespace refhost
