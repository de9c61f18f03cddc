#include "refhost/cabinet/cabinet_decoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

namespace refhost {

namespace {

// The ring takes libmspack's writes (a frame, at most 32 KiB, at a time)
// while the reader is away: room for eight frames, so decoding runs ahead
// of a reader that writes to disk.
constexpr size_t kRing = 256 * 1024;
// A read returns once this much (or its whole request) is there, or the
// entry has ended.
constexpr size_t kBatch = 32 * 1024;
// A decoder that has to wait for room sleeps until half the ring is free:
// one wake-up per 128 KiB rather than per frame.
constexpr size_t kRefill = kRing / 2;
// A reader waiting for its loan spins this long before it sleeps, a few
// times what libmspack takes to decode a frame: a reader faster than the
// decoding waits at every frame, and waking it from sleep would cost the
// decoder more than copying the frame.
constexpr auto kSpin = std::chrono::microseconds(100);

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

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
    loan_ = nullptr;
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

void CabinetDecoder::Lend(uint8_t* to, size_t room, size_t wants) {
    loan_ = to;
    loanRoom_ = room;
    loanWants_ = wants;
    loanFilled_ = 0;
}

size_t CabinetDecoder::Reclaim() {
    loan_ = nullptr;
    return loanFilled_;
}

void CabinetDecoder::ServeLocked() {
    served_.fetch_add(1, std::memory_order_release);
    if (readerSleeps_) changed_.notify_all();
}

void CabinetDecoder::AwaitLoan(std::unique_lock<std::mutex>& lock, uint64_t ticket) {
    auto done = [&] { return loan_ == nullptr || phase_ != Phase::kRunning || ticket != ticket_; };
    if (done()) return;
    const uint32_t seen = served_.load(std::memory_order_relaxed);
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned spins = 1; served_.load(std::memory_order_acquire) == seen; ++spins) {
        if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        Relax();
    }
    lock.lock();
    readerSleeps_ = true;
    changed_.wait(lock, done);
    readerSleeps_ = false;
}

size_t CabinetDecoder::Drain(std::unique_lock<std::mutex>& lock, uint64_t ticket, uint8_t* to, size_t room) {
    const size_t n = std::min(room, count_);
    const size_t first = std::min(n, kRing - head_);
    const size_t from = head_;
    // The decoder writes only to the ring's free part, so these bytes stay
    // put while they are copied unlocked: it need not wait for the copy.
    lock.unlock();
    std::memcpy(to, ring_.get() + from, first);
    std::memcpy(to + first, ring_.get(), n - first);
    lock.lock();
    // A claim made meanwhile emptied the ring; the caller sees the ticket
    // superseded.
    if (Superseded(ticket)) return 0;
    head_ = (head_ + n) % kRing;
    count_ -= n;
    if (workerWaits_ && kRing - count_ >= workerNeeds_) spaceReady_.notify_one();
    return n;
}

int32_t CabinetDecoder::Read(uint64_t ticket, void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure) {
    *got = 0;
    auto superseded = [&] {
        *failure = {ErrorKind::kOther, "entry stream superseded by a later extraction"};
        return kErrStale;
    };
    std::unique_lock lock(mutex_);
    if (Superseded(ticket)) return superseded();
    if (phase_ == Phase::kClaimed && !ring_) {
        ring_.reset(new (std::nothrow) uint8_t[kRing]);
        if (!ring_) {
            *failure = {ErrorKind::kNoMemory, "Cabinet: no memory for the decoder's buffer"};
            return kErrNoMemory;
        }
    }
    auto* out = static_cast<uint8_t*>(buffer);
    size_t filled = 0;
    if (phase_ == Phase::kClaimed && set_.length(index_) <= kRing) {
        // An entry the ring holds whole is decoded here, in one go, its
        // first bytes straight into this buffer: the same memory, and no
        // handoff to the decoder thread per entry.
        phase_ = Phase::kRunning;
        busy_ = true;
        if (count > 0) Lend(out, count, count);
        DecodeJob(lock, index_);
        filled = Reclaim();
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

    const size_t wants = std::min<size_t>(count, kBatch);
    while (filled < wants) {
        if (count_ > 0) {
            filled += Drain(lock, ticket, out + filled, count - filled);
        } else if (phase_ == Phase::kRunning) {
            // The ring is empty: the decoder writes the next bytes here.
            Lend(out + filled, count - filled, wants - filled);
            AwaitLoan(lock, ticket);
            filled += Reclaim();
        } else {
            break;
        }
        if (Superseded(ticket)) return superseded();
    }
    if (filled > 0) {
        *got = static_cast<uint32_t>(filled);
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
        if (loan_ != nullptr && count_ == 0) {
            // The reader waits for these bytes, and its buffer stays lent
            // until the loan is served or the decoding ends: the copy goes
            // straight there, unlocked.
            const size_t n = std::min(bytes, loanRoom_ - loanFilled_);
            uint8_t* to = loan_ + loanFilled_;
            lock.unlock();
            std::memcpy(to, in, n);
            lock.lock();
            loanFilled_ += n;
            in += n;
            bytes -= n;
            if (loanFilled_ >= loanWants_) {
                loan_ = nullptr;
                ServeLocked();
            }
            continue;
        }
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
        // A reader that found the ring empty while these bytes were being
        // copied lent its buffer meanwhile; they come before anything the
        // loan would take, so it is ended for the reader to drain them.
        if (loan_ != nullptr) {
            loan_ = nullptr;
            ServeLocked();
        }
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
            self.served_.fetch_add(1, std::memory_order_release);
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
