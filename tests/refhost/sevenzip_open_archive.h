// A 7z archive opened through the host's streams as the filter opens it,
// its entries opened for extraction and read, for the tests of the 7z
// backend's own decoding paths.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "arcfilter/filter.h"
#include "arcfilter/host_io.h"
#include "refhost/sevenzip/sevenzip_backend.h"
#include "refhost/stream/streams.h"
#include "tools.h"

namespace rt {

inline refhost::StreamPtr OpenFile(const fs::path& path) {
    std::string error;
    refhost::StreamPtr file = refhost::OpenFileStream(path.string(), &error);
    if (!file) ADD_FAILURE() << error;
    return file;
}

// An archive open through the host's streams, as the filter opens it.
class OpenArchive {
public:
    explicit OpenArchive(const fs::path& path) : file_(OpenFile(path)) {
        ArchiveOpenParams params{};
        params.fileId = ARCFILTER_FILE_ID_7Z;
        HostIO* slot = file_.get();
        status_ = file_->IOOpen(&slot, HOSTIO_TYPE_7Z_ARCHIVE, &params, HOSTIO_OPEN_MODE);
        if (status_ == 0) archive_.reset(slot);
    }
    int32_t status() const { return status_; }
    HostIO* io() const { return archive_.get(); }
    void Close() { archive_.reset(); }

    refhost::StreamPtr Entry(size_t index) const {
        EntryOpenParams params{};
        params.archive = archive_.get();
        params.mode = HOSTIO_ENTRY_MODE_EXTRACT;
        params.entryIndex = static_cast<uint16_t>(index);
        HostIO* slot = nullptr;
        const int32_t status = archive_->IOOpen(&slot, HOSTIO_TYPE_7Z_ENTRY, &params, HOSTIO_OPEN_MODE);
        EXPECT_EQ(status, 0) << "entry " << index;
        return refhost::StreamPtr(slot);
    }
    // Entry `index` read whole, `chunk` bytes at a time; the status that
    // ended the reads.
    std::string Read(size_t index, size_t chunk, int32_t* status) const {
        EntryOpenParams params{};
        params.archive = archive_.get();
        params.mode = HOSTIO_ENTRY_MODE_EXTRACT;
        params.entryIndex = static_cast<uint16_t>(index);
        HostIO* slot = nullptr;
        *status = archive_->IOOpen(&slot, HOSTIO_TYPE_7Z_ENTRY, &params, HOSTIO_OPEN_MODE);
        EXPECT_EQ(*status, 0) << "entry " << index;
        refhost::StreamPtr entry(slot);
        std::string out;
        std::string buffer(chunk, '\0');
        while (*status == 0) {
            uint32_t got = 0;
            *status = entry->IORead(entry.get(), buffer.data(), static_cast<uint32_t>(chunk), &got);
            out.append(buffer, 0, got);
            if (got == 0 && *status == 0) break;
        }
        return out;
    }
    uint64_t segmentsStarted() const { return refhost::Lzma2SegmentsStarted(archive_.get()); }
    uint64_t decodersStarted() const { return refhost::FolderDecodersStarted(archive_.get()); }
    uint32_t cursorStarts() const { return refhost::CursorStarts(archive_.get()); }

private:
    refhost::StreamPtr file_;
    refhost::StreamPtr archive_;
    int32_t status_ = -1;
};

// Up to `limit` bytes, `chunk` at a time; the status that ended the reads.
inline std::string Read(HostIO* entry, size_t chunk, int32_t* status, size_t limit = SIZE_MAX) {
    std::string out;
    std::string buffer(chunk, '\0');
    *status = 0;
    while (out.size() < limit) {
        uint32_t got = 0;
        const auto want = static_cast<uint32_t>(std::min(chunk, limit - out.size()));
        *status = entry->IORead(entry, buffer.data(), want, &got);
        out.append(buffer, 0, got);
        if (got == 0 || *status != 0) break;
    }
    return out;
}

}  // namespace rt
