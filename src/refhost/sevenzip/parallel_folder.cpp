/*
 * Slots circulate between one reader and a pool of workers. Each turn of the loop in Read has
 * TopUp load packed bytes into free slots and queue them; a worker picks the oldest, decodes it
 * and publishes its progress under mutex_, and Read copies from the first slot of the window,
 * folds in the piece CRCs and frees the slot. A slot dropped while a worker decodes it is freed by
 * that worker, so memory in use is never handed on. FolderSlots is asked first: its 0 means the
 * folder should not be decoded this way.
 */
#include "refhost/sevenzip/parallel_folder.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "refhost/sevenzip/crc32_combine.h"

namespace refhost {

namespace {

// The stretches held at once, packed and unpacked, and the workers'
// dictionaries take at most this much.
constexpr uint64_t kBudget = uint64_t{64} << 20;
// With all 8 workers FolderSlots begins its search at 16 slots.
constexpr unsigned kMaxWorkers = 8;
// A worker decodes this much at a time, then hands it to the reader and
// looks for a cancellation: the first bytes of a stretch go out early.
constexpr size_t kDecodeStep = size_t{64} << 10;
// Packed bytes are read from the parent this much at a time.
constexpr uint32_t kReadStep = uint32_t{16} << 20;

}  // namespace

// hardware_concurrency may return 0 when the count is unknown; the lower bound turns that into 1,
// for which FolderSlots then answers 0.
unsigned FolderWorkers() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers); }

// The inner max keeps the upper bound from falling below the lower one, which std::clamp requires.
// A 64 MiB dictionary with a 1 MiB stretch gives 1 MiB. The result never exceeds the larger of
// dictionarySize and the minimum, so the cast to 32 bits loses nothing.
uint32_t DecoderDictionary(uint32_t dictionarySize, uint64_t stretchSize) {
    // A stretch never looks further back than its own start: a dictionary
    // larger than it would go unused.
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(dictionarySize, LZMA_DICT_SIZE_MIN, std::max<uint64_t>(stretchSize, LZMA_DICT_SIZE_MIN)));
}

// Tries slot counts downwards until one fits the budget. With 4 workers, 10 stretches, a largest
// stretch of 10 MiB packed and unpacked together and 4 MiB dictionaries, it starts at 8 (80 + 16
// MiB), and 5 still needs 50 + 16; 4 needs 40 + 16 = 56 MiB and is returned.
size_t FolderSlots(const std::vector<Lzma2Segment>& segments, uint32_t dictionarySize, unsigned workers) {
    if (segments.size() < 2 || workers < 2) return 0;
    uint64_t largest = 0;
    uint64_t largestUnpacked = 0;
    for (const Lzma2Segment& segment : segments) {
        // The 1 is the end byte that ReadPacked puts after the packed bytes.
        largest = std::max(largest, segment.packedSize + 1 + segment.unpackedSize);
        largestUnpacked = std::max(largestUnpacked, segment.unpackedSize);
    }
    // Each worker's decoder holds a dictionary beside the slots.
    const uint64_t dictionary = DecoderDictionary(dictionarySize, largestUnpacked);
    for (uint64_t slots = std::min<uint64_t>(uint64_t{2} * workers, segments.size()); slots >= 2; --slots) {
        if (slots * largest + std::min<uint64_t>(workers, slots) * dictionary <= kBudget)
            return static_cast<size_t>(slots);
    }
    return 0;
}

// More workers than slots could never all be busy, so the count is cut to the slots. size_ is
// computed from plan_, which works because plan_ is declared, and so initialized, before it.
ParallelFolder::ParallelFolder(ParentIO& parent, FolderPlan plan, unsigned workers, size_t slots)
    : parent_(parent),
      plan_(std::move(plan)),
      size_(plan_.segments.empty() ? 0 : SegmentEnd(plan_.segments.size() - 1)),
      workers_(static_cast<unsigned>(std::min<size_t>(workers, slots))),
      slotCount_(slots),
      slots_(new Slot[slots]) {
    for (const Lzma2Segment& segment : plan_.segments) {
        largestPacked_ = std::max(largestPacked_, static_cast<size_t>(segment.packedSize) + 1);
        largestUnpacked_ = std::max(largestUnpacked_, static_cast<size_t>(segment.unpackedSize));
    }
    // A slot index is in each of these lists at most once, so with this room reserved no later
    // push_back allocates. Work relies on that: it is noexcept and gives slots back to free_.
    free_.reserve(slotCount_);
    queue_.reserve(slotCount_);
    window_.reserve(slotCount_);
    // Filled in reverse so that slot 0 is taken from the back first. The slot freed last is also
    // reused first, with its buffers already allocated.
    for (size_t i = slotCount_; i > 0; --i) free_.push_back(i - 1);
}

ParallelFolder::~ParallelFolder() { Stop(); }

uint64_t ParallelFolder::SegmentEnd(size_t segment) const {
    return plan_.segments[segment].unpackedOffset + plan_.segments[segment].unpackedSize;
}

// Finds the first stretch that ends after the offset; an offset equal to a stretch's end therefore
// belongs to the next one.
size_t ParallelFolder::SegmentHolding(uint64_t offset) const {
    const auto it = std::partition_point(plan_.segments.begin(), plan_.segments.end(), [offset](const Lzma2Segment& s) {
        return s.unpackedOffset + s.unpackedSize <= offset;
    });
    return static_cast<size_t>(it - plan_.segments.begin());
}

bool ParallelFolder::Seek(uint64_t offset) {
    if (!std::binary_search(plan_.cuts.begin(), plan_.cuts.end(), offset)) return false;
    std::unique_lock lock(mutex_);
    // The window is kept when it begins at or before the offset, which also covers a step back
    // inside the stretch being read. Slots that end by the offset go; if that empties the window,
    // the decoding jumps straight to the stretch holding the offset. Otherwise nextSegment_
    // already points past the window and must stay.
    if (!window_.empty() && plan_.segments[slots_[window_.front()].segment].unpackedOffset <= offset) {
        while (!window_.empty() && SegmentEnd(slots_[window_.front()].segment) <= offset) {
            DropLocked(window_.front());
            window_.erase(window_.begin());
        }
    } else {
        DropAllLocked();
    }
    if (window_.empty()) nextSegment_ = SegmentHolding(offset);
    position_ = offset;
    seekOffset_ = offset;
    // The position moved, so Read has to look up again which piece of the head comes next.
    headReady_ = false;
    crc_ = 0;
    crcLength_ = 0;
    crcBroken_ = false;
    return true;
}

bool ParallelFolder::HandedCrc(uint64_t length, uint32_t* crc) const {
    // crcLength_ counts whole pieces only, so bytes handed out past the last cut or stretch end
    // make the lengths differ. It also runs on across cuts until the next Seek, so the CRC of one
    // stream has to be asked for before bytes of the following one are read.
    if (crcBroken_ || crcLength_ != length) return false;
    *crc = crc_;
    return true;
}

// Needs mutex_ held, and leaves removing the index from window_ to the caller. A queued slot must
// leave queue_ before it is freed, or a worker would decode a slot that may already hold another
// stretch.
void ParallelFolder::DropLocked(size_t index) {
    Slot& slot = slots_[index];
    switch (slot.state) {
        case SlotState::kQueued: queue_.erase(std::find(queue_.begin(), queue_.end(), index)); break;
        case SlotState::kDecoding:
            // The worker still writes to the buffers, so the slot stays out of free_ until Work
            // sees the flag. The cancellation only makes that happen sooner.
            slot.dropped = true;
            slot.cancel.store(true, std::memory_order_relaxed);
            return;
        default: break;
    }
    slot.state = SlotState::kFree;
    free_.push_back(index);
}

void ParallelFolder::DropAllLocked() {
    for (const size_t index : window_) DropLocked(index);
    window_.clear();
    headReady_ = false;
}

void ParallelFolder::Stop() {
    std::unique_lock lock(mutex_);
    DropAllLocked();
    // Reading resumes at the position, perhaps in the middle of a stretch; that stretch is then
    // decoded again from its start and the bytes before the position are skipped.
    nextSegment_ = SegmentHolding(position_);
    quit_ = true;
    work_.notify_all();
    std::vector<std::thread> threads = std::move(threads_);
    threads_.clear();
    // The workers need the mutex to notice quit_ and to give back dropped slots, so joining with
    // it held would deadlock.
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
    lock.lock();
    // Cleared only after the join; workers started by a later read would otherwise leave at once.
    quit_ = false;
    // Every slot is free now; their memory goes until the next read.
    for (size_t i = 0; i < slotCount_; ++i) {
        slots_[i].packed.reset();
        slots_[i].unpacked.reset();
        std::vector<Piece>().swap(slots_[i].pieces);
        slots_[i].ready = 0;
        slots_[i].piecesReady = 0;
    }
}

// Called with the mutex held and at least one stretch left, so the subtraction cannot wrap. With 8
// workers allowed, 10 stretches and nextSegment_ at 7, it brings the count to 3. When a thread
// cannot be started but another already runs, the decoding goes on with fewer.
int32_t ParallelFolder::StartWorkers(Diagnostic* failure) {
    const size_t wanted = std::min<size_t>(workers_, plan_.segments.size() - nextSegment_);
    try {
        threads_.reserve(wanted);
        while (threads_.size() < wanted) threads_.emplace_back(&ParallelFolder::Work, this);
    } catch (const std::system_error& error) {
        if (threads_.empty()) {
            *failure = {ErrorKind::kNoMemory, std::string("cannot start the decoder: ") + error.what()};
            return kErrNoMemory;
        }
    } catch (const std::bad_alloc&) {
        if (threads_.empty()) {
            *failure = {ErrorKind::kNoMemory, "no memory to start the decoder"};
            return kErrNoMemory;
        }
    }
    return kOk;
}

// Runs without the mutex, on a slot no worker can see yet. Failures are kept as string literals in
// the slot, so they stay valid until Read reports them.
bool ParallelFolder::ReadPacked(Slot& slot) {
    const Lzma2Segment& segment = plan_.segments[slot.segment];
    uint64_t done = 0;
    while (done < segment.packedSize) {
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(kReadStep, segment.packedSize - done));
        uint32_t got = 0;
        const int32_t status =
            parent_.ReadAt(plan_.packOffset + segment.packedOffset + done, slot.packed.get() + done, want, &got);
        if (status != kOk) {
            slot.failureKind = ErrorKind::kIo;
            slot.failure = "read of the archive's stream failed";
            return false;
        }
        if (got < want) {
            slot.failureKind = ErrorKind::kDamaged;
            slot.failure = "the archive ends inside the data";
            return false;
        }
        done += got;
    }
    // Fits because largestPacked_ counts one byte more than the largest stretch's packed size.
    // Without it the decoder would wait for another chunk instead of reporting the end of the
    // stream.
    slot.packed[segment.packedSize] = 0x00;  // LZMA2's end byte
    return true;
}

int32_t ParallelFolder::TopUp(std::unique_lock<std::mutex>& lock, Diagnostic* failure) {
    // free_ can be empty while the window is not full: slots dropped during decoding are still
    // with their workers.
    while (window_.size() < slotCount_ && nextSegment_ < plan_.segments.size() && !free_.empty()) {
        // As many workers as there are stretches left, up to the count:
        // a folder entered near its end and then read from its start has
        // all of them for the rest.
        if (threads_.size() < workers_) {
            const int32_t status = StartWorkers(failure);
            if (status != kOk) return status;
        }
        // Only looked at here and popped after both buffers exist, so a failed allocation leaves
        // the slot in free_ and the stretch still to be taken.
        const size_t index = free_.back();
        Slot& slot = slots_[index];
        if (!slot.packed) slot.packed.reset(new (std::nothrow) uint8_t[largestPacked_]);
        if (!slot.unpacked) slot.unpacked.reset(new (std::nothrow) uint8_t[std::max<size_t>(largestUnpacked_, 1)]);
        if (!slot.packed || !slot.unpacked) {
            *failure = {ErrorKind::kNoMemory, "no memory for the decoder's buffers"};
            return kErrNoMemory;
        }
        free_.pop_back();
        slot.segment = nextSegment_++;
        // Nothing of the slot's last stretch may be taken for this one's,
        // whether its packed bytes can be read or not.
        slot.ready = 0;
        slot.piecesReady = 0;
        slot.failureKind = ErrorKind::kNone;
        slot.failure = nullptr;
        window_.push_back(index);
        // The slot is this thread's alone until it is queued.
        lock.unlock();
        const bool read = ReadPacked(slot);
        lock.lock();
        if (!read) {
            // Reported when the reader reaches it; nothing after it is read.
            slot.state = SlotState::kFailed;
            break;
        }
        // A slot that was dropped while decoding still has its cancel flag set; left so, the new
        // stretch would stop at once and be taken for decoded.
        slot.cancel.store(false, std::memory_order_relaxed);
        slot.state = SlotState::kQueued;
        queue_.push_back(index);
        work_.notify_one();
    }
    return kOk;
}

// Cuts at 0, 300 and 1000 KiB with stretches meeting at 600 KiB give pieces ending at 300, 600 and
// 1000. After a Seek to 300, the CRC of 300 to 600 is taken as it is, then combined with that of
// 600 to 1000 over a length of 400, and crcLength_ reaches 700 KiB. A piece is folded only once
// its last byte has been handed out.
void ParallelFolder::FoldPieces(const Slot& head) {
    const uint64_t start = plan_.segments[head.segment].unpackedOffset;
    while (piece_ < head.piecesReady && head.pieces[piece_].end <= position_) {
        const uint64_t from = piece_ == 0 ? start : head.pieces[piece_ - 1].end;
        const uint64_t length = head.pieces[piece_].end - from;
        if (from < seekOffset_) {
            crcBroken_ = true;
        } else {
            crc_ = crcLength_ == 0 ? head.pieces[piece_].crc : Crc32Combine(crc_, head.pieces[piece_].crc, length);
            crcLength_ += length;
        }
        ++piece_;
    }
}

int32_t ParallelFolder::Read(uint8_t* to, size_t count, size_t* got, Diagnostic* failure) {
    *got = 0;
    if (count == 0) return kOk;
    std::unique_lock lock(mutex_);
    while (*got < count && position_ < size_) {
        const int32_t status = TopUp(lock, failure);
        // Bytes already copied are reported as success first; a failure is returned only by a call
        // that has nothing to give.
        if (status != kOk) return *got > 0 ? kOk : status;
        if (window_.empty()) {
            if (!free_.empty()) break;
            // Every slot is still being given back by a worker.
            done_.wait(lock, [this] { return !free_.empty(); });
            continue;
        }
        const size_t index = window_.front();
        Slot& head = slots_[index];
        const Lzma2Segment& segment = plan_.segments[head.segment];
        const uint64_t at = position_ - segment.unpackedOffset;
        // The head's bytes are handed out as its worker publishes them.
        const auto ended = [&head] { return head.state == SlotState::kDone || head.state == SlotState::kFailed; };
        if (!ended() && head.ready <= at) {
            // Having some bytes, the call returns short rather than wait for more.
            if (*got > 0) break;
            readerWaits_ = true;
            done_.wait(lock, [&] { return ended() || head.ready > at; });
            readerWaits_ = false;
        }
        // The position lies inside the stretch and a finished one has all its bytes ready, so
        // getting here means it failed. Bytes published before the failure have been handed out by
        // then. The slot stays at the front of the window, so the next read fails the same way.
        if (head.ready <= at) {
            if (*got > 0) break;
            *failure = {head.failureKind, head.failure};
            return StatusFor(head.failureKind);
        }
        if (!headReady_) {
            // After a seek or a stop the position may lie in the middle of the stretch; pieces
            // that end by it are passed over, not folded.
            piece_ = static_cast<size_t>(
                std::partition_point(head.pieces.begin(),
                                     head.pieces.begin() + static_cast<ptrdiff_t>(head.piecesReady),
                                     [this](const Piece& piece) { return piece.end <= position_; }) -
                head.pieces.begin());
            headReady_ = true;
        }
        const auto n = static_cast<size_t>(std::min<uint64_t>(count - *got, head.ready - at));
        // The worker writes only past what it published.
        lock.unlock();
        std::memcpy(to + *got, head.unpacked.get() + at, n);
        lock.lock();
        *got += n;
        position_ += n;
        FoldPieces(head);
        // A stretch's last bytes are published once its worker is done.
        if (at + n == segment.unpackedSize) {
            window_.erase(window_.begin());
            head.state = SlotState::kFree;
            free_.push_back(index);
            headReady_ = false;
        }
    }
    if (*got > 0) return kOk;
    // Reached with nothing copied; a read that hands out the last bytes returns kOk, and the one
    // after it returns kEndOfData.
    if (position_ >= size_) return kEndOfData;
    *failure = {ErrorKind::kOther, "the decoder lost its place in the folder"};
    return kErrGeneric;
}

// Each worker keeps one lzma_stream for all its stretches; Decode sets it up anew each time, and
// lzma_end releases its memory when the worker leaves.
void ParallelFolder::Work() noexcept {
    lzma_stream stream = LZMA_STREAM_INIT;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (quit_) break;
        const size_t index = queue_.front();
        queue_.erase(queue_.begin());
        Slot& slot = slots_[index];
        slot.state = SlotState::kDecoding;
        started_.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        const DecodeEnd end = Decode(&stream, slot);
        lock.lock();
        // Must come before the outcome is looked at: a cancelled decoding also returns kNone, and
        // would otherwise be marked done with bytes it never made. The cancel flag is set only
        // together with dropped, under the mutex.
        if (slot.dropped) {
            slot.dropped = false;
            slot.state = SlotState::kFree;
            free_.push_back(index);
        } else if (end.kind == ErrorKind::kNone) {
            slot.state = SlotState::kDone;
            slot.ready = static_cast<size_t>(plan_.segments[slot.segment].unpackedSize);
            slot.piecesReady = end.pieces;
        } else {
            slot.state = SlotState::kFailed;
            slot.failureKind = end.kind;
            slot.failure = end.why;
        }
        done_.notify_all();
    }
    lock.unlock();
    lzma_end(&stream);
}

// Runs without the mutex except to publish progress. It succeeds only if the stream ends exactly
// at the stretch's unpacked size with all its input used.
ParallelFolder::DecodeEnd ParallelFolder::Decode(void* opaque, Slot& slot) noexcept {
    auto* stream = static_cast<lzma_stream*>(opaque);
    const Lzma2Segment& segment = plan_.segments[slot.segment];
    const auto size = static_cast<size_t>(segment.unpackedSize);
    const DecodeEnd damaged{ErrorKind::kDamaged, "the LZMA2 data is damaged"};
    const DecodeEnd noMemory{ErrorKind::kNoMemory, "no memory for the LZMA2 decoder"};

    // The pieces between the cuts inside the stretch, one CRC each.
    const uint64_t first = segment.unpackedOffset;
    const uint64_t last = first + segment.unpackedSize;
    // Counts only cuts strictly between the stretch's ends. A stretch from 600 to 1600 with cuts
    // at 600, 900 and 1600 has one inside, hence two pieces, ending at 900 and 1600. The vector is
    // sized before anything is published, so it never moves under the reader.
    auto cut = std::upper_bound(plan_.cuts.begin(), plan_.cuts.end(), first);
    const auto inside = std::lower_bound(cut, plan_.cuts.end(), last) - cut;
    try {
        slot.pieces.resize(static_cast<size_t>(inside) + 1);
    } catch (const std::bad_alloc&) {
        return {ErrorKind::kNoMemory, "no memory for the stretch's checksums"};
    }
    size_t pieces = 0;
    uint32_t pieceCrc = 0;

    lzma_options_lzma options{};
    options.dict_size = DecoderDictionary(plan_.dictionarySize, size);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret status = lzma_raw_decoder(stream, filters);
    if (status == LZMA_MEM_ERROR) return noMemory;
    if (status != LZMA_OK) return damaged;

    stream->next_in = slot.packed.get();
    // All the input is there from the start. If the data stops making sense of it and no progress
    // is possible, lzma_code returns LZMA_BUF_ERROR on a repeated call, which ends the loop below
    // as damaged.
    stream->avail_in = static_cast<size_t>(segment.packedSize) + 1;
    size_t done = 0;
    uint8_t spare = 0;
    for (;;) {
        if (slot.cancel.load(std::memory_order_relaxed)) return {};
        // Past the stretch's size the decoder is given one spare byte: it
        // must end there without writing into it.
        const bool full = done == size;
        stream->next_out = full ? &spare : slot.unpacked.get() + done;
        stream->avail_out = full ? 1 : std::min(kDecodeStep, size - done);
        const size_t room = stream->avail_out;
        status = lzma_code(stream, LZMA_RUN);
        const size_t made = room - stream->avail_out;
        if (full && made != 0) return damaged;
        if (status == LZMA_MEM_ERROR) return noMemory;
        if (status != LZMA_OK && status != LZMA_STREAM_END) return damaged;

        // The CRCs of the new bytes, piece by piece.
        for (uint64_t at = first + done, upTo = at + (full ? 0 : made); at < upTo;) {
            const uint64_t boundary = cut != plan_.cuts.end() && *cut < last ? *cut : last;
            const uint64_t end = std::min(boundary, upTo);
            pieceCrc = lzma_crc32(slot.unpacked.get() + (at - first), static_cast<size_t>(end - at), pieceCrc);
            at = end;
            if (at == boundary) {
                slot.pieces[pieces++] = {boundary, pieceCrc};
                pieceCrc = 0;
                while (cut != plan_.cuts.end() && *cut <= boundary) ++cut;
            }
        }
        done += full ? 0 : made;

        if (status == LZMA_STREAM_END) {
            if (done != size || stream->avail_in != 0) return damaged;
            return {ErrorKind::kNone, nullptr, pieces};
        }
        // The bytes so far go to a reader that waits; the last ones only
        // once the stretch is seen to end where it should.
        if (done < size) {
            // ready and piecesReady change together under the mutex, so the reader finds the CRC
            // of every piece that ends within the bytes it may copy. It is woken only when it
            // waits for the window's first slot, which spares a wake-up at each step.
            std::lock_guard lock(mutex_);
            slot.ready = done;
            slot.piecesReady = pieces;
            if (readerWaits_) done_.notify_all();
        }
    }
}

}  // namespace refhost
