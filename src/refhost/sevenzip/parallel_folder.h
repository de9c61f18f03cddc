// Decodes one 7z folder's LZMA2 stream a stretch at a time on a few worker
// threads (the stretches of lzma2_segments.h, each decoded on its own) and
// hands the folder's bytes out in order, from any offset at which one of
// its streams begins. The reader's thread reads each stretch's packed
// bytes from the parent, so the parent is used from that thread alone;
// the workers decode from memory into memory and take each stretch's CRCs
// on the way. The memory the decoding holds, the packed bytes read ahead,
// the decoders' dictionaries and the bytes decoded ahead of the reader, is
// kept within a budget. For large stretches, a stretch is read and queued
// only while there is room for its packed bytes and its dictionary. A
// worker decoding a stretch other than the reader's takes room before each
// step; where there is none, it writes the rest of its stretch to a
// scratch file of its slot, which the reader reads back and gives back as
// it hands the bytes out, so that every worker goes on decoding whatever
// the budget. Without a scratch file (none set, or one that failed) it
// waits for room instead. The reader's own stretch always goes on, so any
// budget decodes, on one slot at worst. Small stretches take slots of a
// fixed size, as many as the budget holds, one at least, and never spill.
// Stretches wholly before the offset asked for are never decoded.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "refhost/sevenzip/lzma2_segments.h"
#include "refhost/sevenzip/page_buffer.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/status.h"

namespace refhost {

struct FolderPlan {
    uint64_t packOffset = 0;  // the folder's packed stream, within the parent
    uint32_t dictionarySize = 0;
    std::vector<Lzma2Segment> segments;  // the whole folder, in order
    // The offsets at which the folder's streams begin, ascending, then the
    // folder's size: the bytes between two are one CRC's.
    std::vector<uint64_t> cuts;
};

// The threads a folder is decoded on: the machine's cores, at most 8.
unsigned FolderWorkers();

// The dictionary a worker's decoder takes for a stretch of `stretchSize`
// bytes of a folder whose coder names `dictionarySize`.
uint32_t DecoderDictionary(uint32_t dictionarySize, uint64_t stretchSize);

// The bytes a folder's decoding holds at most (ParallelFolder), unless
// SetFolderMemory says otherwise: room for four stretches decoded at once
// of a folder 7zz writes by default (a dictionary reset every 128 MiB, a
// dictionary of 32 MiB), two of one written at its strongest level (256
// MiB each, the dictionary as large).
inline constexpr uint64_t kDefaultFolderMemory = uint64_t{1} << 30;
// Sets the budget of the folders decoded from now on, for the whole
// process; the command's --memory.
void SetFolderMemory(uint64_t bytes);
uint64_t FolderMemory();
// The folder where the folders decoded from now on write the bytes decoded
// ahead of the reader that the budget has no room for; empty keeps them
// all in memory, the workers waiting for room. The scratch folder unless
// set; the command sets it from TMPDIR.
void SetFolderSpill(std::string folder);
std::string FolderSpill();

// How many of a folder's stretches are held at once at most: two for each
// of `workers`, no more than the folder has. 0 when it has fewer than two
// or there are fewer than two workers: then it gains nothing from threads.
// The budget decides how many of them hold memory at a time.
size_t FolderSlots(const std::vector<Lzma2Segment>& segments, unsigned workers);

class ParallelFolder {
public:
    // Decodes `plan` from `parent`, which outlives it, on up to `workers`
    // threads (started at the first read) with `slots` stretches at most
    // held at once, in `budget` bytes; the first byte handed out is the
    // folder's first.
    ParallelFolder(ParentIO& parent, FolderPlan plan, unsigned workers, size_t slots, uint64_t budget);
    // Stops and joins the workers.
    ~ParallelFolder();
    ParallelFolder(const ParallelFolder&) = delete;
    ParallelFolder& operator=(const ParallelFolder&) = delete;

    // Makes `offset`, one of the plan's cuts, the next byte handed out, and
    // starts the CRC of the bytes handed out again. Forward, the stretches
    // before it are dropped (decoded or not); backward, the decoding starts
    // again at the stretch holding it, unless that is the one being read.
    // False when `offset` is no cut.
    bool Seek(uint64_t offset);
    // Up to `count` of the next bytes: kOk with some (none only when `count`
    // is 0), kEndOfData at the folder's end, or a failure's status with
    // `failure` saying why. A stretch that failed fails every read that
    // reaches it.
    int32_t Read(uint8_t* to, size_t count, size_t* got, Diagnostic* failure);
    // The CRC of the bytes handed out since the last Seek, when they are
    // `length` bytes that end at a cut.
    bool HandedCrc(uint64_t length, uint32_t* crc) const;
    // Drops the stretches held, stops the decoding in flight and joins the
    // workers; the next read starts them again where this one left off.
    void Stop();

    // Stretches whose decoding began, for tests.
    uint64_t segmentsStarted() const { return started_.load(std::memory_order_relaxed); }
    // Stretches part of which went to a scratch file, and the bytes written
    // there, for tests.
    uint64_t segmentsSpilled() const { return spilled_.load(std::memory_order_relaxed); }
    uint64_t bytesSpilled() const { return spilledBytes_.load(std::memory_order_relaxed); }
    // The most bytes held at once and the most stretches decoded at once,
    // for tests.
    uint64_t peakHeld() const;
    unsigned peakDecoding() const;

private:
    enum class SlotState : uint8_t { kFree, kQueued, kDecoding, kDone, kFailed };

    // The CRC of one piece of a stretch: its bytes up to `end`, a folder
    // offset, from the piece before it (or the stretch's start).
    struct Piece {
        uint64_t end;
        uint32_t crc;
    };

    struct Slot {
        PageBuffer packed;  // the stretch's packed bytes, then the end byte, until it is decoded
        PageBuffer unpacked;
        size_t segment = 0;
        SlotState state = SlotState::kFree;
        bool dropped = false;  // left the window while a worker decodes it: the worker frees it
        std::atomic<bool> cancel{false};
        // Sized before the decoding; the worker fills it in order, and
        // publishes, as it goes, how many of the pieces and of the
        // unpacked bytes are there.
        std::vector<Piece> pieces;
        size_t piecesReady = 0;
        size_t ready = 0;
        // What the budget counts for the slot: its packed bytes and its
        // decoder's dictionary until the decoding ends, and the unpacked
        // bytes written and not yet given back, which the reader gives
        // back from the start as it hands them out.
        uint64_t heldFixed = 0;
        uint64_t heldBytes = 0;
        size_t released = 0;
        bool waitsForRoom = false;
        // The unpacked bytes [spillFrom, spillTo) are in the scratch file
        // `spillFile`, each at its offset less spillFrom, not in `unpacked`:
        // the worker found no room for them. spillTo stays at its most
        // while the worker writes there, and ends the run when a write
        // fails. The file is the slot's until the folder stops.
        size_t spillFrom = SIZE_MAX;
        size_t spillTo = SIZE_MAX;
        platform::File spillFile;
        ErrorKind failureKind = ErrorKind::kNone;
        const char* failure = nullptr;
    };

    // A run of a stretch's unpacked bytes, [from, to).
    struct Span {
        size_t from;
        size_t to;
        bool Holds(size_t at) const { return from <= at && at < to; }
        // How many of [first, last) it holds.
        size_t Within(size_t first, size_t last) const {
            const size_t a = std::max(first, from);
            const size_t b = std::min(last, to);
            return a < b ? b - a : 0;
        }
    };

    // How a worker's decoding ended.
    struct DecodeEnd {
        ErrorKind kind = ErrorKind::kNone;  // kNone: decoded, or cancelled
        const char* why = nullptr;
        size_t pieces = 0;
        size_t written = 0;  // unpacked bytes
    };

    uint64_t SegmentEnd(size_t segment) const;
    // The stretch holding folder offset `offset`; the count at the end.
    size_t SegmentHolding(uint64_t offset) const;
    // Fills the window with stretches, reading their packed bytes.
    int32_t TopUp(std::unique_lock<std::mutex>& lock, Diagnostic* failure);
    // Starts workers up to one a stretch left; fails only when none runs.
    int32_t StartWorkers(Diagnostic* failure);
    // Reads the packed bytes of `slot`'s stretch; false with the slot's
    // failure set.
    bool ReadPacked(Slot& slot);
    void DropLocked(size_t index);
    void DropAllLocked();
    // Gives back the slot's memory and makes it free.
    void FreeLocked(size_t index);
    void HoldLocked(uint64_t bytes);
    void GiveBackLocked(uint64_t bytes);
    bool HeadLocked(size_t index) const { return !window_.empty() && window_.front() == index; }
    // Whether the worker of slot `index` may take `bytes` more: the
    // reader's stretch when they fit or it holds little, so that it never
    // waits on itself; any other when they fit with room left for the
    // reader's and no stretch before it waits for room, so that room goes
    // to the stretches the reader needs first.
    bool MayTakeLocked(size_t index, uint64_t bytes) const;
    // Whether `bytes` more fit beside what is held, leaving `margin`.
    bool FitsLocked(uint64_t bytes, uint64_t margin) const;
    bool AnyWaitsLocked() const;
    // What a worker's bytes decoded ahead leave free, where they can go to
    // a scratch file instead: the packed bytes and dictionaries of the
    // stretches that the idle workers could begin, so that every worker
    // decodes rather than the bytes ahead of the reader fill the budget.
    uint64_t StartReserveLocked() const;
    // Adds the CRCs of the head's pieces that end by the position.
    void FoldPieces(const Slot& head);
    // Whether the worker of slot `index`, finding no room, may write its
    // bytes to the slot's scratch file, which it opens at need.
    bool SpillsLocked(size_t index);
    // Waits until the worker of slot `index` may take `bytes`, then counts
    // them; false when the stretch was dropped meanwhile.
    bool TakeRoomLocked(std::unique_lock<std::mutex>& lock, size_t index, uint64_t bytes);
    // Copies the head's bytes [at, at + count), which its worker has
    // published, into `to`, from memory or its scratch file.
    // `spill` is the head's run in its scratch file, as it was when they
    // were published.
    bool CopyOut(const Slot& head, Span spill, size_t at, size_t count, uint8_t* to) const;
    // Gives back the head's bytes [from, to) once handed out, in memory
    // and in the scratch file; the count of those that were in memory.
    uint64_t GiveBackHanded(Slot& head, Span spill, size_t from, size_t to);
    // Writes `count` bytes decoded at `at` of the slot's stretch to its
    // scratch file; false when the file takes them not.
    bool WriteSpill(Slot& slot, size_t at, const uint8_t* bytes, size_t count);
    void Work() noexcept;
    DecodeEnd Decode(void* stream, size_t index, uint8_t* spillStep) noexcept;

    ParentIO& parent_;
    const FolderPlan plan_;
    const uint64_t size_;  // the folder's unpacked bytes
    unsigned workers_;
    const size_t slotCount_;
    const uint64_t budget_;
    const std::string spillFolder_;
    bool spillFailed_ = false;  // a scratch file could not be made or written: no more spilling
    // A folder of small stretches keeps its slots' buffers, and its
    // workers their decoders, from one stretch to the next: giving pages
    // back and taking them again would cost more than the decoding. The
    // budget then counts them whole, once, and sets how many slots are
    // used.
    bool retain_ = false;
    size_t slotsUsed_ = 0;
    uint64_t retained_ = 0;
    bool retainedHeld_ = false;
    size_t largestPacked_ = 0;
    size_t largestUnpacked_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable work_;  // the workers wait for a stretch to decode, or to quit
    std::condition_variable done_;  // the reader waits for a stretch to end, or a slot to come free
    std::condition_variable room_;  // a worker waits for room in the budget, or its stretch to be dropped
    uint64_t held_ = 0;
    uint64_t peakHeld_ = 0;
    unsigned decoding_ = 0;
    unsigned peakDecoding_ = 0;
    std::vector<std::thread> threads_;
    bool quit_ = false;
    std::unique_ptr<Slot[]> slots_;
    std::vector<size_t> free_;    // slots no stretch holds
    std::vector<size_t> queue_;   // slots waiting for a worker, in order
    std::vector<size_t> window_;  // slots held for the reader, in the stretches' order, from the position's
    bool readerWaits_ = false;    // for bytes of the window's first slot
    std::atomic<uint64_t> started_{0};
    std::atomic<uint64_t> spilled_{0};
    std::atomic<uint64_t> spilledBytes_{0};

    // The reader's side: only the reader's calls, never two at once, use it.
    size_t nextSegment_ = 0;  // the first stretch after the window
    uint64_t position_ = 0;   // the next byte handed out
    bool headReady_ = false;  // `piece_` is set for the window's first slot
    size_t piece_ = 0;        // its first piece not yet in the CRC
    uint64_t seekOffset_ = 0;
    uint32_t crc_ = 0;
    uint64_t crcLength_ = 0;
    bool crcBroken_ = false;  // a piece began before the seek: the CRC covers no whole run
};

}  // namespace refhost
