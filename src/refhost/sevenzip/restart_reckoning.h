// Whether the 7z cursor, which decodes whatever it skips once data was
// read through it, should give way to a new reader, which skips whole
// folders unread: reckoned from where each file's data starts in its
// folder, kept from the header's layout when the archive opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "refhost/sevenzip/folder_layout.h"

namespace refhost {

// Where a file's data starts within its folder's unpacked bytes: what a
// new reader decodes at its first read of the file.
struct DataStart {
    uint64_t offset = 0;
    bool hasData = false;  // false for a folder or an empty file
};

class RestartReckoning {
public:
    // Keeps the data starts of the first `count` files of `layout`, which
    // holds at least as many.
    void Take(const FolderLayout& layout, size_t count);
    // Whether the starts are known: false when the header could not be
    // read here or lists other entries.
    bool known() const { return known_; }
    // Where entry `index`'s data starts; only when known.
    const DataStart& start(size_t index) const { return starts_[index]; }
    // Whether a new reader reaches entry `target` of a catalogue of
    // `entries` with less decoding than the cursor skipping `skipped`
    // bytes of data; false when the starts are not known.
    bool RestartIsCheaper(size_t target, uint64_t skipped, size_t entries) const;

private:
    std::vector<DataStart> starts_;
    bool known_ = false;
};

}  // namespace refhost
