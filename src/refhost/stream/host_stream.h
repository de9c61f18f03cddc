// The C++ side of a HostIO of this host: a polymorphic stream object whose
// first bytes are the HostIO the filter sees. The nine operations are
// trampolines into the virtual members; no exception crosses them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "arcfilter/host_io.h"
#include "refhost/stream/status.h"
#include "refhost/stream/stream_context.h"

namespace refhost {

class HostStream {
public:
    explicit HostStream(std::shared_ptr<StreamContext> context);
    virtual ~HostStream() = default;
    HostStream(const HostStream&) = delete;
    HostStream& operator=(const HostStream&) = delete;

    HostIO* io() { return &header_.io; }
    const std::shared_ptr<StreamContext>& context() const { return context_; }

    // The stream behind a HostIO of this host, or null for a foreign one.
    static HostStream* From(HostIO* io);

    // Hands the object to a HostIO owner: IOClose deletes it.
    static HostIO* Release(std::unique_ptr<HostStream> stream) { return stream.release()->io(); }

    virtual int32_t Read(void* buffer, uint32_t count, uint32_t* got);
    virtual int32_t Write(const void* buffer, uint32_t count, uint32_t* put);
    virtual int32_t Seek(uint16_t mode, int64_t offset);
    virtual int32_t Tell(uint64_t* position);
    virtual int32_t GetInfo(uint32_t id, void* buffer);

protected:
    // Reports a failure to the context and returns `status`.
    int32_t Fail(int32_t status, ErrorKind kind, std::string message);

private:
    struct Header {
        HostIO io;
        HostStream* owner;
    } header_;
    std::shared_ptr<StreamContext> context_;
};

}  // namespace refhost
