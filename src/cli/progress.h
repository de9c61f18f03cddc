// A progress bar on standard error for work that takes more than a moment,
// shown only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cli {

class Progress {
public:
    Progress(uint64_t totalBytes, bool enabled);
    ~Progress();

    // Bytes done so far in entries already finished.
    void FinishEntry(uint64_t entryBytes);
    void StartEntry(const std::string& name);
    // Bytes done so far in the current entry.
    void Update(uint64_t entryBytes);
    void Clear();

    // A write observer of the reference host that feeds Update.
    static void Observe(uint64_t total, void* cookie);

private:
    void Draw(bool force);

    using Clock = std::chrono::steady_clock;
    bool enabled_;
    uint64_t total_;
    uint64_t finished_ = 0;
    uint64_t current_ = 0;
    std::string name_;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
    bool drawn_ = false;
};

bool StderrIsTerminal();

}  // namespace cli
