// libmspack's I/O table (mspack_system) over HostIO streams. libmspack
// opens files by name; here a name is a token standing for one cabinet
// member, a HostIO this host already holds, or for the output of the
// decoding run in progress. Every read, seek and tell goes through the
// member's HostIO; nothing is opened by a path.
#pragma once

#include <mspack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arcfilter/host_io.h"
#include "refhost/stream/parent_io.h"

namespace refhost {

// Takes the bytes one decoding run writes, in order.
class MspackSink {
public:
    virtual ~MspackSink() = default;
    // Takes all `bytes`; false refuses them, which stops the decoding.
    virtual bool Take(const void* data, size_t bytes) = 0;
};

// What the reads of one decoding run met, or those made outside runs
// (libmspack reading headers) since the facts were last taken.
struct MspackReadFacts {
    uint64_t bytes = 0;       // fetched from the members
    bool ioFailed = false;    // a member's stream failed, or ended before its size
    int32_t ioStatus = 0;     // its status
    size_t ioMember = 0;      // which member, in the order they were added
    size_t lastMember = 0;    // the member of the last read
    bool overBudget = false;  // the run asked for more than its budget
    bool cancelled = false;   // a read came after the run was cancelled
};

class MspackIo {
public:
    MspackIo();
    ~MspackIo();
    MspackIo(const MspackIo&) = delete;
    MspackIo& operator=(const MspackIo&) = delete;

    // False when libmspack's self-test refuses this table (an off_t of
    // another width than the library's).
    bool usable() const { return usable_; }
    mspack_system* system() { return &table_.sys; }

    // Registers a member of `size` bytes over `stream`, which outlives this
    // table, beginning at byte `base` of it (a cabinet found after other
    // data); returns the name libmspack opens it by.
    const char* AddMember(HostIO* stream, uint64_t size, uint64_t base = 0);
    // The name libmspack writes a run's output to.
    static const char* OutputName();

    // A decoding run: reads count against `budget` and fail once `cancel`
    // is set; writes go to `sink`. One run at a time, on one thread.
    void BeginRun(MspackSink* sink, uint64_t budget, const std::atomic<bool>* cancel);
    MspackReadFacts EndRun();
    // What the reads made outside runs met since the last call; clears it.
    MspackReadFacts TakeReadFacts();

    // Bytes fetched by every run so far; readable from any thread.
    uint64_t runBytes() const { return runBytes_.load(std::memory_order_relaxed); }
    // Bytes libmspack holds through the Alloc of every table, from any
    // thread: its handles, windows and buffers.
    static uint64_t liveBytes();

private:
    struct Member {
        std::string token;
        size_t number;
        ParentIO reader;
        uint64_t size;
        uint64_t base;
    };
    struct Handle;
    struct Input;
    struct Output;

    static mspack_file* Open(mspack_system* self, const char* name, int mode);
    static void Close(mspack_file* file);
    static int Read(mspack_file* file, void* buffer, int bytes);
    static int Write(mspack_file* file, void* buffer, int bytes);
    static int Seek(mspack_file* file, off_t offset, int mode);
    static off_t Tell(mspack_file* file);
    static void Message(mspack_file* file, const char* format, ...);
    static void* Alloc(mspack_system* self, size_t bytes);
    static void Free(void* pointer);
    static void Copy(void* source, void* dest, size_t bytes);

    // True, and noted in the run's facts, once the run in progress is
    // cancelled.
    bool Cancelled();
    // Fetches from a member for an input handle, within the run's budget.
    bool Fetch(Member& member, uint64_t offset, void* buffer, uint32_t count, uint32_t* got);

    struct Table {
        mspack_system sys;
        MspackIo* owner;
    } table_;
    bool usable_ = false;
    std::vector<std::unique_ptr<Member>> members_;

    bool inRun_ = false;
    MspackSink* sink_ = nullptr;
    uint64_t budget_ = 0;
    const std::atomic<bool>* cancel_ = nullptr;
    MspackReadFacts facts_;
    MspackReadFacts outside_;  // of the reads made outside runs
    std::atomic<uint64_t> runBytes_{0};
};

// Collects the messages libmspack sends on this thread while it lives.
class MspackMessages {
public:
    MspackMessages();
    ~MspackMessages();
    MspackMessages(const MspackMessages&) = delete;
    MspackMessages& operator=(const MspackMessages&) = delete;

    void Add(std::string line);
    bool Contains(const char* text) const;
    // The last message, or empty.
    std::string Last() const { return lines_.empty() ? std::string() : lines_.back(); }

private:
    std::vector<std::string> lines_;
    MspackMessages* previous_;
};

}  // namespace refhost
