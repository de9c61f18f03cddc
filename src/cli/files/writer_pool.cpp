/*
 * Runs jobs on a set of threads and tracks which have ended. A job goes from the submitting
 * thread's batch, which needs no lock, to its lane's queue in Publish, then to a thread through
 * TakeNext and Run, or to the submitting thread itself through Wait. Run marks it ended and parks
 * its closure in endedWork_, where its bytes still count until the submitting thread collects it.
 * Everything past the batch is shared under mutex_, apart from endedBefore_, which is read without
 * it.
 */
#include "cli/files/writer_pool.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace cli::files {

WriterPool::WriterPool(const Limits& limits) : limits_(limits) {
    threads_.reserve(limits.writers);
    // A thread may enter WriterLoop before this constructor ends; threads_ is the last member
    // declared, so the mutex and the queues already exist.
    for (unsigned i = 0; i < limits.writers; ++i) threads_.emplace_back([this] { WriterLoop(); });
}

WriterPool::~WriterPool() {
    // Must come before the lock is taken, since Publish takes it too. Jobs queued here still run:
    // a writer leaves only once queued_ is 0.
    Publish();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    jobQueued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

WriterPool::JobId WriterPool::Submit(uint64_t lane, uint64_t bytes, std::function<void()> work) {
    const JobId id = next_++;
    if (threads_.empty()) {
        work();
        work = nullptr;
        // No job is ever handed over in this mode, so ended_ stays empty and the base simply
        // follows next_.
        endedBase_ = next_;
        endedBefore_.store(endedBase_, std::memory_order_release);
        return id;
    }
    batch_.push_back({id, lane, bytes, std::move(work)});
    batchBytes_ += bytes;
    if (batch_.size() >= limits_.batchJobs || batchBytes_ >= limits_.batchBytes) Publish();
    return id;
}

void WriterPool::Publish() {
    if (batch_.empty()) return;
    std::vector<Job> ended;  // freed once the lock is let go
    std::unique_lock<std::mutex> lock(mutex_);
    TakeEndedWork(&ended);
    unsigned woken = 0;
    for (Job& job : batch_) {
        const auto fits = [&] {
            // With a budget of 32 MiB and 20 held, a job of 16 waits; with nothing held, one of 40
            // goes through.
            const bool room = held_ == 0 || held_ + job.bytes <= limits_.heldBytes;
            const bool laneFree = lanes_.size() < limits_.lanes || lanes_.count(job.lane) > 0;
            return room && laneFree;
        };
        // What ended jobs hold counts until it is freed, here.
        while (!fits()) {
            // Ended jobs free budget only when this thread collects them, so the wait must also
            // end for those. Waiting for fits() alone could last forever.
            WaitForEnd(lock, [&] { return fits() || !endedWork_.empty(); });
            if (endedWork_.empty()) continue;
            TakeEndedWork(&ended);
            lock.unlock();
            ended.clear();
            lock.lock();
        }
        held_ += job.bytes;
        // One entry for each id, in id order: MarkEnded finds a job at id - endedBase_.
        ended_.push_back(false);
        lanes_[job.lane].queued.push_back(std::move(job));
        ++queued_;
        // A writer busy with a job takes the next one when it is done:
        // only an idle one needs waking.
        if (woken < idle_) {
            jobQueued_.notify_one();
            ++woken;
        }
    }
    batch_.clear();
    batchBytes_ = 0;
}

void WriterPool::Wait(JobId id) {
    if (EndedUpTo(id)) return;
    Publish();
    std::unique_lock<std::mutex> lock(mutex_);
    // EndedUpTo speaks for a whole run of ids. Job 5 may have ended while job 3 still runs, and
    // only this check sees that.
    if (EndedLocked(id)) return;
    for (auto& [laneId, lane] : lanes_) {
        // Jobs enter a lane in id order and are taken out without reordering, so a binary search
        // works.
        auto it = std::lower_bound(lane.queued.begin(), lane.queued.end(), id,
                                   [](const Job& job, JobId wanted) { return job.id < wanted; });
        if (it == lane.queued.end() || it->id != id) continue;
        Job job = std::move(*it);
        lane.queued.erase(it);
        --queued_;
        // Run counts this down again, and the count keeps the lane in the map meanwhile.
        ++lane.running;
        Run(lock, std::move(job));
        return;
    }
    WaitForEnd(lock, [&] { return EndedLocked(id); });
}

void WriterPool::WaitAll() {
    Publish();
    // Declared before the lock, so the closures are destroyed after the lock is released.
    std::vector<Job> ended;
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForEnd(lock, [&] { return ended_.empty(); });
    TakeEndedWork(&ended);
}

void WriterPool::DropQueued() {
    std::vector<Job> dropped = std::move(batch_);
    batch_.clear();
    batchBytes_ = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The batch's jobs were never handed over: they count as ended.
        for (const Job& job : dropped) {
            // Batch ids directly follow those handed over, so the new entry is this job's. Its
            // bytes were never added to held_, unlike those of the queued jobs below.
            ended_.push_back(false);
            MarkEnded(job.id);
        }
        for (auto it = lanes_.begin(); it != lanes_.end();) {
            for (Job& job : it->second.queued) {
                held_ -= job.bytes;
                MarkEnded(job.id);
                dropped.push_back(std::move(job));
            }
            it->second.queued.clear();
            // A lane with a running job must stay, because Run looks it up again when the job is
            // done.
            it = it->second.running == 0 ? lanes_.erase(it) : std::next(it);
        }
        queued_ = 0;
        if (waiting_ > 0) jobEnded_.notify_all();
    }
    // The jobs' closures, and whatever they hold, go outside the lock.
    dropped.clear();
}

void WriterPool::WriterLoop() {
    // Named so that a debugger or a profile tells the writers apart.
    ::pthread_setname_np(::pthread_self(), "writer");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (queued_ == 0 && !stopping_) {
            ++idle_;
            jobQueued_.wait(lock, [&] { return queued_ > 0 || stopping_; });
            --idle_;
        }
        // After the wait, an empty queue can only mean that the pool is stopping.
        if (queued_ == 0) return;
        Run(lock, TakeNext());
    }
}

// Needs queued_ above 0, or no lane is chosen. Lanes are visited by number: if lanes 1 and 2 both
// have jobs and only 1 has a writer, 2 is chosen; if both have one, 1 is.
WriterPool::Job WriterPool::TakeNext() {
    auto chosen = lanes_.end();
    for (auto it = lanes_.begin(); it != lanes_.end(); ++it) {
        if (it->second.queued.empty()) continue;
        if (chosen == lanes_.end()) chosen = it;
        if (it->second.running == 0) {
            chosen = it;
            break;
        }
    }
    Job job = std::move(chosen->second.queued.front());
    chosen->second.queued.pop_front();
    ++chosen->second.running;
    --queued_;
    return job;
}

void WriterPool::Run(std::unique_lock<std::mutex>& lock, Job job) {
    lock.unlock();
    job.work();
    lock.lock();
    auto it = lanes_.find(job.lane);
    if (--it->second.running == 0 && it->second.queued.empty()) lanes_.erase(it);
    MarkEnded(job.id);
    endedWork_.push_back(std::move(job));
    if (waiting_ > 0) jobEnded_.notify_all();
}

void WriterPool::TakeEndedWork(std::vector<Job>* ended) {
    if (endedWork_.empty()) return;
    for (const Job& job : endedWork_) held_ -= job.bytes;
    if (ended->empty()) {
        ended->swap(endedWork_);
        // The swap gives the buffer away; reserving the same capacity spares writers from growing
        // it under the lock.
        endedWork_.reserve(ended->capacity());
    } else {
        std::move(endedWork_.begin(), endedWork_.end(), std::back_inserter(*ended));
        endedWork_.clear();
    }
}

void WriterPool::MarkEnded(JobId id) {
    // With base 3 and three jobs open, the end of job 4 leaves the base at 3; the end of job 3
    // then removes both entries and moves it to 5.
    ended_[static_cast<size_t>(id - endedBase_)] = true;
    while (!ended_.empty() && ended_.front()) {
        ended_.pop_front();
        ++endedBase_;
    }
    // Pairs with the acquire load in EndedUpTo, so a thread that sees the job ended also sees what
    // the job wrote.
    endedBefore_.store(endedBase_, std::memory_order_release);
}

bool WriterPool::EndedLocked(JobId id) const {
    // An id that has not been handed over yet gives false.
    return id < endedBase_ || (id - endedBase_ < ended_.size() && ended_[static_cast<size_t>(id - endedBase_)]);
}

}  // namespace cli::files
