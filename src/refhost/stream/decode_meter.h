// Bytes decoded for the entries of archives, counted across every archive
// of one walk (each archive's stream context points at the same meter),
// and how many they may reach. A decoder counts what it hands out and what
// it decodes only to reach an entry; once the meter is spent it decodes
// nothing more, and one asked to reach an entry past what is left refuses.
#pragma once

#include <atomic>
#include <cstdint>

namespace refhost {

class DecodeMeter {
public:
    explicit DecodeMeter(uint64_t budget) : budget_(budget) {}

    void Add(uint64_t bytes) { decoded_.fetch_add(bytes, std::memory_order_relaxed); }
    // Whether `bytes` more may be decoded; false marks the meter spent.
    bool Allows(uint64_t bytes) {
        const uint64_t decoded = this->decoded();
        if (decoded <= budget_ && bytes <= budget_ - decoded) return true;
        refused_.store(true, std::memory_order_relaxed);
        return false;
    }
    // The budget is used up, or a decoder stopped short of it.
    bool Spent() const { return decoded() >= budget_ || refused_.load(std::memory_order_relaxed); }

    uint64_t decoded() const { return decoded_.load(std::memory_order_relaxed); }
    uint64_t budget() const { return budget_; }

private:
    const uint64_t budget_;
    std::atomic<uint64_t> decoded_{0};
    std::atomic<bool> refused_{false};
};

}  // namespace refhost
