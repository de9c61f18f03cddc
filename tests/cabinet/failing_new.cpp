/*
 * Replaces the program's global operator new and delete with malloc and free, behind one shared
 * atomic counter. FailNewAfter sets the counter, the new forms here go through Allocate, which
 * counts down and refuses at 0, and NewFailed tells whether that happened. DisarmNew stops the
 * count but leaves that answer standing.
 */
#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace cabtest {
namespace {

std::atomic<long> g_left{-1};  // allocations still to succeed; -1 disarmed
std::atomic<bool> g_failed{false};
std::atomic<bool> g_once{false};

void* Allocate(std::size_t bytes) noexcept {
    long left = g_left.load(std::memory_order_relaxed);
    // With n = 2 the counter goes 2, 1, 0 over two successes and the third call is refused. A
    // failed exchange reloads `left`, so each turn decides on the current value.
    while (left >= 0) {
        if (left == 0) {
            // With `once`, only the thread whose exchange to -1 succeeds is refused; others that
            // met the same 0 go round again.
            if (g_once.load(std::memory_order_relaxed) && !g_left.compare_exchange_weak(left, -1)) continue;
            g_failed.store(true, std::memory_order_relaxed);
            return nullptr;
        }
        if (g_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) break;
    }
    // malloc(0) may return null, which AllocateOrThrow would take for a failure.
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void* AllocateOrThrow(std::size_t bytes) {
    void* block = Allocate(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void FailNewAfter(long n, bool once) {
    g_failed.store(false, std::memory_order_relaxed);
    g_once.store(once, std::memory_order_relaxed);
    g_left.store(n, std::memory_order_relaxed);
}
void DisarmNew() { g_left.store(-1, std::memory_order_relaxed); }
bool NewFailed() { return g_failed.load(std::memory_order_relaxed); }

}  // namespace cabtest

void* operator new(std::size_t bytes) { return cabtest::AllocateOrThrow(bytes); }
void* operator new[](std::size_t bytes) { return cabtest::AllocateOrThrow(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return cabtest::Allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return cabtest::Allocate(bytes); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
