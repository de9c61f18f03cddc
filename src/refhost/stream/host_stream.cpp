/*
 * Connects the function table of a HostIO to the virtual members of a C++ stream object. A read,
 * write, seek, tell or info call enters a trampoline, which finds the object through From and runs
 * its member inside Guarded, so failures come back as statuses. The base members refuse with
 * kErrGeneric until a derived class overrides them. Fail leaves the reason in the context, which
 * derived streams obtain through ContextOf.
 */
#include "refhost/stream/host_stream.h"

#include <limits>
#include <new>

#include "refhost/stream/stream_registry.h"
#include "refhost/stream/streams.h"

namespace refhost {

namespace {

// Runs a member with every C++ failure turned into a status, so that no
// exception unwinds through the filter's frames.
template <typename Fn>
int32_t Guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return kErrNoMemory;
    } catch (...) {
        return kErrGeneric;
    }
}

// The HostIO lies inside the object being deleted, so `io` dangles afterwards; the virtual
// destructor runs the derived class's cleanup.
int32_t TrampolineClose(HostIO* io) {
    delete HostStream::From(io);
    return kOk;
}

int32_t TrampolineRead(HostIO* io, void* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    return Guarded([&] { return HostStream::From(io)->Read(buffer, count, got); });
}

int32_t TrampolineWrite(HostIO* io, const void* buffer, uint32_t count, uint32_t* put) {
    *put = 0;
    return Guarded([&] { return HostStream::From(io)->Write(buffer, count, put); });
}

int32_t TrampolineSeek(HostIO* io, uint16_t mode, int64_t offset) {
    return Guarded([&] { return HostStream::From(io)->Seek(mode, offset); });
}

int32_t TrampolineTell32(HostIO* io, uint32_t* position) {
    return Guarded([&] {
        // Tell answers in 64 bits only, so the narrow form converts its result and leaves
        // `*position` untouched on failure.
        uint64_t wide = 0;
        const int32_t status = HostStream::From(io)->Tell(&wide);
        if (status != kOk) return status;
        // A position past 4 GiB has no 32-bit answer.
        if (wide > std::numeric_limits<uint32_t>::max()) return kErrBadRequest;
        *position = static_cast<uint32_t>(wide);
        return kOk;
    });
}

int32_t TrampolineGetInfo(HostIO* io, uint32_t id, void* buffer) {
    return Guarded([&] { return HostStream::From(io)->GetInfo(id, buffer); });
}

int32_t TrampolineTell64(HostIO* io, uint64_t* position) {
    return Guarded([&] { return HostStream::From(io)->Tell(position); });
}

int32_t TrampolineOpen(HostIO** slot, uint32_t type, void* params, uint32_t mode) {
    return Guarded([&] { return OpenDerived(slot, type, params, mode); });
}

}  // namespace

// One seek trampoline fills both seek slots, since its offset is 64 bits wide already. A null
// context is replaced by a new one, so Fail can use context_ unchecked.
HostStream::HostStream(std::shared_ptr<StreamContext> context)
    : header_{{&TrampolineClose, &TrampolineRead, &TrampolineWrite, &TrampolineSeek, &TrampolineTell32,
               &TrampolineGetInfo, &TrampolineOpen, &TrampolineSeek, &TrampolineTell64},
              this},
      context_(context ? std::move(context) : std::make_shared<StreamContext>()) {}

HostStream* HostStream::From(HostIO* io) {
    // The close pointer doubles as the mark of this host's streams, because the constructor puts
    // TrampolineClose in every header. The cast below relies on `io` being Header's first member.
    if (io == nullptr || io->IOClose != &TrampolineClose) return nullptr;
    return reinterpret_cast<Header*>(io)->owner;
}

int32_t HostStream::Read(void*, uint32_t, uint32_t*) { return kErrGeneric; }
int32_t HostStream::Write(const void*, uint32_t, uint32_t*) { return kErrGeneric; }
int32_t HostStream::Seek(uint16_t, int64_t) { return kErrGeneric; }
int32_t HostStream::Tell(uint64_t*) { return kErrGeneric; }
int32_t HostStream::GetInfo(uint32_t, void*) { return kErrGeneric; }

int32_t HostStream::Fail(int32_t status, ErrorKind kind, std::string message) {
    context_->Report(kind, std::move(message));
    return status;
}

std::shared_ptr<StreamContext> ContextOf(HostIO* io) {
    HostStream* stream = HostStream::From(io);
    return stream != nullptr ? stream->context() : nullptr;
}

}  // namespace refhost
