// What an extraction prints, in entry order whatever order its writers end
// in (see OrderedReports).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "cli/commands/exit_codes.h"
#include "cli/commands/progress.h"
#include "cli/files/writer_pool.h"

namespace cli {

// What the extraction prints, in entry order whatever order the writers
// end in: each line waits until every line before it is out, a writer's
// failure until its job has ended. The first failure for want of room
// stops the run where a run without writers stops: nothing queued after it
// is printed, and the jobs no writer has taken are dropped.
class OrderedReports {
public:
    OrderedReports(files::WriterPool& pool, Progress& progress, Outcome& outcome)
        : pool_(pool), progress_(progress), outcome_(outcome) {}

    void Fail(Failure failure) { Add({Kind::kFailure, std::move(failure), 0, nullptr}); }
    // A warning; `code` counts in the outcome (kExitLimit for a limit hit).
    void Warn(std::string message, int code = kExitOk) {
        Add({Kind::kWarning, {code, std::move(message)}, 0, nullptr});
    }
    // The failure job `id` leaves in `*result` (none: it succeeded).
    void Expect(files::WriterPool::JobId id, std::shared_ptr<const Failure> result) {
        Add({Kind::kJob, {}, id, std::move(result)});
    }

    // Prints what is settled, from the front; waits for the front's job
    // while too many lines wait behind it.
    void Flush();
    // Prints everything, each job waited for in turn, then waits for the
    // jobs still running whose lines a stop dropped.
    void Drain();

    // Whether a failure for want of room has been printed.
    bool stopped() const { return stopped_; }

private:
    enum class Kind { kFailure, kWarning, kJob };
    struct Pending {
        Kind kind;
        Failure line;
        files::WriterPool::JobId job;
        std::shared_ptr<const Failure> result;
    };

    void Add(Pending pending) {
        queue_.push_back(std::move(pending));
        Flush();
    }

    // Prints the front, which is settled, and takes it off.
    void Print();

    files::WriterPool& pool_;
    Progress& progress_;
    Outcome& outcome_;
    std::deque<Pending> queue_;
    bool stopped_ = false;
};

}  // namespace cli
