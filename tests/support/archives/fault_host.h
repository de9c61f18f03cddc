// The reference host's streams behind wrappers that count every call and
// make one chosen call fail. Each wrapper forwards to the stream it wraps;
// a stream opened through a wrapper comes back wrapped too. Range and
// archive streams read their parent through its wrapper, so the host's own
// calls (libarchive reading the file, the range reading its parent) count
// and can fail as well as the filter's. Wrappers outlive their streams, so
// a close or a call after the close is seen, not crashed into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arcfilter/host_io.h"

namespace rel {

enum class Op : uint8_t { kClose, kRead, kWrite, kSeek, kTell, kGetInfo, kOpen, kSeek64, kTell64 };
enum class Kind : uint8_t { kFile, kSink, kRange, kArchive, kEntry };

const char* OpName(Op op);
const char* KindName(Kind kind);

struct Call {
    Op op;
    Kind kind;        // of the stream called (for IOOpen: of the parent)
    bool byHost;      // made by the host inside one of its own operations
    uint32_t detail;  // IOOpen: the type; IOGetInfo: the id
    uint32_t entry;   // entry index of the entry stream called or opened
    int phase;        // what the harness was doing, see FaultyHost::SetPhase
};

struct Fault {
    int32_t status = 0;
    uint8_t flags = 0;  // set in the open record's flags when the failing call is an IOOpen
};

std::string Describe(const Call& call);

class FaultyHost {
public:
    FaultyHost();
    ~FaultyHost();
    FaultyHost(const FaultyHost&) = delete;
    FaultyHost& operator=(const FaultyHost&) = delete;

    // Wraps a stream that stays the host's: the filter must never close it.
    HostIO* Wrap(HostIO* inner, Kind kind);

    // Call number `n` (1-based, every call of every wrapper counted) fails
    // with `fault` instead of reaching the stream; 0 fails none.
    void Arm(uint64_t n, Fault fault);
    void SetPhase(int phase) { phase_ = phase; }
    // Every stream answers info 24 with a failure, so the filter and the
    // host position through the 32-bit operations.
    void SetNarrow(bool narrow) { narrow_ = narrow; }

    const std::vector<Call>& calls() const { return calls_; }
    // The call that failed, or null when call `n` was never made.
    const Call* injected() const;

    // What went wrong with the streams' lifetimes: a stream opened for the
    // filter not closed exactly once, a host stream closed, a call after a
    // close. Empty when all is well.
    std::vector<std::string> LifetimeFaults() const;
    uint64_t opened() const { return opened_; }

private:
    struct Wrapper;
    friend struct Trampolines;

    Wrapper* Adopt(HostIO* inner, Kind kind, bool opened, uint32_t entry);
    bool Begin(Wrapper* w, Op op, uint32_t detail, uint32_t entry, Fault* fault);

    std::vector<std::unique_ptr<Wrapper>> wrappers_;
    std::vector<Call> calls_;
    std::vector<std::string> misuse_;
    uint64_t armedAt_ = 0;
    Fault armed_;
    int phase_ = 0;
    int depth_ = 0;  // host operations in progress
    bool narrow_ = false;
    uint64_t opened_ = 0;
};

// A destination that keeps what it is given.
class MemorySink {
public:
    MemorySink();
    HostIO* io() { return &header_.io; }
    const std::string& bytes() const { return bytes_; }

private:
    static int32_t Write(HostIO* io, const void* buffer, uint32_t count, uint32_t* put);
    struct Header {
        HostIO io;
        MemorySink* self;
    } header_;
    std::string bytes_;
};

}  // namespace rel
