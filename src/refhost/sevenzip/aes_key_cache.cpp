#include "refhost/sevenzip/aes_key_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace refhost {

// A key of the cache: derived (`ready`), or being derived by the thread
// that put it in, which the threads that want it too wait for. A slot
// whose derivation failed leaves the cache and is marked `failed`.
struct AesKeyCache::Slot {
    unsigned cyclesPower = 0;
    std::vector<uint8_t> salt;
    SecretBytes password;
    SecretBytes key;
    bool ready = false;
    bool failed = false;

    bool Holds(const AesCoderProperties& properties, const SecretBytes& of) const {
        return cyclesPower == properties.cyclesPower && salt == properties.salt && password == of;
    }
};

AesKeyCache::AesKeyCache(Derive derive, size_t kept) : derive_(std::move(derive)), kept_(kept) {}

SecretBytes AesKeyCache::KeyFor(const AesCoderProperties& properties, const SecretBytes& password) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto found = std::find_if(slots_.begin(), slots_.end(), [&](const std::shared_ptr<Slot>& slot) {
            return slot->Holds(properties, password);
        });
        if (found == slots_.end()) break;
        // Held here: the slot may leave the cache while this thread waits.
        const std::shared_ptr<Slot> slot = *found;
        settled_.wait(lock, [&] { return slot->ready || slot->failed; });
        if (slot->ready) return slot->key;
        // Its derivation failed: look again, and derive it here if no
        // other thread has started to.
    }
    auto slot = std::make_shared<Slot>();
    slot->cyclesPower = properties.cyclesPower;
    slot->salt = properties.salt;
    slot->password = password;
    slots_.push_back(slot);
    // Derived without the lock: other keys are derived at the same time.
    lock.unlock();
    SecretBytes key;
    try {
        key = derive_(properties, password);
    } catch (...) {
        lock.lock();
        slots_.erase(std::find(slots_.begin(), slots_.end(), slot));
        slot->failed = true;
        settled_.notify_all();
        throw;
    }
    lock.lock();
    slot->key = std::move(key);
    slot->ready = true;
    settled_.notify_all();
    // Past the limit the oldest derived key goes; keys still being derived
    // stay for the threads that wait for them.
    if (slots_.size() > kept_) {
        const auto oldest =
            std::find_if(slots_.begin(), slots_.end(), [](const std::shared_ptr<Slot>& kept) { return kept->ready; });
        slots_.erase(oldest);
    }
    return slot->key;
}

SecretBytes AesKeyFor(const AesCoderProperties& properties, const SecretBytes& password) {
    // An archive has one salt in practice; a run through many archives that
    // each have their own keeps the latest few.
    static AesKeyCache cache(DeriveAesKey, 16);
    return cache.KeyFor(properties, password);
}

}  // namespace refhost
