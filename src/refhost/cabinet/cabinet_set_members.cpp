/*
 * Follows the names in cabinet headers from file to file, joining each one found to its cabinet's
 * set and recording a gap where a chain breaks. FindMembers drives the walk in both directions,
 * and AddDiscovered takes one step of it, from the outermost member so far. What a step leaves in
 * steps, members and setBytes_ later serves the reloading of the set and Decode's read budget.
 */
#include <mspack.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_system.h"
#include "refhost/cabinet/cabinet_errors.h"
#include "refhost/cabinet/cabinet_set.h"
#include "refhost/cabinet/member_lookup.h"

namespace refhost {

namespace {

// Members joined into one set, at most: each keeps its file open.
constexpr size_t kMaxMembers = 256;

}  // namespace

// With no folder to search, nothing is joined, so the cabinet's own header alone tells which
// neighbours to record as gaps, at most one on each side.
void CabinetSet::FindMembers(size_t index) {
    Cabinet& cabinet = cabinets_[index];
    if (!folderUnusable_.empty()) {
        for (const bool before : {true, false}) {
            if ((cabinet.base->flags & (before ? MSCAB_HDR_PREVCAB : MSCAB_HDR_NEXTCAB)) == 0) continue;
            CabinetGap gap;
            gap.name = ShownName(before ? cabinet.base->prevname : cabinet.base->nextname);
            gap.namedBy = membersOwned_[cabinet.view]->name;
            gap.before = before;
            gap.why = folderUnusable_;
            gap.cabinet = index;
            gaps_.push_back(std::move(gap));
        }
        return;
    }
    // A failure here is not reported at once: the first step in each direction turns folderError
    // into a gap, and a cabinet that names no neighbour is unaffected.
    const int dirFd = platform::OpenFolder(platform::kCurrentFolder, folder_.c_str(), true);
    const std::string folderError = dirFd < 0 ? platform::ErrorText(errno) : "";
    // Backwards from the cabinet, then forwards, as far as the chain of
    // names leads.
    while ((cabinet.head->flags & MSCAB_HDR_PREVCAB) != 0 && AddDiscovered(index, true, folderError, dirFd)) {
    }
    while ((cabinet.tail->flags & MSCAB_HDR_NEXTCAB) != 0 && AddDiscovered(index, false, folderError, dirFd)) {
    }
    if (dirFd >= 0) platform::Close(dirFd);
}

// Returns true only when a member was joined, which lets the caller's loop go on to the name in
// the new outermost header. Every refusal records one gap and ends that direction.
bool CabinetSet::AddDiscovered(size_t index, bool before, const std::string& folderError, int dirFd) {
    Cabinet& cabinet = cabinets_[index];
    const char* recorded = before ? cabinet.head->prevname : cabinet.tail->nextname;
    CabinetGap gap;
    gap.name = ShownName(recorded);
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
    // Counts the files opened for all cabinets, even those that did not join, but not views of the
    // archive's stream. With 254 such files one more is accepted; with 255, 255 + 1 reaches 256
    // and it is refused.
    if (static_cast<size_t>(files) + 1 >= kMaxMembers)
        return refuse(false, "the set would have more than " + std::to_string(kMaxMembers) + " members");
    std::string why;
    if (!PlainName(recorded, &why)) return refuse(true, why);
    if (dirFd < 0) return refuse(false, "the archive's folder cannot be read: " + folderError);

    std::string found;
    bool notFound = false;
    const int fd = OpenBeside(dirFd, recorded, &found, &why, &notFound);
    if (fd < 0) return refuse(!notFound, why);
    platform::FileInfo info;
    if (!platform::InfoOf(fd, &info)) {
        // Saved before Close, which may change errno.
        const int error = errno;
        platform::Close(fd);
        return refuse(true, "it cannot be examined: " + platform::ErrorText(error));
    }
    // Compares identity, not name, so a hard link is recognised too, and a chain that leads back
    // to a file loaded earlier ends here.
    for (const auto& member : membersOwned_) {
        if (member->inode == info.identity && member->device == info.device) {
            platform::Close(fd);
            return refuse(true, "it is a member already in the set");
        }
    }
    auto member = std::make_unique<Member>();
    // The stream takes over the descriptor, so the refusals below do not close it as those above
    // do.
    member->owned = AdoptFileStream(fd, platform::JoinPath(folder_, found));
    member->device = info.device;
    member->inode = info.identity;
    member->name = found;
    const auto size = info.size;
    member->token = io_.AddMember(member->owned.get(), size);
    const char* token = member->token;
    // Kept even when it does not join: the I/O table names its stream.
    membersOwned_.push_back(std::move(member));
    gap.name = found;

    MspackMessages messages;
    // Drops what earlier reads left behind, so that the facts taken after a failed open are about
    // this member.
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
    // Steps keep the order of joining, members the order in the set: if B is joined by A before it
    // and then C after it, steps hold A, C and members A, B, C.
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

}  // namespace refhost
