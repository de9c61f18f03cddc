#include "refhost/cabinet/mspack_io.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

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

// Each block libmspack allocates carries its size in front, for the count.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

enum class HandleKind { kInput, kOutput };

}  // namespace

struct MspackIo::Handle {
    explicit Handle(HandleKind k, MspackIo* o) : kind(k), owner(o) {}
    HandleKind kind;
    MspackIo* owner;
};

struct MspackIo::Input : Handle {
    Input(MspackIo* o, Member* m) : Handle(HandleKind::kInput, o), member(m) {}
    Member* member;
    uint64_t position = 0;
    std::unique_ptr<uint8_t[]> buffer;
    uint64_t bufferStart = 0;
    uint32_t bufferLength = 0;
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
    const uint64_t size = in->member->size;
    auto* out = static_cast<uint8_t*>(buffer);
    int done = 0;
    while (done < bytes && in->position < size) {
        const uint64_t bufferEnd = in->bufferStart + in->bufferLength;
        if (in->position >= in->bufferStart && in->position < bufferEnd) {
            const auto n =
                static_cast<int>(std::min<uint64_t>(bufferEnd - in->position, static_cast<uint64_t>(bytes - done)));
            std::memcpy(out + done, in->buffer.get() + (in->position - in->bufferStart), static_cast<size_t>(n));
            in->position += static_cast<uint64_t>(n);
            done += n;
            continue;
        }
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(size - in->position, bytes - done));
        uint32_t got = 0;
        if (want >= kReadAhead) {
            // A large read bypasses the read-ahead.
            if (!owner->Fetch(*in->member, in->position, out + done, want, &got)) return -1;
            in->position += got;
            done += static_cast<int>(got);
        } else {
            const auto fill = static_cast<uint32_t>(std::min<uint64_t>(size - in->position, kReadAhead));
            if (!owner->Fetch(*in->member, in->position, in->buffer.get(), fill, &got)) return -1;
            in->bufferStart = in->position;
            in->bufferLength = got;
        }
        if (got == 0) break;  // the member's stream ended before its size
    }
    return done;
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
    return OffsetFrom(base, static_cast<int64_t>(offset), &in->position) ? 0 : -1;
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
    if (bytes > std::numeric_limits<size_t>::max() - kBlockHeader) return nullptr;
    auto* block = static_cast<uint8_t*>(std::calloc(1, bytes + kBlockHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    g_liveBytes.fetch_add(bytes, std::memory_order_relaxed);
    return block + kBlockHeader;
}

void MspackIo::Free(void* pointer) {
    if (pointer == nullptr) return;
    uint8_t* block = static_cast<uint8_t*>(pointer) - kBlockHeader;
    size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    g_liveBytes.fetch_sub(bytes, std::memory_order_relaxed);
    std::free(block);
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
