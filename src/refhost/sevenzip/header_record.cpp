/*
 * Gets an archive's header into plain form, checks it for faults, and parses files and layout from
 * it on first request. Start does the work at once or leaves the unpacking to a worker, which then
 * owns stored_ and the results until Finish joins it. Meanwhile Admit works on its own copy of the
 * header's spans, and completes the record as soon as a read falls outside them or the worker is
 * done.
 */
#include "refhost/sevenzip/header_record.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "platform/thread_placement.h"
#include "refhost/backend/catalogue.h"
#include "refhost/sevenzip/decoded_entries.h"
#include "refhost/sevenzip/header_check.h"

namespace refhost {

namespace {

// A packed header smaller than this unpacks in about half a millisecond or
// less, not worth a thread and libarchive's reads held in small pieces.
constexpr size_t kUnpackAside = 16 * 1024;

}  // namespace

HeaderRecord::~HeaderRecord() {
    // The worker uses this object's members, and destroying a thread that is still joinable would
    // end the program.
    if (worker_.joinable()) worker_.join();
}

void HeaderRecord::Start(ParentIO& io, uint64_t base, uint64_t size) {
    io_ = &io;
    base_ = base;
    size_ = size;
    // Stays true when the header cannot be read or is already plain, as nothing is left to wait
    // for then.
    finished_ = true;
    const bool read = ReadStoredHeader(io, base, size, &stored_);
    encrypted_ = stored_.encrypted;
    secrecy_ = stored_.secrecy;
    if (!read) return;
    if (!stored_.encoded()) {
        Take(std::move(stored_.bytes));
        stored_ = {};
        return;
    }
    finished_ = false;
    if (stored_.packed.size() >= kUnpackAside) {
        try {
            // Copied before the thread starts, since Admit changes the spans while the worker uses
            // stored_.
            unread_ = stored_.spans;
            // The capture is evaluated on the calling thread, so reader is the caller's processor
            // and not the worker's.
            worker_ = std::thread([this, reader = platform::CurrentProcessor()] {
                platform::LeaveProcessor(reader);
                Unpack();
                unpacked_.store(true, std::memory_order_release);
            });
            return;
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    // Reached for a small header, and also when the thread could not be started.
    Unpack();
    Finish();
}

void HeaderRecord::Unpack() {
    std::vector<uint8_t> header;
    if (!UnpackStoredHeader(&stored_, &header)) {
        secrecy_ = stored_.secrecy;
        return;
    }
    if (header[0] == kPropEncodedHeader) {
        // Only noted here, because this may be the worker, which must not read from io_; Finish
        // does the rest.
        again_ = true;
        return;
    }
    Take(std::move(header));
}

void HeaderRecord::Finish() {
    if (finished_) return;
    // The join comes first: it makes the worker's results visible here and ends its use of
    // stored_, which is cleared next.
    if (worker_.joinable()) worker_.join();
    finished_ = true;
    stored_ = {};
    unread_ = {};
    if (again_) {
        // The reads an encoded header needs are made here, on the caller's thread.
        std::vector<uint8_t> header;
        if (ReadPlainHeader(*io_, base_, size_, &header, &secrecy_)) Take(std::move(header));
    }
}

bool HeaderRecord::Admit(uint64_t offset, uint32_t* count) {
    if (!finished_ && !unpacked_.load(std::memory_order_acquire)) {
        for (HeaderSpan& span : unread_) {
            const uint64_t end = span.offset + span.size;
            if (offset < span.offset || offset >= end) continue;
            *count = static_cast<uint32_t>(std::min<uint64_t>(*count, end - offset));
            // For a span at 100 of 50 bytes, a read of 100 at 110 is cut to 40 and the span
            // becomes empty at 150. Bytes before the read, 100 to 109 here, are given up too, so
            // asking for them later waits for Finish.
            span.size = end - (offset + *count);
            span.offset = offset + *count;
            return true;
        }
    }
    Finish();
    return fault_.empty();
}

void HeaderRecord::Take(std::vector<uint8_t> header) {
    try {
        // The check needs no file's name kept.
        StoredFiles files;
        StreamsInfo streams;
        if (ReadStoredFiles(header, 0, &files, &streams)) {
            fault_ = HeaderFault(files, streams);
            decoderFolders_ = DecodedEntries::AnyFolder(streams);
        }
        // Kept even when the streams did not parse, because Read can still get the files alone
        // from it.
        plain_ = std::move(header);
    } catch (const std::bad_alloc&) {
        fault_.clear();
        plain_ = {};
    }
}

void HeaderRecord::Read() {
    // Read empties plain_ when done, so files and layout may be called in either order and the
    // parsing happens once.
    if (plain_.empty()) return;
    try {
        StreamsInfo streams;
        filesRead_ = ReadStoredFiles(plain_, kFilterEntryReach, &files_, &streams);
        if (filesRead_) {
            laidOut_ = LayOutFiles(files_, std::move(streams), &layout_);
        } else {
            // Without the places of their data, whose streams may not read:
            // the files' names and attributes still settle libarchive's doubts.
            filesRead_ = ReadStoredFiles(plain_, kFilterEntryReach, &files_);
        }
    } catch (const std::bad_alloc&) {
        Drop();
    }
    plain_ = {};
}

StoredFiles* HeaderRecord::files() {
    Read();
    return filesRead_ ? &files_ : nullptr;
}

FolderLayout* HeaderRecord::layout() {
    Read();
    return laidOut_ ? &layout_ : nullptr;
}

void HeaderRecord::Drop() {
    // Without this, a later call to files or layout would parse the header again after the drop.
    plain_ = {};
    filesRead_ = false;
    files_ = {};
    laidOut_ = false;
    layout_ = {};
}

}  // namespace refhost
