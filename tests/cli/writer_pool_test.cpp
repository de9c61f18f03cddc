// The writer pool on its own: which job a writer takes (the oldest of the
// oldest lane without a writer), the budget and the lane cap that make the
// submitting thread wait, jobs run by the thread that waits for them,
// jobs dropped, ends seen in order, and closures freed by the thread that
// made them. The jobs block on gates the test opens, so that what runs
// when is the test's choice, not the scheduler's.
#include "cli/files/writer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using cli::files::WriterPool;
using namespace std::chrono_literals;

// A gate jobs wait at until the test opens it; it counts the jobs that
// reached it.
class Gate {
public:
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void Open() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Until `count` jobs are waiting here (or have passed).
    void AwaitArrivals(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// The jobs that have started, by name.
class Started {
public:
    void Add(const std::string& name) {
        const std::lock_guard<std::mutex> lock(mutex_);
        names_.insert(name);
    }
    std::set<std::string> names() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

WriterPool::Limits Writers(unsigned writers) {
    WriterPool::Limits limits;
    limits.writers = writers;
    limits.batchJobs = 1;  // every job reaches the writers at once
    return limits;
}

// Two writers and a lane of three jobs queued before a lane of one: the
// second writer takes the other lane's job, not the first lane's second.
TEST(WriterPool, AWriterTakesALaneNoOtherWriterIsIn) {
    WriterPool::Limits limits = Writers(2);
    limits.batchJobs = 16;  // all four are handed over together
    WriterPool pool(limits);
    Gate gate;
    Started started;
    const auto job = [&](const std::string& name) {
        return [&, name] {
            started.Add(name);
            gate.Pass();
        };
    };
    pool.Submit(1, 0, job("a1"));
    pool.Submit(1, 0, job("a2"));
    pool.Submit(1, 0, job("a3"));
    pool.Submit(2, 0, job("b1"));
    pool.Publish();
    gate.AwaitArrivals(2);
    EXPECT_EQ(started.names(), (std::set<std::string>{"a1", "b1"}));
    gate.Open();
    pool.WaitAll();
    EXPECT_EQ(started.names(), (std::set<std::string>{"a1", "a2", "a3", "b1"}));
}

// The bytes jobs hold bound what is handed over: a job that would pass the
// budget waits until an earlier one has ended and been freed; one that
// passes it alone goes when nothing else is held.
TEST(WriterPool, SubmitterWaitsWhileTheBudgetIsTaken) {
    WriterPool::Limits limits = Writers(2);
    limits.heldBytes = 100;
    WriterPool pool(limits);
    Gate gate;
    pool.Submit(1, 60, [&] { gate.Pass(); });
    gate.AwaitArrivals(1);
    std::atomic<bool> secondRan{false};
    std::future<void> second = std::async(std::launch::async, [&] {
        pool.Submit(2, 60, [&] { secondRan = true; });
        pool.Submit(3, 500, [] {});
        pool.WaitAll();
    });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "the second job passed the budget";
    EXPECT_FALSE(secondRan);
    gate.Open();
    second.get();
    EXPECT_TRUE(secondRan);
}

TEST(WriterPool, SubmitterWaitsWhileEveryLaneIsTaken) {
    WriterPool::Limits limits = Writers(2);
    limits.lanes = 1;
    WriterPool pool(limits);
    Gate gate;
    pool.Submit(1, 0, [&] { gate.Pass(); });
    pool.Submit(1, 0, [&] { gate.Pass(); });  // the same lane is no new one
    gate.AwaitArrivals(2);
    std::future<void> other = std::async(std::launch::async, [&] {
        pool.Submit(2, 0, [] {});
        pool.WaitAll();
    });
    EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout) << "a second lane was opened";
    gate.Open();
    other.get();
}

// Waiting for a job no writer has taken runs it on the waiting thread,
// while the only writer is busy.
TEST(WriterPool, AJobWaitedForRunsOnTheWaitingThread) {
    WriterPool pool(Writers(1));
    Gate gate;
    pool.Submit(1, 0, [&] { gate.Pass(); });
    gate.AwaitArrivals(1);
    std::thread::id ranOn;
    const WriterPool::JobId queued = pool.Submit(2, 0, [&] { ranOn = std::this_thread::get_id(); });
    EXPECT_FALSE(pool.EndedUpTo(queued));
    pool.Wait(queued);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // An earlier job is still running: the ends are not all in.
    EXPECT_FALSE(pool.EndedUpTo(queued));
    gate.Open();
    pool.WaitAll();
    EXPECT_TRUE(pool.EndedUpTo(queued));
}

// Dropped jobs never run; the one running goes on to its end; the ends
// count them all.
TEST(WriterPool, DroppedJobsNeverRun) {
    WriterPool pool(Writers(1));
    Gate gate;
    std::atomic<int> ran{0};
    pool.Submit(1, 10, [&] {
        gate.Pass();
        ++ran;
    });
    gate.AwaitArrivals(1);
    WriterPool::JobId last = 0;
    for (int i = 0; i < 20; ++i) last = pool.Submit(2 + static_cast<uint64_t>(i % 3), 10, [&] { ++ran; });
    pool.DropQueued();
    gate.Open();
    pool.WaitAll();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(pool.EndedUpTo(last));
}

// Without writers each job runs in Submit, on the caller's thread.
TEST(WriterPool, WithoutWritersJobsRunInSubmit) {
    WriterPool pool(Writers(0));
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        const WriterPool::JobId id = pool.Submit(static_cast<uint64_t>(i), 0, [&order, i] { order.push_back(i); });
        EXPECT_TRUE(pool.EndedUpTo(id));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(pool.writers(), 0u);
}

// What a closure holds is freed by the thread that submitted it, not by
// the writer that ran it; every job of many runs exactly once.
TEST(WriterPool, ClosuresAreFreedByTheSubmittingThread) {
    struct Witness {
        std::atomic<int>* freedElsewhere;
        std::thread::id owner = std::this_thread::get_id();
        ~Witness() {
            if (std::this_thread::get_id() != owner) ++*freedElsewhere;
        }
    };
    std::atomic<int> freedElsewhere{0};
    std::vector<std::atomic<int>> runs(2000);
    {
        WriterPool::Limits limits;
        limits.writers = 4;
        WriterPool pool(limits);
        for (size_t i = 0; i < runs.size(); ++i) {
            auto witness = std::make_shared<Witness>(Witness{&freedElsewhere});
            pool.Submit(i / 50, 8, [witness, &runs, i] { ++runs[i]; });
        }
        pool.WaitAll();
    }
    EXPECT_EQ(freedElsewhere, 0);
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << "job " << i;
}

}  // namespace
