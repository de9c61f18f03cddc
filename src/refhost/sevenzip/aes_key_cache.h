// The keys derived for 7z's AES-256 coder, kept for the run: at the usual
// power of 19 a derivation costs a noticeable part of a second, and an
// archive may ask 2^24 rounds, so each key is derived once for its salt,
// power and password, not once for each folder or header. The thread that
// first asks for a key derives it while the others that ask for the same
// key wait for it; keys that differ are derived at the same time, so that
// one archive's costly key holds up no other archive.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "refhost/backend/secret.h"
#include "refhost/sevenzip/aes_key.h"

namespace refhost {

class AesKeyCache {
public:
    using Derive = std::function<SecretBytes(const AesCoderProperties&, const SecretBytes&)>;

    // Keeps the latest `kept` keys that `derive` makes.
    explicit AesKeyCache(Derive derive, size_t kept);

    // The key of `properties` and `password`, derived at the first call for
    // that salt, power and password and kept for later calls from any thread.
    // Throws what `derive` throws (std::bad_alloc), keeping nothing then.
    SecretBytes KeyFor(const AesCoderProperties& properties, const SecretBytes& password);

private:
    struct Slot;

    Derive derive_;
    size_t kept_;
    std::mutex mutex_;
    std::condition_variable settled_;  // a derivation ended, or failed
    std::deque<std::shared_ptr<Slot>> slots_;
};

// KeyFor of the process's one cache of keys that DeriveAesKey derives.
SecretBytes AesKeyFor(const AesCoderProperties& properties, const SecretBytes& password);

}  // namespace refhost
