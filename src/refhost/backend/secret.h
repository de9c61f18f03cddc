// Bytes that must not outlive their use (passwords, keys): wiped before
// their memory is given back. A plain memset before a free may be dropped
// by the compiler; stores through a volatile pointer are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace refhost {

inline void Wipe(void* bytes, size_t count) {
    volatile auto* p = static_cast<volatile uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i) p[i] = 0;
}

inline void Wipe(std::string* text) {
    Wipe(text->data(), text->capacity());
    text->clear();
}

// A buffer of secret bytes that wipes itself, whose size is fixed when it
// is made, so that it never leaves a copy behind in a freed block.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : bytes_(size) {}
    SecretBytes(const uint8_t* bytes, size_t size) : bytes_(bytes, bytes + size) {}
    SecretBytes(const SecretBytes& other) = default;
    SecretBytes(SecretBytes&& other) noexcept = default;
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            Clear();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            Clear();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~SecretBytes() { Clear(); }

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

    void Clear() {
        Wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace refhost
