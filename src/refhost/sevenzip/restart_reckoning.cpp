#include "refhost/sevenzip/restart_reckoning.h"

namespace refhost {

void RestartReckoning::Take(const FolderLayout& layout, size_t count) {
    starts_.resize(count);
    for (size_t i = 0; i < count; ++i) starts_[i] = {layout.files[i].offset, layout.files[i].hasStream};
    known_ = true;
}

bool RestartReckoning::RestartIsCheaper(size_t target, uint64_t skipped, size_t entries) const {
    if (!known_) return false;
    // A new reader reads the header again and walks its entries to the
    // target: reckoned as bytes decoded, about what that takes meanwhile.
    constexpr uint64_t kRestart = 256 * 1024;
    constexpr uint64_t kRestartPerEntry = 64;
    const DataStart& data = starts_[target];
    return (data.hasData ? data.offset : 0) + kRestart + kRestartPerEntry * entries < skipped;
}

}  // namespace refhost
