/*
 * Opens the cabinets in a stream, joins the other members of their sets to them and gathers their
 * files. Opening first notes the stream's size, name and folder, then finds the offsets where
 * cabinets begin, opens each through a view of its own, and only then looks for further members
 * and builds the catalogue. Libmspack's objects can be torn down and built again later, because
 * the views and the recorded join steps outlive them. The decompressor works through the I/O
 * table, so it has to be destroyed before that table.
 */
#include "refhost/cabinet/cabinet_set.h"

#include <mspack.h>

#include <cerrno>
#include <cstring>

#include "platform/file_system.h"
#include "refhost/cabinet/cabinet_errors.h"
#include "refhost/cabinet/cabinet_search.h"
#include "refhost/stream/parent_io.h"

namespace refhost {

CabinetSet::CabinetSet(HostIO* parent) : parent_(parent), context_(ContextOf(parent)) {}

// The body runs before any field is destroyed, so the I/O table still exists while the cabinets
// are closed.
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
    // A failed first attempt may set kFlagBadArchive, which must not stay if the cabinets further
    // on open well.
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
            // The failed attempt left no entry in `cabinets_`, since one is added only after its
            // open succeeds. Its view does stay in `membersOwned_`, which does no harm here
            // because cabinets refer to views by index.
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

// Records what is known of the archive's own stream and adds no view yet, as the offsets are still
// unknown. A stream without a usable folder does not fail the open: the reason is kept in
// `folderUnusable_`.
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
        name_ = platform::NameInPath(path);
        platform::FileInfo info;
        if (platform::InfoAt(platform::kCurrentFolder, path.c_str(), true, &info)) {
            device_ = info.device;
            inode_ = info.identity;
            const std::string folder = platform::FolderOfPath(path);
            folder_ = folder.empty() ? std::string(".") : folder;
        } else {
            // Without its identity a member naming the archive itself
            // could not be told apart: no folder is searched.
            folderUnusable_ = "the archive's file cannot be examined: " + platform::ErrorText(errno);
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
    // Four matching bytes are enough here, which spares a search of the whole stream. Whether a
    // readable header follows shows in OpenCabinets, and Open falls back to the search if not.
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

// Ends in a failure on both paths: the cabinet is opened only to learn why it cannot be used.
int32_t CabinetSet::RefuseDamaged(uint64_t at, uint8_t* flags, Diagnostic* failure) {
    const size_t view = AddView(at);
    MspackMessages messages;
    // The result is dropped on purpose: it clears the facts of earlier reads, so that those taken
    // after the open belong to this open alone.
    io_.TakeReadFacts();
    Diagnostic why;
    if (mscabd_cabinet* cab = decompressor_->open(decompressor_, membersOwned_[view]->token)) {
        // Its headers read, yet the search passed over it.
        decompressor_->close(decompressor_, cab);
        why = {ErrorKind::kDamaged, "libmspack's search does not take it for a cabinet"};
    } else {
        why = HeaderError(decompressor_->last_error(decompressor_), io_.TakeReadFacts(), messages);
    }
    // A failed read or lack of memory says nothing about the archive, so the flag is left alone
    // then.
    if (why.kind == ErrorKind::kDamaged) *flags |= kFlagBadArchive;
    *failure = {why.kind, "Cabinet: the only cabinet in the archive's stream, at offset " + std::to_string(at) +
                              ", cannot be read: " + why.message};
    return StatusFor(why.kind);
}

// The view makes the cabinet begin at byte 0 for libmspack: with a stream of 1000 bytes and `at`
// 400 it covers the last 600. `at` must not exceed `size_`, or the unsigned subtraction wraps. All
// views carry the same device and inode, being parts of one file.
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
        // `base` stays on this cabinet, while `head` and `tail` move outwards as members are
        // joined before and after it.
        cabinet.head = cabinet.tail = cabinet.base;
        cabinets_.push_back(std::move(cabinet));
    }
    return kOk;
}

// Opens one member and links it to the set's current head or tail. The result's second field tells
// a member that could not be opened (false) from one that opened but did not fit (true). A misfit
// is closed here and the set's end stays as it was; a joined one belongs to the set and is freed
// with it.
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

// Rebuilds libmspack's objects from the views and steps kept in `cabinets_`, without searching
// again. Steps are replayed in their recorded order, since each joins to the end left by the one
// before.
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
    // The cabinets opened once already, so headers that fail now mean the members changed or went
    // away: that stays kIo, not kDamaged. Only lack of memory changes the kind.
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
    // CollectFiles runs only if every cabinet and step loaded, and may replace `why`.
    if (!whole || !CollectFiles(&why)) {
        Teardown();
        *failure = {kind, why};
        return StatusFor(kind);
    }
    loaded_ = true;
    return kOk;
}

// Can be called repeatedly, or before anything was opened. Views, members and steps are kept for
// LoadMembers, while the pointers are cleared so that no cabinet is closed twice.
void CabinetSet::Teardown() {
    if (decompressor_ != nullptr) {
        for (Cabinet& cabinet : cabinets_) {
            // Closing `base` also frees the cabinets joined to it. It is null for cabinets that a
            // failed load did not reach.
            if (cabinet.base != nullptr) decompressor_->close(decompressor_, cabinet.base);
        }
        mspack_destroy_cab_decompressor(decompressor_);
    }
    decompressor_ = nullptr;
    for (Cabinet& cabinet : cabinets_) cabinet.base = cabinet.head = cabinet.tail = nullptr;
    files_.clear();
    loaded_ = false;
}

}  // namespace refhost
