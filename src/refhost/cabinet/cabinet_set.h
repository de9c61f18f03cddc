// A Cabinet, or a set of them, read by libmspack's cabinet decompressor:
// the cabinet of the archive's own stream, the set members its header
// names (found beside it when that stream is a file), the catalogue of
// the whole set read once, and the decoding of one entry at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "refhost/archive/catalogue.h"
#include "refhost/archive/entry_info.h"
#include "refhost/cabinet/mspack_io.h"
#include "refhost/stream/streams.h"

struct mscab_decompressor;
struct mscabd_cabinet;
struct mscabd_file;

namespace refhost {

// Where an entry's bytes lie in the set.
struct CabinetPlace {
    uint32_t folder = 0;  // 0-based, over the whole set
    uint32_t offset = 0;  // of its first byte in the folder's decoded data
    uint32_t length = 0;
};

// A member that a header names but that could not be loaded.
struct CabinetGap {
    std::string name;      // as the header records it
    std::string namedBy;   // the member whose header names it
    bool before = false;   // it comes before the loaded members
    bool damaged = false;  // found, but it cannot be read (else missing)
    std::string why;
};

// How the decoding of one entry ended.
struct CabinetDecodeEnd {
    int32_t status = kOk;  // kOk, or the status the entry's reads fail with
    ErrorKind kind = ErrorKind::kNone;
    std::string message;
    bool cancelled = false;  // stopped because its reader went away
};

class CabinetSet {
public:
    explicit CabinetSet(HostIO* parent);
    ~CabinetSet();
    CabinetSet(const CabinetSet&) = delete;
    CabinetSet& operator=(const CabinetSet&) = delete;

    // Reads the cabinet, loads the set members and the catalogue. On
    // failure sets the flags bits that say why and fills `failure`.
    int32_t Open(uint8_t* flags, Diagnostic* failure);

    const std::shared_ptr<const Catalogue>& catalogue() const { return catalogue_; }
    uint32_t length(uint32_t index) const { return places_.at(index).length; }
    const std::vector<CabinetGap>& gaps() const { return gaps_; }
    // The members loaded, first to last, by the names shown in messages.
    const std::vector<std::string>& members() const { return memberNames_; }

    // Decodes entry `index` into `sink`, stopping as soon as `cancel` is
    // set. One call at a time; after Open, only the decoder's thread calls.
    // In order within a folder, each call continues where the last ended.
    CabinetDecodeEnd Decode(uint32_t index, MspackSink* sink, const std::atomic<bool>* cancel);

    // Bytes the decoding read from the members so far, from any thread.
    uint64_t decodedBytesRead() const { return io_.runBytes(); }

private:
    struct Member;
    struct Step;
    struct FolderFailure;

    // What libmspack's open and join of one member gave.
    struct Joined {
        int error;    // MSPACK_ERR_OK when it joined
        bool opened;  // its headers were read (else `error` is the open's)
    };

    // The archive's own stream as the first member, and its headers.
    int32_t AddOwnMember(uint8_t* flags, Diagnostic* failure);
    int32_t OpenBase(uint8_t* flags, Diagnostic* failure);
    // Opens the member `token` names and joins it before the set's head
    // cabinet or after its tail.
    Joined Join(const char* token, bool before);
    // The members the headers name, looked for beside the archive's file.
    void FindMembers();
    bool AddDiscovered(bool before, const std::string& folderError, int dirFd);
    // Loads the set again as it was joined, after a failed decoding.
    int32_t LoadMembers(Diagnostic* failure);
    void BuildCatalogue();
    bool CollectFiles(std::string* why);
    void Teardown();
    CabinetDecodeEnd Classify(uint32_t index, int error, const MspackReadFacts& facts, uint64_t produced, bool overflow,
                              const MspackMessages& messages);
    std::string GapText(uint32_t folder) const;

    HostIO* parent_;
    std::string folder_;          // of the archive's file, where set members are looked for
    std::string folderUnusable_;  // why no folder is searched, when none is
    MspackIo io_;
    mscab_decompressor* decompressor_ = nullptr;
    mscabd_cabinet* base_ = nullptr;  // closing it closes every member joined to it
    mscabd_cabinet* head_ = nullptr;
    mscabd_cabinet* tail_ = nullptr;
    std::vector<std::unique_ptr<Member>> membersOwned_;
    std::vector<std::string> memberNames_;
    std::vector<Step> steps_;  // how the set was joined, replayed on a reload
    std::vector<CabinetGap> gaps_;
    uint64_t setBytes_ = 0;

    std::shared_ptr<const Catalogue> catalogue_;
    std::vector<CabinetPlace> places_;
    std::vector<int> folderTypes_;
    std::vector<mscabd_file*> files_;
    std::vector<FolderFailure> failures_;
    bool loaded_ = false;
};

}  // namespace refhost
