#include "refhost/cabinet/cabinet_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace refhost {

namespace {

// The ring between libmspack's writes (a frame, at most 32 KiB, at a time)
// and the reader: room for eight frames, so decoding runs ahead of a
// reader that writes to disk.
constexpr size_t kRing = 256 * 1024;
// A reader is served at once when this much (or its whole request) is
// waiting.
constexpr size_t kBatch = 32 * 1024;
// A side that has to wait sleeps until half the ring is ready for it: one
// wake-up per 128 KiB rather than per frame, which costs the decoder a
// futex call each time.
constexpr size_t kRefill = kRing / 2;

}  // namespace

CabinetDecoder::CabinetDecoder(CabinetSet& set) : set_(set) {}

CabinetDecoder::~CabinetDecoder() {
    {
        std::unique_lock lock(mutex_);
        StopLocked(lock);
        quit_ = true;
    }
    jobReady_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void CabinetDecoder::StopLocked(std::unique_lock<std::mutex>& lock) {
    if (pending_) {
        pending_ = false;
        busy_ = false;
    } else if (busy_) {
        cancel_.store(true, std::memory_order_relaxed);
        spaceReady_.notify_all();
        changed_.wait(lock, [this] { return !busy_; });
    }
    cancel_.store(false, std::memory_order_relaxed);
    head_ = 0;
    count_ = 0;
    end_ = {};
    phase_ = Phase::kNone;
}

uint64_t CabinetDecoder::Claim(uint32_t index) {
    std::unique_lock lock(mutex_);
    StopLocked(lock);
    index_ = index;
    phase_ = Phase::kClaimed;
    return ++ticket_;
}

void CabinetDecoder::Release(uint64_t ticket) {
    std::unique_lock lock(mutex_);
    if (ticket == ticket_) StopLocked(lock);
}

bool CabinetDecoder::idle() {
    std::lock_guard lock(mutex_);
    return !busy_;
}

int32_t CabinetDecoder::Read(uint64_t ticket, void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure) {
    *got = 0;
    std::unique_lock lock(mutex_);
    if (ticket != ticket_ || phase_ == Phase::kNone) {
        *failure = {ErrorKind::kOther, "entry stream superseded by a later extraction"};
        return kErrStale;
    }
    if (phase_ == Phase::kClaimed && !ring_) {
        ring_.reset(new (std::nothrow) uint8_t[kRing]);
        if (!ring_) {
            *failure = {ErrorKind::kNoMemory, "Cabinet: no memory for the decoder's buffer"};
            return kErrNoMemory;
        }
    }
    if (phase_ == Phase::kClaimed && set_.length(index_) <= kRing) {
        // An entry the ring holds whole is decoded here, in one go: the
        // same memory, and no handoff to the decoder thread per entry.
        phase_ = Phase::kRunning;
        busy_ = true;
        DecodeJob(lock, index_);
    }
    if (phase_ == Phase::kClaimed) {
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread(&CabinetDecoder::Run, this);
            } catch (const std::system_error& error) {
                *failure = {ErrorKind::kNoMemory, std::string("Cabinet: cannot start the decoder: ") + error.what()};
                return kErrNoMemory;
            } catch (const std::bad_alloc&) {
                *failure = {ErrorKind::kNoMemory, "Cabinet: no memory to start the decoder"};
                return kErrNoMemory;
            }
        }
        phase_ = Phase::kRunning;
        pending_ = true;
        busy_ = true;
        jobReady_.notify_one();
    }
    if (count == 0) return kOk;

    if (count_ < std::min<size_t>(count, kBatch) && phase_ != Phase::kFinished) {
        readerWants_ = kRefill;
        readerWaits_ = true;
        changed_.wait(lock, [this] { return count_ >= readerWants_ || phase_ == Phase::kFinished; });
        readerWaits_ = false;
    }

    if (count_ > 0) {
        const size_t n = std::min<size_t>(count, count_);
        const size_t first = std::min(n, kRing - head_);
        const size_t from = head_;
        // The worker writes only to the ring's free part, so these bytes
        // stay put while they are copied unlocked: it need not wait for
        // the copy. A claim made meanwhile supersedes this read.
        lock.unlock();
        auto* out = static_cast<uint8_t*>(buffer);
        std::memcpy(out, ring_.get() + from, first);
        std::memcpy(out + first, ring_.get(), n - first);
        lock.lock();
        if (ticket != ticket_ || phase_ == Phase::kNone) {
            *failure = {ErrorKind::kOther, "entry stream superseded by a later extraction"};
            return kErrStale;
        }
        head_ = (head_ + n) % kRing;
        count_ -= n;
        if (workerWaits_ && kRing - count_ >= workerNeeds_) spaceReady_.notify_one();
        *got = static_cast<uint32_t>(n);
        return kOk;
    }
    if (end_.status == kOk) return kEndOfData;
    *failure = {end_.kind, end_.message};
    return end_.status;
}

bool CabinetDecoder::Take(const void* data, size_t bytes) {
    auto* in = static_cast<const uint8_t*>(data);
    std::unique_lock lock(mutex_);
    while (bytes > 0) {
        if (cancel_.load(std::memory_order_relaxed)) return false;
        const size_t needed = std::min(bytes, kRing / 2);
        if (kRing - count_ < needed) {
            workerNeeds_ = std::max(needed, kRefill);
            workerWaits_ = true;
            spaceReady_.wait(lock,
                             [&] { return cancel_.load(std::memory_order_relaxed) || kRing - count_ >= workerNeeds_; });
            workerWaits_ = false;
            continue;
        }
        const size_t n = std::min(bytes, kRing - count_);
        const size_t tail = (head_ + count_) % kRing;
        const size_t first = std::min(n, kRing - tail);
        // The free part is the decoding side's alone (the reader's reads
        // leave where it ends unchanged, and a stop waits for the run to
        // end): the reader need not wait for the copy.
        lock.unlock();
        std::memcpy(ring_.get() + tail, in, first);
        std::memcpy(ring_.get(), in + first, n - first);
        lock.lock();
        count_ += n;
        in += n;
        bytes -= n;
        if (readerWaits_ && count_ >= readerWants_) changed_.notify_one();
    }
    return true;
}

CabinetDecodeEnd CabinetDecoder::DecodeCaught(uint32_t index) noexcept {
    auto failed = [](int32_t status, ErrorKind kind, const char* message) noexcept {
        CabinetDecodeEnd end;
        end.status = status;
        end.kind = kind;
        try {
            end.message = message;
        } catch (...) {
            // Without memory for the message, the status alone says why.
        }
        return end;
    };
    try {
        return set_.Decode(index, this, &cancel_);
    } catch (const std::bad_alloc&) {
        return failed(kErrNoMemory, ErrorKind::kNoMemory, "Cabinet: out of memory while decoding");
    } catch (...) {
        return failed(kErrGeneric, ErrorKind::kOther, "Cabinet: the decoding failed");
    }
}

void CabinetDecoder::DecodeJob(std::unique_lock<std::mutex>& lock, uint32_t index) {
    // However the decoding ends, the entry is finished and whoever waits
    // for the end or for an idle decoder (a reader, a claim, a release, the
    // destructor, on any thread) is woken.
    struct Finish {
        CabinetDecoder& self;
        std::unique_lock<std::mutex>& lock;
        CabinetDecodeEnd end;
        ~Finish() {
            if (!lock.owns_lock()) lock.lock();
            self.end_ = std::move(end);
            self.phase_ = Phase::kFinished;
            self.busy_ = false;
            self.changed_.notify_all();
        }
    } finish{*this, lock, {}};
    lock.unlock();
    finish.end = DecodeCaught(index);
    lock.lock();
}

void CabinetDecoder::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        jobReady_.wait(lock, [this] { return quit_ || pending_; });
        if (quit_) return;
        pending_ = false;
        DecodeJob(lock, index_);
    }
}

}  // namespace refhost
