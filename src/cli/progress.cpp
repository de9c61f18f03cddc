/*
 * Draws a one-line progress bar on standard error, redrawn in place. Bytes of finished entries and
 * of the current one are kept apart and added only when drawing, so Update takes the running total
 * of the entry, not an increment. Draw limits its own rate, and the destructor wipes the line
 * through Clear.
 */
#include "cli/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace cli {

namespace {
constexpr auto kDelay = std::chrono::milliseconds(500);     // before the bar appears
constexpr auto kInterval = std::chrono::milliseconds(100);  // between redraws
constexpr int kBarWidth = 30;

std::string Mib(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0)); }
}  // namespace

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

Progress::Progress(uint64_t totalBytes, bool enabled)
    : enabled_(enabled), total_(totalBytes), start_(Clock::now()), lastDraw_(start_) {}

Progress::~Progress() { Clear(); }

void Progress::StartEntry(const std::string& name) {
    name_ = name;
    current_ = 0;
}

void Progress::FinishEntry(uint64_t entryBytes) {
    finished_ += entryBytes;
    // Zeroed before drawing, or the entry would be counted in both sums.
    current_ = 0;
    Draw(false);
}

void Progress::Update(uint64_t entryBytes) {
    current_ = entryBytes;
    Draw(false);
}

void Progress::Observe(uint64_t total, void* cookie) { static_cast<Progress*>(cookie)->Update(total); }

void Progress::Draw(bool force) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (!force && (now - start_ < kDelay || now - lastDraw_ < kInterval)) return;
    lastDraw_ = now;
    const uint64_t done = finished_ + current_;
    // The cap at 1 keeps the padding width below from going negative when more bytes arrive than
    // were announced. For 50 of 200 bytes the fraction is 0.25 and 7 of the 30 cells are filled.
    const double fraction = total_ > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total_)) : 0.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::string name = name_.size() > 30 ? "..." + name_.substr(name_.size() - 27) : name_;
    fmt::print(stderr, "\r[{}{}] {:3.0f}%  {} / {}  {:<30}", std::string(static_cast<size_t>(filled), '#'),
               std::string(static_cast<size_t>(kBarWidth - filled), ' '), fraction * 100.0, Mib(done), Mib(total_),
               name);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::Clear() {
    if (!drawn_) return;
    fmt::print(stderr, "\r{:<100}\r", "");
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace cli
