// Writer threads that put files in place while the caller goes on reading
// the archive. Each job names a lane, the folder it writes in: a writer
// takes the oldest job of the oldest lane no other writer is in, and only
// when every lane with jobs has a writer does a second join one, because
// files made in one folder at once wait for each other on the folder's
// lock. A budget on the bytes the jobs hold bounds the memory, and a cap
// on the lanes the folders held open for them.
//
// One thread submits, and waits; jobs reach the writers in batches, so
// that the submitting thread takes the pool's lock once for many jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace cli::files {

class WriterPool {
public:
    using JobId = uint64_t;

    struct Limits {
        unsigned writers = 0;                     // 0: each job runs in Submit, on the caller's thread
        uint64_t heldBytes = uint64_t{32} << 20;  // the bytes jobs handed to the writers hold, until freed
        size_t lanes = 256;                       // lanes with jobs queued or running
        size_t batchJobs = 16;                    // jobs handed to the writers at once
        uint64_t batchBytes = uint64_t{1} << 20;  // or fewer, once they hold this many bytes
    };

    explicit WriterPool(const Limits& limits);
    // Waits for every job submitted to run and end. Destroy the pool on the
    // thread that submits, which frees what the jobs hold.
    ~WriterPool();
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;

    // Queues `work`, which holds `bytes` until it ends, in `lane`. Ids count
    // up from 0 in the order jobs are submitted. `work` must not throw.
    JobId Submit(uint64_t lane, uint64_t bytes, std::function<void()> work);
    // Hands the jobs submitted so far to the writers, first waiting while
    // the budget or the lanes are taken (a job alone may pass the budget).
    // Submit does so once a batch is full; call it before the submitting
    // thread turns to something long.
    void Publish();
    // Whether this job and every one submitted before it have ended (or
    // been dropped). Takes no lock.
    bool EndedUpTo(JobId id) const { return id < endedBefore_.load(std::memory_order_acquire); }
    // Until the job has ended; one that no writer has taken yet runs here.
    void Wait(JobId id);
    void WaitAll();
    // Drops every job that no writer has taken: they never run. Those
    // running go on; WaitAll waits for them.
    void DropQueued();

    unsigned writers() const { return static_cast<unsigned>(threads_.size()); }

private:
    struct Job {
        JobId id;
        uint64_t lane;
        uint64_t bytes;
        std::function<void()> work;
    };
    struct Lane {
        std::deque<Job> queued;  // by id
        unsigned running = 0;
    };

    void WriterLoop();
    // Takes the next job for a writer; the lock is held.
    Job TakeNext();
    // Runs a job taken from its lane (its `running` counted), then settles it.
    void Run(std::unique_lock<std::mutex>& lock, Job job);
    void MarkEnded(JobId id);
    bool EndedLocked(JobId id) const;
    // Takes the jobs that have ended into `ended` (empty, or taken by an
    // earlier call and not yet freed), for the caller to free once it lets
    // the lock go; their bytes stop counting.
    void TakeEndedWork(std::vector<Job>* ended);
    // Waits on `jobEnded_` until `ready` holds, counted among the waiters
    // that an ending job wakes.
    template <typename Ready>
    void WaitForEnd(std::unique_lock<std::mutex>& lock, Ready ready) {
        ++waiting_;
        jobEnded_.wait(lock, ready);
        --waiting_;
    }

    const Limits limits_;
    // The submitting thread's own: jobs not yet handed over.
    std::vector<Job> batch_;
    uint64_t batchBytes_ = 0;
    JobId next_ = 0;

    std::mutex mutex_;
    std::condition_variable jobQueued_;
    std::condition_variable jobEnded_;
    std::map<uint64_t, Lane> lanes_;
    size_t queued_ = 0;
    uint64_t held_ = 0;
    // Whether each job handed over from `endedBase_` on has ended.
    std::deque<bool> ended_;
    JobId endedBase_ = 0;
    // `endedBase_`, for EndedUpTo to read without the lock.
    std::atomic<JobId> endedBefore_{0};
    // Jobs that ended on a writer, their closures freed by the thread that
    // submits (memory freed by a thread other than the one that allocated
    // it waits for that thread's allocator lock); their bytes count in
    // `held_` until then.
    std::vector<Job> endedWork_;
    unsigned idle_ = 0;     // writers waiting for a job
    unsigned waiting_ = 0;  // threads waiting for jobs to end
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace cli::files
