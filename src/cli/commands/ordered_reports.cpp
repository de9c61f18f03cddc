/*
 * Lines leave a single queue from its front only, so one unfinished job holds back everything
 * queued behind it, warnings included.
 */
#include "cli/commands/ordered_reports.h"

namespace cli {

namespace {

// Entries whose messages wait for an earlier entry's writer, at most.
constexpr size_t kMaxUnsettled = 16384;

}  // namespace

void OrderedReports::Flush() {
    while (!queue_.empty()) {
        Pending& front = queue_.front();
        // Every job before the front's has ended, its line printed.
        if (front.kind == Kind::kJob && !pool_.EndedUpTo(front.job)) {
            // A queue of 16384 lines still returns here; at 16385 the caller blocks until the
            // front's job ends, which bounds the queue.
            if (queue_.size() <= kMaxUnsettled) return;
            pool_.Wait(front.job);
        }
        Print();
    }
}

void OrderedReports::Drain() {
    while (!queue_.empty()) {
        Pending& front = queue_.front();
        if (front.kind == Kind::kJob) pool_.Wait(front.job);
        Print();
    }
    pool_.WaitAll();
}

void OrderedReports::Print() {
    // Moved out first, because the failure used below lives in this entry or its result and must
    // outlast the pop.
    Pending front = std::move(queue_.front());
    queue_.pop_front();
    const Failure& failure = front.kind == Kind::kJob ? *front.result : front.line;
    if (front.kind == Kind::kWarning) {
        progress_.Clear();
        cli::Warn(failure.message);
        outcome_.Add({failure.code, ""});
        return;
    }
    if (!failure) return;
    progress_.Clear();
    Report(failure);
    outcome_.Add(failure);
    if (failure.code == kExitDiskFull) {
        stopped_ = true;
        queue_.clear();
        pool_.DropQueued();
    }
}

}  // namespace cli
