// A 7z archive's header as this host reads it, unpacked once an archive:
// what is wrong with it (header_check.h), and for the users that need them
// the files the filter reaches (names, attributes, which have data) and
// where their data lies. libarchive reads the header again for its own
// reader.
//
// A large encoded header unpacks on a thread of its own while libarchive
// reads the archive. Until it has, libarchive's reads are held to the
// bytes the header takes, each once (Admit): no folder's data reaches
// libarchive before the header's faults are known, since a fault such as a
// short Copy folder makes libarchive spin for ever on that data.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "refhost/sevenzip/folder_layout.h"
#include "refhost/sevenzip/plain_header.h"
#include "refhost/sevenzip/stored_files.h"
#include "refhost/stream/parent_io.h"

namespace refhost {

class HeaderRecord {
public:
    HeaderRecord() = default;
    HeaderRecord(const HeaderRecord&) = delete;
    HeaderRecord& operator=(const HeaderRecord&) = delete;
    ~HeaderRecord();

    // Reads the header of the archive whose start header is at `base` in
    // `io`, which holds `size` bytes from there to its end; its unpacking
    // may go on after this returns, until Finish. `io` outlives this.
    void Start(ParentIO& io, uint64_t base, uint64_t size);
    // Whether the header is complete: fault, files and layout may be read.
    bool finished() const { return finished_; }
    // Waits for the header's unpacking, and completes it.
    void Finish();

    // A read by libarchive's reader of `*count` bytes at `offset` from the
    // start header: before the header is complete, narrowed to the bytes
    // of the header not read yet, or else held until it is complete.
    // False when the header is damaged.
    bool Admit(uint64_t offset, uint32_t* count);

    // Once complete. Whether the header is encrypted, and why it could not
    // be had when it is.
    bool encrypted() const { return encrypted_; }
    HeaderSecrecy secrecy() const { return secrecy_; }
    // Once complete. What is wrong with the header, empty when nothing is
    // or it could not be read this way (libarchive then reports what it
    // makes of it).
    const std::string& fault() const { return fault_; }
    // The first kFilterEntryReach files, read from the plain header at the
    // first call; null when the header could not be read this way.
    StoredFiles* files();
    // Where their data lies; null when it could not be read or does not
    // add up.
    FolderLayout* layout();
    // Frees the files and the layout, once no one needs them.
    void Drop();
    // Once complete: whether a folder of the header is one this host's own
    // folder decoder decodes (decoded_entries.h); kept after Drop.
    bool decoderFolders() const { return decoderFolders_; }

private:
    // Unpacks `stored_` and reads the header it gives; on the worker or
    // on the caller's thread.
    void Unpack();
    // Checks `header`, a plain header, and keeps it for files and layout.
    void Take(std::vector<uint8_t> header);
    // Reads the files and the layout from the plain header, once.
    void Read();

    ParentIO* io_ = nullptr;
    uint64_t base_ = 0;
    uint64_t size_ = 0;
    StoredHeader stored_;
    // The spans of the header libarchive may still read before it is
    // complete: from each one's first byte not read yet to its end.
    std::vector<HeaderSpan> unread_;
    std::thread worker_;
    std::atomic<bool> unpacked_{false};
    bool finished_ = true;
    bool again_ = false;  // the unpacked header is encoded again, which needs more reads
    bool encrypted_ = false;
    HeaderSecrecy secrecy_ = HeaderSecrecy::kNone;

    std::string fault_;
    std::vector<uint8_t> plain_;  // until files and layout are read from it
    bool filesRead_ = false;
    StoredFiles files_;
    bool laidOut_ = false;
    FolderLayout layout_;
    bool decoderFolders_ = false;
};

}  // namespace refhost
