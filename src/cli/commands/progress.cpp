#include "cli/commands/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "platform/terminal.h"
#include "refhost/text/printable.h"

namespace cli {

namespace {
constexpr auto kDelay = std::chrono::milliseconds(500);     // before the bar appears
constexpr auto kInterval = std::chrono::milliseconds(100);  // between redraws
constexpr int kBarWidth = 30;
constexpr size_t kNameWidth = 30;

std::string Mib(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0)); }
}  // namespace

bool StderrIsTerminal() { return platform::IsTerminal(platform::StandardStream::kError); }

Progress::Progress(uint64_t totalBytes, bool enabled)
    : enabled_(enabled), total_(totalBytes), start_(Clock::now()), lastDraw_(start_) {}

Progress::~Progress() { Clear(); }

void Progress::StartEntry(const std::string& name) {
    name_ = name;
    current_ = 0;
}

void Progress::FinishEntry(uint64_t entryBytes) {
    finished_ += entryBytes;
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
    // Padded to the longest line drawn, so that no end of it is left.
    const std::string line = ProgressLine(finished_ + current_, total_, name_);
    width_ = std::max(width_, line.size());
    fmt::print(stderr, "\r{:<{}}", line, width_);
    std::fflush(stderr);
    drawn_ = true;
}

std::string ProgressLine(uint64_t done, uint64_t total, std::string_view name) {
    // The last 30 bytes of the name, cut where a character starts.
    std::string shown = refhost::Printable(name);
    if (shown.size() > kNameWidth) {
        size_t cut = shown.size() - (kNameWidth - 3);
        while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) ++cut;
        shown = "..." + shown.substr(cut);
    }
    // A total that is unknown (sizes of 4 GiB or more reach the command as
    // none) or already passed says nothing: the bytes written stand alone.
    if (total == 0 || done > total) return fmt::format("{}  {:<{}}", Mib(done), shown, kNameWidth);
    const double fraction = static_cast<double>(done) / static_cast<double>(total);
    const int filled = static_cast<int>(fraction * kBarWidth);
    return fmt::format("[{}{}] {:3.0f}%  {} / {}  {:<{}}", std::string(static_cast<size_t>(filled), '#'),
                       std::string(static_cast<size_t>(kBarWidth - filled), ' '), fraction * 100.0, Mib(done),
                       Mib(total), shown, kNameWidth);
}

void Progress::Clear() {
    if (!drawn_) return;
    fmt::print(stderr, "\r{:<{}}\r", "", width_);
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace cli
