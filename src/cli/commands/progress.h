// A progress bar on standard error for work that takes more than a moment,
// shown only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    size_t width_ = 0;
};

bool StderrIsTerminal();

// The bar as drawn: `done` of `total` bytes and the last part of the
// entry's name, escaped as the listing escapes names. Without a total
// (none known, or fewer bytes than are written already) it shows the
// bytes written only.
std::string ProgressLine(uint64_t done, uint64_t total, std::string_view name);

}  // namespace cli
