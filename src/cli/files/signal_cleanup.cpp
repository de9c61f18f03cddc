#include "cli/files/signal_cleanup.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/file_system.h"

namespace cli::files {

// One armed name a thread: a slot is taken by a thread the first time it
// arms a name and stays its own. The name is written only while the slot
// is unarmed, and published by the store to `armed`, which the handler
// reads. `making` is set from Arm until the name is made or given up: the
// handler waits for it, so that no name appears after it has looked.
constexpr size_t kNameCapacity = 256;
struct ArmedSlot {
    char name[kNameCapacity] = {};
    int folder = 0;  // set, as the name is, before the slot is armed
    std::atomic<bool> armed{false};
    std::atomic<bool> making{false};
};

namespace {

constexpr size_t kSlots = 128;
// All zero and set up by the compiler: no code runs over the 33 KiB at
// start, and no page of them is touched before a thread takes a slot.
constinit ArmedSlot slots[kSlots];
std::atomic<size_t> slotsTaken{0};
// Set by the handler before it looks at any slot: from then on no thread
// makes a temporary name.
std::atomic<bool> dying{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flags");
static_assert(std::atomic<size_t>::is_always_lock_free, "the handler reads the count");

// How long the handler waits for a thread to finish making a name: the
// system call in flight.
constexpr int kMakingWaits = 1 << 20;

// This thread's slot, or null once every slot is taken.
ArmedSlot* ThisThreadsSlot() {
    thread_local ArmedSlot* slot = [] {
        const size_t index = slotsTaken.fetch_add(1, std::memory_order_relaxed);
        return index < kSlots ? &slots[index] : nullptr;
    }();
    return slot;
}

// Removes every armed name, once the names being made are; from then on
// no thread makes one. Runs in a signal handler (on Windows, on the
// control event's thread).
void RemoveArmedNames() {
    dying.store(true);
    const size_t taken = std::min(slotsTaken.load(), kSlots);
    for (size_t i = 0; i < taken; ++i) {
        for (int wait = 0; wait < kMakingWaits && slots[i].making.load(); ++wait) std::this_thread::yield();
    }
    for (size_t i = 0; i < taken; ++i) {
        if (slots[i].armed.load()) platform::RemoveName(slots[i].folder, slots[i].name);
    }
}

}  // namespace

void TemporaryNameCleanup::Arm(int folderFd, const std::string& name) {
    platform::OnTermination(RemoveArmedNames);
    Disarm();
    ArmedSlot* slot = ThisThreadsSlot();
    if (slot == nullptr || name.size() >= kNameCapacity) return;
    if (dying.load()) platform::AwaitTheEnd();
    std::memcpy(slot->name, name.c_str(), name.size() + 1);
    slot->folder = folderFd;
    slot->making.store(true);
    slot->armed.store(true);
    slot_ = slot;
    // A handler that looked already may have missed the slot; the name is
    // not made yet.
    if (dying.load()) {
        slot->making.store(false);
        platform::AwaitTheEnd();
    }
}

void TemporaryNameCleanup::Made() {
    if (slot_ == nullptr) return;
    // A handler that looked before the name was there: it goes now.
    if (dying.load()) {
        platform::RemoveName(slot_->folder, slot_->name);
        slot_->making.store(false);
        platform::AwaitTheEnd();
    }
    slot_->making.store(false);
}

void TemporaryNameCleanup::Disarm() {
    if (slot_ == nullptr) return;
    slot_->armed.store(false);
    slot_->making.store(false);
    slot_ = nullptr;
}

void DieOfSignal(int signal) {
    RemoveArmedNames();
    platform::DieOf(signal);
}

}  // namespace cli::files
