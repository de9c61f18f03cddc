#include "refhost/cabinet/mspack_io.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/memory.h"
#include "refhost/cabinet/data_block.h"
#include "refhost/stream/seek.h"
#include "refhost/stream/status.h"

namespace refhost {

namespace {

// Read-ahead per input handle: libmspack reads headers a few bytes at a
// time, and a data block's header apart from its data.
constexpr uint32_t kReadAhead = 64 * 1024;
constexpr size_t kMessageLines = 16;
constexpr const char kOutputName[] = "\x01output";
constexpr const char kMemberPrefix[] = "\x01member:";

thread_local MspackMessages* t_messages = nullptr;
std::atomic<uint64_t> g_liveBytes{0};

enum class HandleKind { kInput, kOutput };

}  // namespace

struct MspackIo::Handle {
    explicit Handle(HandleKind k, MspackIo* o) : kind(k), owner(o) {}
    HandleKind kind;
    MspackIo* owner;
};

// During a run an input follows libmspack's reads of a folder's data
// blocks, and checks each block's checksum in its read-ahead.
struct MspackIo::Input : Handle {
    Input(MspackIo* o, Member* m) : Handle(HandleKind::kInput, o), member(m) {}
    // Reads through the read-ahead, as any read of `bytes`.
    int ReadBuffered(uint8_t* out, int bytes);
    // Reads the block header due at the position.
    int ReadBlockHeader(uint8_t* out);
    // Makes the read-ahead hold [at, end), a block from its header on.
    bool BufferBlock(uint64_t at, uint64_t end);

    Member* member;
    uint64_t position = 0;
    std::unique_ptr<uint8_t[]> buffer;
    uint64_t bufferStart = 0;
    uint32_t bufferLength = 0;
    DataBlockReads blocks;
};

struct MspackIo::Output : Handle {
    explicit Output(MspackIo* o) : Handle(HandleKind::kOutput, o) {}
};

MspackIo::MspackIo() {
    table_.sys = {&Open, &Close, &Read, &Write, &Seek, &Tell, &Message, &Alloc, &Free, &Copy, nullptr};
    table_.owner = this;
    int result = 0;
    MSPACK_SYS_SELFTEST(result);
    usable_ = result == MSPACK_ERR_OK;
}

MspackIo::~MspackIo() = default;

const char* MspackIo::AddMember(HostIO* stream, uint64_t size, uint64_t base) {
    auto member = std::unique_ptr<Member>(
        new Member{kMemberPrefix + std::to_string(members_.size()), members_.size(), ParentIO(stream), size, base});
    members_.push_back(std::move(member));
    return members_.back()->token.c_str();
}

const char* MspackIo::OutputName() { return kOutputName; }

void MspackIo::BeginRun(MspackSink* sink, uint64_t budget, const std::atomic<bool>* cancel) {
    inRun_ = true;
    sink_ = sink;
    budget_ = budget;
    cancel_ = cancel;
    facts_ = {};
}

MspackReadFacts MspackIo::TakeReadFacts() {
    MspackReadFacts facts = outside_;
    outside_ = {};
    return facts;
}

MspackReadFacts MspackIo::EndRun() {
    inRun_ = false;
    sink_ = nullptr;
    cancel_ = nullptr;
    return facts_;
}

bool MspackIo::Cancelled() {
    if (!inRun_ || cancel_ == nullptr || !cancel_->load(std::memory_order_relaxed)) return false;
    facts_.cancelled = true;
    return true;
}

bool MspackIo::Fetch(Member& member, uint64_t offset, void* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    if (inRun_) {
        if (Cancelled()) return false;
        if (facts_.bytes + count > budget_) {
            facts_.overBudget = true;
            return false;
        }
    }
    const int32_t status = member.reader.ReadAt(member.base + offset, buffer, count, got);
    MspackReadFacts& facts = inRun_ ? facts_ : outside_;
    facts.bytes += *got;
    if (inRun_) runBytes_.fetch_add(*got, std::memory_order_relaxed);
    // Reads stay within the member's size, measured when it was opened: a
    // stream that ends before it failed, the data is not truncated.
    if (status != kOk || *got < count) {
        facts.ioFailed = true;
        facts.ioStatus = status != kOk ? status : kEndOfData;
        facts.ioMember = member.number;
        return false;
    }
    return true;
}

mspack_file* MspackIo::Open(mspack_system* self, const char* name, int mode) {
    MspackIo* owner = reinterpret_cast<Table*>(self)->owner;
    if (name == nullptr) return nullptr;
    if (mode == MSPACK_SYS_OPEN_WRITE) {
        if (std::strcmp(name, kOutputName) != 0 || !owner->inRun_ || owner->sink_ == nullptr) return nullptr;
        return reinterpret_cast<mspack_file*>(new (std::nothrow) Output(owner));
    }
    if (mode != MSPACK_SYS_OPEN_READ) return nullptr;
    for (const auto& member : owner->members_) {
        if (member->token != name) continue;
        auto* input = new (std::nothrow) Input(owner, member.get());
        if (input == nullptr) return nullptr;
        input->buffer.reset(new (std::nothrow) uint8_t[kReadAhead]);
        if (!input->buffer) {
            delete input;
            return nullptr;
        }
        return reinterpret_cast<mspack_file*>(input);
    }
    return nullptr;
}

void MspackIo::Close(mspack_file* file) {
    auto* handle = reinterpret_cast<Handle*>(file);
    if (handle == nullptr) return;
    if (handle->kind == HandleKind::kInput) {
        delete static_cast<Input*>(handle);
    } else {
        delete static_cast<Output*>(handle);
    }
}

int MspackIo::Read(mspack_file* file, void* buffer, int bytes) {
    auto* handle = reinterpret_cast<Handle*>(file);
    if (handle == nullptr || handle->kind != HandleKind::kInput || bytes < 0) return -1;
    auto* in = static_cast<Input*>(handle);
    MspackIo* owner = in->owner;
    // A cancelled run ends at its next read, even one the read-ahead could
    // serve: skipping through a folder to reach an entry reads a lot.
    if (owner->Cancelled()) return -1;
    (owner->inRun_ ? owner->facts_ : owner->outside_).lastMember = in->member->number;
    auto* out = static_cast<uint8_t*>(buffer);
    if (owner->inRun_) {
        if (in->blocks.AwaitingData()) {
            if (!in->blocks.FollowHeader(in->position, bytes)) return -1;
        } else if (in->blocks.HeaderDue(in->position, bytes)) {
            return in->ReadBlockHeader(out);
        } else {
            in->blocks.NoneDue();
        }
    }
    return in->ReadBuffered(out, bytes);
}

int MspackIo::Input::ReadBuffered(uint8_t* out, int bytes) {
    const uint64_t size = member->size;
    int done = 0;
    while (done < bytes && position < size) {
        const uint64_t bufferEnd = bufferStart + bufferLength;
        if (position >= bufferStart && position < bufferEnd) {
            const auto n =
                static_cast<int>(std::min<uint64_t>(bufferEnd - position, static_cast<uint64_t>(bytes - done)));
            std::memcpy(out + done, buffer.get() + (position - bufferStart), static_cast<size_t>(n));
            position += static_cast<uint64_t>(n);
            done += n;
            continue;
        }
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(size - position, bytes - done));
        uint32_t got = 0;
        if (want >= kReadAhead) {
            // A large read bypasses the read-ahead.
            if (!owner->Fetch(*member, position, out + done, want, &got)) return -1;
            position += got;
            done += static_cast<int>(got);
        } else {
            const auto fill = static_cast<uint32_t>(std::min<uint64_t>(size - position, kReadAhead));
            if (!owner->Fetch(*member, position, buffer.get(), fill, &got)) return -1;
            bufferStart = position;
            bufferLength = got;
        }
        if (got == 0) break;  // the member's stream ended before its size
    }
    return done;
}

int MspackIo::Input::ReadBlockHeader(uint8_t* out) {
    const uint64_t at = position;
    blocks.NoneDue();
    const int got = ReadBuffered(out, kDataBlockHeader);
    if (got != kDataBlockHeader) return got;
    uint64_t dataAt = 0;
    uint32_t announced = 0;
    if (!blocks.TookHeader(out, position, &dataAt, &announced)) return got;
    // A block past the member's end, or one the read-ahead cannot hold, is
    // left to libmspack.
    const uint64_t end = dataAt + announced;
    if (end > member->size || end - at > kReadAhead) return got;
    if (!BufferBlock(at, end)) return -1;
    // libmspack's next read takes the data from these very bytes.
    blocks.Check(out, buffer.get() + (dataAt - bufferStart));
    return got;
}

bool MspackIo::Input::BufferBlock(uint64_t at, uint64_t end) {
    const uint64_t bufferEnd = bufferStart + bufferLength;
    if (at >= bufferStart && end <= bufferEnd) return true;
    // What the read-ahead holds from `at` on moves to its front, and the
    // rest is fetched after it: a block of half the read-ahead or more up
    // to the next block's header (libmspack's next read, and no part of the
    // next block to move again), a smaller one with as much as fits.
    uint32_t kept = 0;
    if (at >= bufferStart && at < bufferEnd) {
        kept = static_cast<uint32_t>(bufferEnd - at);
        std::memmove(buffer.get(), buffer.get() + (at - bufferStart), kept);
    }
    bufferStart = at;
    bufferLength = kept;
    const uint64_t from = at + kept;
    const uint64_t wanted = end + kDataBlockHeader - from;
    const bool large = end + kDataBlockHeader - at >= kReadAhead / 2;
    const uint64_t fill =
        std::min({large ? wanted : uint64_t{kReadAhead - kept}, uint64_t{kReadAhead - kept}, member->size - from});
    uint32_t got = 0;
    if (!owner->Fetch(*member, from, buffer.get() + kept, static_cast<uint32_t>(fill), &got)) return false;
    bufferLength += got;
    return true;
}

int MspackIo::Write(mspack_file* file, void* buffer, int bytes) {
    auto* handle = reinterpret_cast<Handle*>(file);
    if (handle == nullptr || handle->kind != HandleKind::kOutput || bytes < 0) return -1;
    MspackIo* owner = handle->owner;
    if (!owner->inRun_ || owner->sink_ == nullptr || owner->Cancelled()) return -1;
    if (bytes == 0) return 0;
    return owner->sink_->Take(buffer, static_cast<size_t>(bytes)) ? bytes : -1;
}

int MspackIo::Seek(mspack_file* file, off_t offset, int mode) {
    auto* handle = reinterpret_cast<Handle*>(file);
    if (handle == nullptr || handle->kind != HandleKind::kInput) return -1;
    auto* in = static_cast<Input*>(handle);
    uint64_t base = 0;
    switch (mode) {
        case MSPACK_SYS_SEEK_START: base = 0; break;
        case MSPACK_SYS_SEEK_CUR: base = in->position; break;
        case MSPACK_SYS_SEEK_END: base = in->member->size; break;
        default: return -1;
    }
    if (!OffsetFrom(base, static_cast<int64_t>(offset), &in->position)) return -1;
    // In a run, a seek from the start goes to a folder's first data block.
    if (mode == MSPACK_SYS_SEEK_START) {
        if (in->owner->inRun_) {
            in->blocks.HeaderAt(in->position);
        } else {
            in->blocks.NoneDue();
        }
    }
    return 0;
}

off_t MspackIo::Tell(mspack_file* file) {
    auto* handle = reinterpret_cast<Handle*>(file);
    if (handle == nullptr || handle->kind != HandleKind::kInput) return -1;
    return static_cast<off_t>(static_cast<Input*>(handle)->position);
}

void MspackIo::Message(mspack_file*, const char* format, ...) {
    if (t_messages == nullptr || format == nullptr) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Called from libmspack's C code, which no exception may cross: a
    // message without the memory to keep it is dropped.
    try {
        t_messages->Add(line);
    } catch (...) {
    }
}

// Zeroed: a damaged Quantum or LZX stream can copy from window bytes that
// were never decoded, and those must not carry stale heap contents into
// the entry's bytes.
// Counted, so that a test can see libmspack's memory return to its idle
// level once a decoding stops.
void* MspackIo::Alloc(mspack_system*, size_t bytes) {
    void* block = std::calloc(1, bytes);
    if (block == nullptr) return nullptr;
    // Counted by the allocator's own size of the block, which needs no
    // header of ours: a Cabinet's catalogue is tens of thousands of small
    // blocks.
    g_liveBytes.fetch_add(platform::HeapBlockSize(block), std::memory_order_relaxed);
    return block;
}

void MspackIo::Free(void* pointer) {
    if (pointer == nullptr) return;
    g_liveBytes.fetch_sub(platform::HeapBlockSize(pointer), std::memory_order_relaxed);
    std::free(pointer);
}

uint64_t MspackIo::liveBytes() { return g_liveBytes.load(std::memory_order_relaxed); }

void MspackIo::Copy(void* source, void* dest, size_t bytes) { std::memcpy(dest, source, bytes); }

MspackMessages::MspackMessages() : previous_(t_messages) { t_messages = this; }
MspackMessages::~MspackMessages() { t_messages = previous_; }

void MspackMessages::Add(std::string line) {
    if (lines_.size() == kMessageLines) lines_.erase(lines_.begin());
    lines_.push_back(std::move(line));
}

bool MspackMessages::Contains(const char* text) const {
    for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace refhost
