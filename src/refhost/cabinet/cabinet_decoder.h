// Streams one Cabinet entry at a time from libmspack to its reader. A
// decoder thread runs libmspack's extraction; a reader waiting in IORead
// has its buffer filled straight from libmspack's writes, and the writes
// made while it is away fill a small ring that its next reads drain. The
// entry's bytes reach the reader as they are decoded, in bounded memory,
// however large the entry. When the reader goes away part way, the
// decoding stops at its next read or write and its memory is freed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "refhost/cabinet/cabinet_set.h"
#include "refhost/cabinet/mspack_io.h"

namespace refhost {

class CabinetDecoder final : private MspackSink {
public:
    explicit CabinetDecoder(CabinetSet& set);
    ~CabinetDecoder() override;
    CabinetDecoder(const CabinetDecoder&) = delete;
    CabinetDecoder& operator=(const CabinetDecoder&) = delete;

    // Makes entry `index` the one a new reader gets, stopping the decoding
    // of any earlier one; decoding begins at the reader's first read.
    // Returns the reader's ticket.
    uint64_t Claim(uint32_t index);
    // The claimed entry's next bytes: kOk with at least one byte, then
    // kEndOfData at its end; kErrStale once a later claim superseded the
    // ticket; on a failure its status, with `failure` saying why.
    int32_t Read(uint64_t ticket, void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure);
    // The reader is gone: its decoding stops now.
    void Release(uint64_t ticket);
    // No decoding is pending or running.
    bool idle();

private:
    enum class Phase { kNone, kClaimed, kRunning, kFinished };

    bool Take(const void* data, size_t bytes) override;
    // Lends the reader's buffer to the decoding: the next `room` bytes go
    // straight into `to`, and the loan ends once `wants` are there.
    void Lend(uint8_t* to, size_t room, size_t wants);
    // Ends the loan; returns the bytes written into it.
    size_t Reclaim();
    // Marks the loan served and wakes the reader.
    void ServeLocked();
    // Waits for the loan to be served, the decoding to end or the ticket to
    // be superseded: a short spin first, then asleep.
    void AwaitLoan(std::unique_lock<std::mutex>& lock, uint64_t ticket);
    // Copies up to `room` bytes from the ring for `ticket`; returns how
    // many, none once the ticket is superseded.
    size_t Drain(std::unique_lock<std::mutex>& lock, uint64_t ticket, uint8_t* to, size_t room);
    bool Superseded(uint64_t ticket) const { return ticket != ticket_ || phase_ == Phase::kNone; }
    // Decodes entry `index`; an exception becomes a failed end.
    CabinetDecodeEnd DecodeCaught(uint32_t index) noexcept;
    // Runs one decoding with `lock` released, then marks it finished.
    void DecodeJob(std::unique_lock<std::mutex>& lock, uint32_t index);
    void Run();
    void StopLocked(std::unique_lock<std::mutex>& lock);

    CabinetSet& set_;
    std::mutex mutex_;
    std::condition_variable jobReady_;    // the worker waits for a job
    std::condition_variable spaceReady_;  // the worker waits for room in the ring
    std::condition_variable changed_;     // the reader waits for its loan, an end or an idle worker
    std::thread worker_;
    bool quit_ = false;

    // Kept, with the thread, from the first extraction to the archive's
    // close: the filter extracts entry after entry, and each would
    // otherwise allocate the ring again and start a thread.
    std::unique_ptr<uint8_t[]> ring_;
    size_t head_ = 0;   // first unread byte
    size_t count_ = 0;  // bytes waiting to be read
    // The reader's buffer while it waits with the ring empty.
    uint8_t* loan_ = nullptr;
    size_t loanRoom_ = 0;
    size_t loanWants_ = 0;
    size_t loanFilled_ = 0;
    bool readerSleeps_ = false;
    // Counts the loans served and the decodings ended, for a reader that
    // spins before it sleeps.
    alignas(64) std::atomic<uint32_t> served_{0};
    size_t workerNeeds_ = 0;
    bool workerWaits_ = false;

    std::atomic<bool> cancel_{false};
    Phase phase_ = Phase::kNone;
    bool pending_ = false;  // a job the worker has not taken yet
    bool busy_ = false;     // a job is pending or being decoded
    uint64_t ticket_ = 0;
    uint32_t index_ = 0;
    CabinetDecodeEnd end_;
};

}  // namespace refhost
