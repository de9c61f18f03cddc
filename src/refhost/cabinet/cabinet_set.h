// A Cabinet, or a set of them, read by libmspack's cabinet decompressor:
// the cabinets of the archive's own stream (the one it begins with, else
// every one libmspack's search finds in it, in their order), the set
// members their headers name (found beside it when that stream is a file),
// the catalogue of them all read once, and the decoding of one entry at a
// time. The class's work is in four files: cabinet_set.cpp opens and joins
// the set, cabinet_set_members.cpp finds its members on disk,
// cabinet_set_catalogue.cpp reads the catalogue, cabinet_set_decode.cpp
// decodes an entry.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "refhost/backend/catalogue.h"
#include "refhost/backend/entry_info.h"
#include "refhost/cabinet/mspack_io.h"
#include "refhost/stream/streams.h"

struct mscab_decompressor;
struct mscabd_cabinet;
struct mscabd_file;

namespace refhost {

// Where an entry's bytes lie in the set.
struct CabinetPlace {
    uint32_t folder = 0;  // 0-based, over every cabinet of the stream and its set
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
    size_t cabinet = 0;  // of the archive's stream, whose set it belongs to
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
    struct Member {
        StreamPtr owned;   // null for a view of the archive's own stream
        std::string name;  // as messages show it
        const char* token = nullptr;
        uint64_t device = 0;
        uint64_t inode = 0;
    };

    struct Step {
        const char* token;
        bool before;
    };

    // One cabinet of the archive's stream and the set members joined to it.
    struct Cabinet {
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
    struct FolderFailure {
        uint32_t folder;
        uint64_t at;
        int32_t status;
        ErrorKind kind;
        std::string reason;
    };

    // What libmspack's open and join of one member gave.
    struct Joined {
        int error;    // MSPACK_ERR_OK when it joined
        bool opened;  // its headers were read (else `error` is the open's)
    };

    // The archive's own stream: its size, its file and that file's folder.
    int32_t AddOwnMember(Diagnostic* failure);
    // Where the cabinets of the archive's stream begin.
    int32_t Locate(std::vector<uint64_t>* offsets, uint8_t* flags, Diagnostic* failure);
    // Why the one damaged candidate at `at` cannot be read.
    int32_t RefuseDamaged(uint64_t at, uint8_t* flags, Diagnostic* failure);
    // A member over the archive's stream from byte `at` on; its index.
    size_t AddView(uint64_t at);
    // The headers of the cabinet at each of `offsets`.
    int32_t OpenCabinets(const std::vector<uint64_t>& offsets, uint8_t* flags, Diagnostic* failure);
    // Opens the member `token` names and joins it before the head of the
    // cabinet's set or after its tail.
    Joined Join(Cabinet& cabinet, const char* token, bool before);
    // Loads the set again as it was joined, after a failed decoding.
    int32_t LoadMembers(Diagnostic* failure);
    void Teardown();

    // cabinet_set_members.cpp: the members the headers name, looked for
    // beside the archive's file.
    void FindMembers(size_t cabinet);
    bool AddDiscovered(size_t cabinet, bool before, const std::string& folderError, int dirFd);

    // cabinet_set_catalogue.cpp: the catalogue of every cabinet's files,
    // and libmspack's files in its order once the set is loaded.
    void BuildCatalogue();
    bool CollectFiles(std::string* why);

    // cabinet_set_decode.cpp: why a decoding failed.
    CabinetDecodeEnd Classify(uint32_t index, int error, const MspackReadFacts& facts, uint64_t produced, bool overflow,
                              const MspackMessages& messages);
    std::string GapText(uint32_t folder) const;

    HostIO* parent_;
    std::shared_ptr<StreamContext> context_;  // its decode meter counts the bytes decoded
    uint64_t size_ = 0;                       // of the archive's stream
    std::string name_;                        // of the archive's file, as messages show it
    uint64_t device_ = 0;                     // and its identity, when known
    uint64_t inode_ = 0;
    std::string folder_;          // of the archive's file, where set members are looked for
    std::string folderUnusable_;  // why no folder is searched, when none is
    MspackIo io_;
    mscab_decompressor* decompressor_ = nullptr;
    std::vector<std::unique_ptr<Member>> membersOwned_;  // in the order of io_'s members
    std::vector<Cabinet> cabinets_;
    std::vector<std::string> memberNames_;
    std::vector<CabinetGap> gaps_;
    uint64_t setBytes_ = 0;

    std::shared_ptr<const Catalogue> catalogue_;
    std::vector<CabinetPlace> places_;
    std::vector<int> folderTypes_;
    std::vector<mscabd_file*> files_;
    std::vector<FolderFailure> failures_;
    bool loaded_ = false;
    // Where the last decoding that ran to its entry's end left libmspack:
    // its folder, and the offset of the next byte in it.
    std::optional<CabinetPlace> reached_;
};

}  // namespace refhost
