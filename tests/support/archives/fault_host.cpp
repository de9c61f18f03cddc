/*
 * Puts a wrapper with its own function table in front of each stream. A trampoline finds its
 * wrapper from the stream's address, has Begin log the call and decide whether it fails, turns it
 * away if the stream is closed, and otherwise forwards it to the inner stream. While it forwards,
 * a depth count is raised, so calls that come back in through other wrappers are logged as the
 * host's. Open wraps what it gets, and LifetimeFaults later judges the close counts. MemorySink is
 * a small stream of its own that collects writes.
 */
#include "fault_host.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace rel {

struct FaultyHost::Wrapper {
    HostIO io;  // first: the HostIO handed out is the wrapper's address
    FaultyHost* host;
    // Borrowed: deleting a wrapper does not close it, only Close or the destructor of FaultyHost
    // does.
    HostIO* inner;
    Kind kind;
    bool opened;  // through IOOpen, so the filter closes it
    uint32_t entry;
    // Counts attempts, those with an injected failure included. Above zero, the stream counts as
    // closed for every other operation.
    int closes = 0;
};

namespace {

constexpr int32_t kClosedStream = -2;
constexpr int32_t kNo64Bit = -1;

Kind KindOpened(uint32_t type) {
    switch (type) {
        case HOSTIO_TYPE_RANGE: return Kind::kRange;
        case HOSTIO_TYPE_CAB_ENTRY:
        case HOSTIO_TYPE_7Z_ENTRY: return Kind::kEntry;
        // Any type that is neither a range nor an entry is taken for an archive, here and in Open.
        default: return Kind::kArchive;
    }
}

// Decides whether open parameters may be read as EntryOpenParams, so a new entry type has to be
// added here and in KindOpened.
bool IsEntryType(uint32_t type) { return type == HOSTIO_TYPE_CAB_ENTRY || type == HOSTIO_TYPE_7Z_ENTRY; }

}  // namespace

// The nine operations of every wrapper.
struct Trampolines {
    using W = FaultyHost::Wrapper;

    // No exception may cross the filter's frames: a stream that is not a
    // wrapper ends the test program.
    static W* From(HostIO* io) {
        // The close pointer serves as the mark of a wrapper, since Adopt is what stores it. The
        // cast below is valid only because `io` is the wrapper's first member.
        if (io == nullptr || io->IOClose != &Close) {
            std::fprintf(stderr, "a host call on a stream that is not wrapped\n");
            std::abort();
        }
        return reinterpret_cast<W*>(io);
    }

    // Counts one host operation in progress, so the calls it makes count as
    // the host's own.
    struct Inside {
        // A count and not a flag, because operations nest: an entry's read can lead to a read of
        // the file below it. The destructor lowers it on every way out.
        explicit Inside(FaultyHost* h) : host(h) { ++host->depth_; }
        ~Inside() { --host->depth_; }
        FaultyHost* host;
    };

    static int32_t Close(HostIO* io) {
        W* w = From(io);
        Fault fault;
        // Begin runs before the count goes up, so a first close is not taken for a call after the
        // close, while a second one is.
        const bool fail = w->host->Begin(w, Op::kClose, 0, w->entry, &fault);
        // The inner stream is closed even when the close is made to fail, and just once however
        // often this is called. The fault changes only the status the caller sees.
        if (++w->closes == 1) {
            Inside inside(w->host);
            w->inner->IOClose(w->inner);
        }
        return fail ? fault.status : 0;
    }

    static int32_t Read(HostIO* io, void* buffer, uint32_t count, uint32_t* got) {
        W* w = From(io);
        Fault fault;
        *got = 0;
        // The injected fault is tested before the closed state, so the armed status wins on a
        // closed stream. The count was zeroed first, so a failed read reports no bytes.
        if (w->host->Begin(w, Op::kRead, 0, w->entry, &fault)) return fault.status;
        if (w->closes > 0) return kClosedStream;
        // Raised only after Begin, so this read is logged under its caller's depth and just the
        // calls it causes are marked as the host's.
        Inside inside(w->host);
        return w->inner->IORead(w->inner, buffer, count, got);
    }

    static int32_t Write(HostIO* io, const void* buffer, uint32_t count, uint32_t* put) {
        W* w = From(io);
        Fault fault;
        *put = 0;
        if (w->host->Begin(w, Op::kWrite, 0, w->entry, &fault)) return fault.status;
        if (w->closes > 0) return kClosedStream;
        Inside inside(w->host);
        return w->inner->IOWrite(w->inner, buffer, count, put);
    }

    static int32_t Seek(HostIO* io, uint16_t mode, int64_t offset) {
        W* w = From(io);
        Fault fault;
        if (w->host->Begin(w, Op::kSeek, mode, w->entry, &fault)) return fault.status;
        if (w->closes > 0) return kClosedStream;
        Inside inside(w->host);
        return w->inner->IOSeek(w->inner, mode, offset);
    }

    static int32_t Tell(HostIO* io, uint32_t* position) {
        W* w = From(io);
        Fault fault;
        // Unlike the byte counts of Read and Write, the position is left untouched when the call
        // fails here.
        if (w->host->Begin(w, Op::kTell, 0, w->entry, &fault)) return fault.status;
        if (w->closes > 0) return kClosedStream;
        Inside inside(w->host);
        return w->inner->IOTell(w->inner, position);
    }

    static int32_t GetInfo(HostIO* io, uint32_t id, void* buffer) {
        W* w = From(io);
        Fault fault;
        if (w->host->Begin(w, Op::kGetInfo, id, w->entry, &fault)) return fault.status;
        if (w->closes > 0) return kClosedStream;
        // Answered without asking the inner stream, and the buffer is not filled. Other ids still
        // go through.
        if (id == HOSTIO_INFO_HAS_64BIT && w->host->narrow_) return kNo64Bit;
        Inside inside(w->host);
        return w->inner->IOGetInfo(w->inner, id, buffer);
    }

    static int32_t Seek64(HostIO* io, uint16_t mode, int64_t offset) {
        W* w = From(io);
        Fault fault;
        // Narrow mode does not block this operation; a caller that uses it anyway is forwarded as
        // usual.
        if (w->host->Begin(w, Op::kSeek64, mode, w->entry, &fault)) return fault.status;
        if (w->closes > 0) return kClosedStream;
        Inside inside(w->host);
        return w->inner->IOSeek64(w->inner, mode, offset);
    }

    static int32_t Tell64(HostIO* io, uint64_t* position) {
        W* w = From(io);
        Fault fault;
        if (w->host->Begin(w, Op::kTell64, 0, w->entry, &fault)) return fault.status;
        if (w->closes > 0) return kClosedStream;
        Inside inside(w->host);
        return w->inner->IOTell64(w->inner, position);
    }

    // IOOpen names no stream: the parent is in the record (range, entry) or
    // in the slot (archive).
    static int32_t Open(HostIO** slot, uint32_t type, void* params, uint32_t mode) {
        W* parent = nullptr;
        uint32_t entry = 0;
        if (type == HOSTIO_TYPE_RANGE) {
            // The record keeps naming the wrapper, so the range's own reads pass through it and
            // are counted.
            parent = From(static_cast<RangeOpenParams*>(params)->parent);
        } else if (IsEntryType(type)) {
            auto* record = static_cast<EntryOpenParams*>(params);
            parent = From(record->archive);
            entry = record->entryIndex;
        } else {
            // For an archive the slot is input and output: it holds the parent now and the new
            // stream afterwards.
            parent = From(*slot);
        }
        FaultyHost* host = parent->host;
        Fault fault;
        if (host->Begin(parent, Op::kOpen, type, entry, &fault)) {
            if (IsEntryType(type)) {
                // Flags are added to those already in the record. A range open gets only the
                // status.
                static_cast<EntryOpenParams*>(params)->flags |= fault.flags;
            } else if (type != HOSTIO_TYPE_RANGE) {
                static_cast<ArchiveOpenParams*>(params)->flags |= fault.flags;
            }
            *slot = nullptr;  // as this host leaves a failed open: nothing to close
            return fault.status;
        }
        // The slot is cleared here as well, or an archive open would leave the closed parent in it
        // as if it were the result.
        if (parent->closes > 0) {
            *slot = nullptr;
            return kClosedStream;
        }
        int32_t status = 0;
        {
            Inside inside(host);
            if (IsEntryType(type)) {
                // The host finds the archive behind the wrapper; the record
                // is the filter's again afterwards.
                auto* record = static_cast<EntryOpenParams*>(params);
                // Swapped for this one call only. Without the restore below, the next open with
                // the same record would end in From, which aborts on a stream that is not a
                // wrapper.
                record->archive = parent->inner;
                status = parent->inner->IOOpen(slot, type, params, mode);
                record->archive = &parent->io;
            } else {
                status = parent->inner->IOOpen(slot, type, params, mode);
            }
        }
        // Whatever the host left in the slot is the filter's to close.
        if (*slot != nullptr && *slot != &parent->io) *slot = &host->Adopt(*slot, KindOpened(type), true, entry)->io;
        // Passed on unchanged: a stream left in the slot by a failed open is wrapped all the same,
        // and LifetimeFaults expects it to be closed.
        return status;
    }
};

FaultyHost::FaultyHost() = default;

FaultyHost::~FaultyHost() {
    // Streams the filter failed to close are closed here, so one failing
    // case does not leak into the next.
    for (auto& w : wrappers_) {
        // Goes straight to the inner stream, so this close is not logged and cannot be made to
        // fail. Streams given to Wrap are left alone.
        if (w->opened && w->closes == 0) w->inner->IOClose(w->inner);
    }
}

FaultyHost::Wrapper* FaultyHost::Adopt(HostIO* inner, Kind kind, bool opened, uint32_t entry) {
    // Held by pointer so that its address stays put when the vector grows; the HostIO handed out
    // is that address. It lives as long as the FaultyHost.
    auto w = std::make_unique<Wrapper>();
    // Positional, so the order has to follow the members of HostIO, with the 64-bit pair after
    // Open.
    w->io = {&Trampolines::Close,   &Trampolines::Read, &Trampolines::Write,  &Trampolines::Seek,  &Trampolines::Tell,
             &Trampolines::GetInfo, &Trampolines::Open, &Trampolines::Seek64, &Trampolines::Tell64};
    w->host = this;
    w->inner = inner;
    w->kind = kind;
    w->opened = opened;
    w->entry = entry;
    if (opened) ++opened_;
    wrappers_.push_back(std::move(w));
    return wrappers_.back().get();
}

HostIO* FaultyHost::Wrap(HostIO* inner, Kind kind) { return &Adopt(inner, kind, false, 0)->io; }

void FaultyHost::Arm(uint64_t n, Fault fault) {
    // The number counts from the first call ever logged, not from here, so it takes effect only
    // when it is above the calls made so far.
    armedAt_ = n;
    armed_ = fault;
}

bool FaultyHost::Begin(Wrapper* w, Op op, uint32_t detail, uint32_t entry, Fault* fault) {
    // Logged before the comparison, so the size is this call's number starting at 1, and an armed
    // 0 never matches.
    calls_.push_back({op, w->kind, depth_ > 0, detail, entry, phase_});
    if (w->closes > 0) misuse_.push_back(fmt::format("{} after the close", Describe(calls_.back())));
    if (calls_.size() != armedAt_) return false;
    *fault = armed_;
    return true;
}

const Call* FaultyHost::injected() const {
    // Points into the log, so the next logged call may invalidate it.
    return armedAt_ > 0 && armedAt_ <= calls_.size() ? &calls_[armedAt_ - 1] : nullptr;
}

std::vector<std::string> FaultyHost::LifetimeFaults() const {
    std::vector<std::string> faults = misuse_;
    for (const auto& w : wrappers_) {
        // A stream still open shows up as closed 0 times, so ask only once the filter is done.
        const int expected = w->opened ? 1 : 0;
        if (w->closes != expected) {
            faults.push_back(fmt::format("{} stream{} closed {} times", KindName(w->kind),
                                         w->kind == Kind::kEntry ? fmt::format(" of entry {}", w->entry) : "",
                                         w->closes));
        }
    }
    return faults;
}

const char* OpName(Op op) {
    // Indexed by the enum's value, so the order has to follow Op.
    static const char* const kNames[] = {"IOClose",   "IORead", "IOWrite",  "IOSeek",  "IOTell",
                                         "IOGetInfo", "IOOpen", "IOSeek64", "IOTell64"};
    return kNames[static_cast<int>(op)];
}

const char* KindName(Kind kind) {
    static const char* const kNames[] = {"file", "sink", "range", "archive", "entry"};
    return kNames[static_cast<int>(kind)];
}

std::string Describe(const Call& call) {
    std::string what = fmt::format("{} of the {} stream", OpName(call.op), KindName(call.kind));
    if (call.op == Op::kOpen || call.op == Op::kGetInfo) what += fmt::format(" ({})", call.detail);
    // An entry's open is logged with the kind of its parent, so the type in `detail` is what
    // reveals it.
    if (call.kind == Kind::kEntry || (call.op == Op::kOpen && IsEntryType(call.detail)))
        what += fmt::format(" for entry index {}", call.entry);
    if (call.byHost) what += ", made by the host";
    return what;
}

namespace {
int32_t SinkClose(HostIO*) { return 0; }
}  // namespace

// Only IOWrite is the filter's to call; IOClose is there for the wrapper's
// count when a filter closes a destination.
MemorySink::MemorySink()
    : header_{{&SinkClose, nullptr, &Write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, this} {}

int32_t MemorySink::Write(HostIO* io, const void* buffer, uint32_t count, uint32_t* put) {
    // The cast needs `io` to be the first member of Header. `self` is fixed at construction, so a
    // copied sink would still write into the original.
    MemorySink* self = reinterpret_cast<Header*>(io)->self;
    // There is no position: bytes land in the order of the calls.
    self->bytes_.append(static_cast<const char*>(buffer), count);
    *put = count;
    return 0;
}

}  // namespace rel
