#include "refhost/sevenzip/parallel_folder.h"

#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file_system.h"
#include "platform/memory.h"
#include "refhost/sevenzip/crc32_combine.h"

namespace refhost {

namespace {

constexpr unsigned kMaxWorkers = 8;
// A worker decodes this much at a time, then hands it to the reader and
// looks for a cancellation: the first bytes of a stretch go out early.
constexpr size_t kDecodeStep = size_t{64} << 10;
// Packed bytes are read from the parent this much at a time.
constexpr uint32_t kReadStep = uint32_t{16} << 20;
// The reader gives back the bytes it has handed out this much at a time.
constexpr size_t kReleaseStep = size_t{1} << 20;
// What the reader's stretch may count beyond the budget, and the others
// leave free for it: what it has handed out and not yet given back, and
// a step.
constexpr uint64_t kHeadMargin = 2 * kReleaseStep + kDecodeStep;
// Folders whose stretches are all smaller than this keep their buffers.
constexpr size_t kRetainBelow = size_t{2} << 20;
// A decoder's memory beside its dictionary (its probabilities and state).
constexpr uint64_t kDecoderState = uint64_t{64} << 10;

std::atomic<uint64_t> folderMemory{kDefaultFolderMemory};

struct SpillSetting {
    std::mutex mutex;
    std::string folder = platform::ScratchFolder();
};

SpillSetting& Spill() {
    static SpillSetting setting;
    return setting;
}

// liblzma's blocks, the large ones mapped straight from the system: a
// stretch's dictionary is gone from the process once the stretch is
// decoded, where the heap could keep it.
constexpr size_t kMapFrom = size_t{256} << 10;
constexpr size_t kBlockHeader = 64;  // the block's size, keeping the alignment

void* LzmaAlloc(void*, size_t count, size_t size) {
    if (size != 0 && count > (SIZE_MAX - kBlockHeader) / size) return nullptr;
    const size_t bytes = count * size + kBlockHeader;
    void* block = nullptr;
    if (bytes >= kMapFrom) {
        block = platform::MapPages(bytes);
        if (block == nullptr) return nullptr;
    } else {
        block = std::malloc(bytes);
        if (block == nullptr) return nullptr;
    }
    *static_cast<size_t*>(block) = bytes;
    return static_cast<uint8_t*>(block) + kBlockHeader;
}

void LzmaFree(void*, void* pointer) {
    if (pointer == nullptr) return;
    uint8_t* block = static_cast<uint8_t*>(pointer) - kBlockHeader;
    const size_t bytes = *reinterpret_cast<size_t*>(block);
    if (bytes >= kMapFrom) {
        platform::UnmapPages(block, bytes);
    } else {
        std::free(block);
    }
}

const lzma_allocator kMappingAllocator{LzmaAlloc, LzmaFree, nullptr};

}  // namespace

void SetFolderMemory(uint64_t bytes) { folderMemory.store(bytes, std::memory_order_relaxed); }

uint64_t FolderMemory() { return folderMemory.load(std::memory_order_relaxed); }

void SetFolderSpill(std::string folder) {
    SpillSetting& setting = Spill();
    std::lock_guard lock(setting.mutex);
    setting.folder = std::move(folder);
}

std::string FolderSpill() {
    SpillSetting& setting = Spill();
    std::lock_guard lock(setting.mutex);
    return setting.folder;
}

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

size_t FolderSlots(const std::vector<Lzma2Segment>& segments, unsigned workers) {
    if (segments.size() < 2 || workers < 2) return 0;
    return static_cast<size_t>(std::min<uint64_t>(uint64_t{2} * workers, segments.size()));
}

ParallelFolder::ParallelFolder(ParentIO& parent, FolderPlan plan, unsigned workers, size_t slots, uint64_t budget)
    : parent_(parent),
      plan_(std::move(plan)),
      size_(plan_.segments.empty() ? 0 : SegmentEnd(plan_.segments.size() - 1)),
      workers_(static_cast<unsigned>(std::min<size_t>(workers, slots))),
      slotCount_(slots),
      budget_(budget),
      spillFolder_(FolderSpill()),
      slots_(new Slot[slots]) {
    for (const Lzma2Segment& segment : plan_.segments) {
        largestPacked_ = std::max(largestPacked_, static_cast<size_t>(segment.packedSize) + 1);
        largestUnpacked_ = std::max(largestUnpacked_, static_cast<size_t>(segment.unpackedSize));
    }
    slotsUsed_ = slotCount_;
    retain_ = largestUnpacked_ < kRetainBelow;
    if (retain_) {
        const uint64_t perSlot = uint64_t{largestPacked_} + largestUnpacked_;
        const uint64_t dictionary = DecoderDictionary(plan_.dictionarySize, largestUnpacked_) + kDecoderState;
        const auto cost = [&](size_t slotCount) {
            return slotCount * perSlot + std::min<uint64_t>(workers_, slotCount) * dictionary;
        };
        while (slotsUsed_ > 1 && cost(slotsUsed_) > budget_) --slotsUsed_;
        workers_ = static_cast<unsigned>(std::min<size_t>(workers_, slotsUsed_));
        retained_ = cost(slotsUsed_);
    }
    free_.reserve(slotCount_);
    queue_.reserve(slotCount_);
    window_.reserve(slotCount_);
    // Only the slots in use ever take buffers.
    for (size_t i = slotsUsed_; i > 0; --i) free_.push_back(i - 1);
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
    // The stretch being read is kept when the offset lies in it or after
    // it, but not before the bytes it has given back: those pages read as
    // zeros now, and the stretch is decoded again.
    const auto keepsHead = [&] {
        if (window_.empty()) return false;
        const Slot& head = slots_[window_.front()];
        const uint64_t start = plan_.segments[head.segment].unpackedOffset;
        return start <= offset && offset - start >= head.released;
    };
    if (keepsHead()) {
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

uint64_t ParallelFolder::peakHeld() const {
    std::lock_guard lock(mutex_);
    return peakHeld_;
}

unsigned ParallelFolder::peakDecoding() const {
    std::lock_guard lock(mutex_);
    return peakDecoding_;
}

void ParallelFolder::HoldLocked(uint64_t bytes) {
    held_ += bytes;
    peakHeld_ = std::max(peakHeld_, held_);
}

void ParallelFolder::GiveBackLocked(uint64_t bytes) {
    held_ -= bytes;
    if (bytes > 0) room_.notify_all();
}

bool ParallelFolder::FitsLocked(uint64_t bytes, uint64_t margin) const {
    return held_ <= budget_ && margin <= budget_ - held_ && bytes <= budget_ - held_ - margin;
}

bool ParallelFolder::MayTakeLocked(size_t index, uint64_t bytes) const {
    // The reader's stretch takes room whenever it fits, and whatever is
    // held while it counts little of its own: then the reader waits for
    // it, and nothing else can give room back. With more, the reader has
    // bytes of it to hand out and give back.
    if (HeadLocked(index)) return FitsLocked(bytes, 0) || slots_[index].heldBytes + bytes <= kHeadMargin;
    // The others leave that much for it, and room for the stretches that
    // idle workers could begin.
    if (!FitsLocked(bytes, kHeadMargin + StartReserveLocked())) return false;
    for (const size_t before : window_) {
        if (before == index) break;
        if (slots_[before].waitsForRoom) return false;
    }
    return true;
}

uint64_t ParallelFolder::StartReserveLocked() const {
    // Without a scratch file, bytes decoded ahead are the only way forward
    // for a worker, and nothing is kept from them.
    if (retain_ || spillFolder_.empty() || spillFailed_) return 0;
    // Only the threads that run can begin stretches.
    const size_t threads = std::min<size_t>(workers_, threads_.size());
    const size_t busy = queue_.size() + decoding_;
    if (busy >= threads) return 0;
    const size_t idle = std::min({threads - busy, plan_.segments.size() - nextSegment_, free_.size()});
    return idle *
           (uint64_t{largestPacked_} + DecoderDictionary(plan_.dictionarySize, largestUnpacked_) + kDecoderState);
}

bool ParallelFolder::AnyWaitsLocked() const {
    return std::any_of(window_.begin(), window_.end(), [this](size_t index) { return slots_[index].waitsForRoom; });
}

void ParallelFolder::FreeLocked(size_t index) {
    Slot& slot = slots_[index];
    if (!retain_) {
        slot.packed.Release(0, SIZE_MAX);
        slot.unpacked.Release(0, SIZE_MAX);
    }
    GiveBackLocked(slot.heldFixed + slot.heldBytes);
    // What a stretch left in its scratch file without being read (one
    // dropped ahead of the reader) goes too.
    const auto size = static_cast<size_t>(plan_.segments[slot.segment].unpackedSize);
    const size_t spilled = Span{slot.spillFrom, slot.spillTo}.Within(slot.released, size);
    if (spilled > 0) {
        const size_t from = std::max(slot.released, slot.spillFrom);
        platform::DiscardFileBytes(slot.spillFile.get(), from - slot.spillFrom, spilled);
    }
    slot.heldFixed = 0;
    slot.heldBytes = 0;
    slot.released = 0;
    slot.spillFrom = SIZE_MAX;
    slot.spillTo = SIZE_MAX;
    slot.state = SlotState::kFree;
    free_.push_back(index);
}

void ParallelFolder::DropLocked(size_t index) {
    Slot& slot = slots_[index];
    switch (slot.state) {
        case SlotState::kQueued: queue_.erase(std::find(queue_.begin(), queue_.end(), index)); break;
        case SlotState::kDecoding:
            slot.dropped = true;
            slot.cancel.store(true, std::memory_order_relaxed);
            // It may wait for room.
            room_.notify_all();
            return;
        default: break;
    }
    FreeLocked(index);
}

void ParallelFolder::DropAllLocked() {
    for (const size_t index : window_) DropLocked(index);
    window_.clear();
    headReady_ = false;
}

void ParallelFolder::Stop() {
    std::unique_lock lock(mutex_);
    DropAllLocked();
    nextSegment_ = SegmentHolding(position_);
    quit_ = true;
    work_.notify_all();
    std::vector<std::thread> threads = std::move(threads_);
    threads_.clear();
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
    lock.lock();
    quit_ = false;
    // A scratch file that failed may work for the next read.
    spillFailed_ = false;
    // Every slot is free now; their memory goes until the next read.
    if (retainedHeld_) GiveBackLocked(retained_);
    retainedHeld_ = false;
    for (size_t i = 0; i < slotCount_; ++i) {
        slots_[i].packed.Free();
        slots_[i].unpacked.Free();
        std::vector<Piece>().swap(slots_[i].pieces);
        slots_[i].ready = 0;
        slots_[i].piecesReady = 0;
        slots_[i].spillFile.reset();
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
    slot.packed.get()[segment.packedSize] = 0x00;  // LZMA2's end byte
    return true;
}

int32_t ParallelFolder::TopUp(std::unique_lock<std::mutex>& lock, Diagnostic* failure) {
    while (window_.size() < slotsUsed_ && nextSegment_ < plan_.segments.size() && !free_.empty()) {
        // As many workers as there are stretches left, up to the count:
        // a folder entered near its end and then read from its start has
        // all of them for the rest.
        if (threads_.size() < workers_) {
            const int32_t status = StartWorkers(failure);
            if (status != kOk) return status;
        }
        // A stretch is begun when its packed bytes, its decoder's
        // dictionary and its unpacked bytes fit beside what is held, so
        // that its worker seldom waits holding a dictionary; nor while the
        // workers of those before it wait for room. The reader's own
        // stretch is taken whatever it needs.
        const Lzma2Segment& next = plan_.segments[nextSegment_];
        const uint64_t fixed =
            next.packedSize + 1 + DecoderDictionary(plan_.dictionarySize, next.unpackedSize) + kDecoderState;
        // With a scratch file for the bytes that find no room, only the
        // rest need fit.
        const bool spills = !spillFolder_.empty() && !spillFailed_;
        const uint64_t wanted = fixed + (spills ? 0 : next.unpackedSize);
        if (!retain_ && !window_.empty() && (!FitsLocked(wanted, kHeadMargin) || AnyWaitsLocked())) break;
        const size_t index = free_.back();
        Slot& slot = slots_[index];
        // Mapped, not yet resident: pages are taken as the bytes come.
        if (!slot.packed.Reserve(largestPacked_) || !slot.unpacked.Reserve(largestUnpacked_)) {
            *failure = {ErrorKind::kNoMemory, "no memory for the decoder's buffers"};
            return kErrNoMemory;
        }
        free_.pop_back();
        if (retain_) {
            if (!retainedHeld_) HoldLocked(retained_);
            retainedHeld_ = true;
        } else {
            slot.heldFixed = fixed;
            HoldLocked(fixed);
        }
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
            if (*got > 0) break;
            readerWaits_ = true;
            done_.wait(lock, [&] { return ended() || head.ready > at; });
            readerWaits_ = false;
        }
        if (head.ready <= at) {
            if (*got > 0) break;
            *failure = {head.failureKind, head.failure};
            return StatusFor(head.failureKind);
        }
        if (!headReady_) {
            piece_ = static_cast<size_t>(
                std::partition_point(head.pieces.begin(),
                                     head.pieces.begin() + static_cast<ptrdiff_t>(head.piecesReady),
                                     [this](const Piece& piece) { return piece.end <= position_; }) -
                head.pieces.begin());
            headReady_ = true;
        }
        const auto n = static_cast<size_t>(std::min<uint64_t>(count - *got, head.ready - at));
        // The worker writes only past what it published; the bytes before
        // are the reader's, and go back once handed out.
        const size_t handed = static_cast<size_t>(at) + n;
        const size_t release = retain_ ? 0 : handed / kReleaseStep * kReleaseStep;
        const size_t released = head.released;
        const Span spill{head.spillFrom, head.spillTo};
        lock.unlock();
        const bool copied = CopyOut(head, spill, static_cast<size_t>(at), n, to + *got);
        const uint64_t inMemory = copied && release > released ? GiveBackHanded(head, spill, released, release) : 0;
        lock.lock();
        if (!copied) {
            if (*got > 0) break;
            *failure = {ErrorKind::kIo, "cannot read back the bytes decoded ahead from the scratch file"};
            return StatusFor(ErrorKind::kIo);
        }
        if (release > head.released) {
            const uint64_t back = std::min(inMemory, head.heldBytes);
            head.heldBytes -= back;
            head.released = release;
            GiveBackLocked(back);
        }
        *got += n;
        position_ += n;
        FoldPieces(head);
        // A stretch's last bytes are published once its worker is done.
        if (at + n == segment.unpackedSize) {
            window_.erase(window_.begin());
            FreeLocked(index);
            headReady_ = false;
            // The next stretch is the reader's now: its worker waits for
            // room no longer.
            room_.notify_all();
        }
    }
    if (*got > 0) return kOk;
    if (position_ >= size_) return kEndOfData;
    *failure = {ErrorKind::kOther, "the decoder lost its place in the folder"};
    return kErrGeneric;
}

bool ParallelFolder::SpillsLocked(size_t index) {
    if (retain_ || spillFolder_.empty() || spillFailed_ || HeadLocked(index)) return false;
    Slot& slot = slots_[index];
    if (!slot.spillFile) {
        try {
            slot.spillFile.reset(platform::CreateScratchFile(spillFolder_));
        } catch (const std::bad_alloc&) {
        }
        if (!slot.spillFile) {
            spillFailed_ = true;
            return false;
        }
    }
    return true;
}

bool ParallelFolder::TakeRoomLocked(std::unique_lock<std::mutex>& lock, size_t index, uint64_t bytes) {
    Slot& slot = slots_[index];
    const auto mayGoOn = [&] {
        return retain_ || slot.cancel.load(std::memory_order_relaxed) || MayTakeLocked(index, bytes);
    };
    if (!mayGoOn()) {
        slot.waitsForRoom = true;
        room_.wait(lock, mayGoOn);
        slot.waitsForRoom = false;
        // Those after it may take what is left.
        room_.notify_all();
    }
    if (slot.cancel.load(std::memory_order_relaxed)) return false;
    if (!retain_) {
        HoldLocked(bytes);
        slot.heldBytes += bytes;
    }
    return true;
}

bool ParallelFolder::CopyOut(const Slot& head, Span spill, size_t at, size_t count, uint8_t* to) const {
    const size_t end = at + count;
    while (at < end) {
        if (spill.Holds(at)) {
            const size_t upTo = std::min(end, spill.to);
            const int64_t got = platform::ReadAt(head.spillFile.get(), to, upTo - at, at - spill.from);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            to += got;
            at += static_cast<size_t>(got);
        } else {
            const size_t upTo = at < spill.from ? std::min(end, spill.from) : end;
            std::memcpy(to, head.unpacked.get() + at, upTo - at);
            to += upTo - at;
            at = upTo;
        }
    }
    return true;
}

uint64_t ParallelFolder::GiveBackHanded(Slot& head, Span spill, size_t from, size_t to) {
    head.unpacked.Release(from, to);
    const size_t spilled = spill.Within(from, to);
    if (spilled > 0) {
        const size_t start = std::max(from, spill.from);
        platform::DiscardFileBytes(head.spillFile.get(), start - spill.from, spilled);
    }
    return (to - from) - spilled;
}

void ParallelFolder::Work() noexcept {
    lzma_stream stream = LZMA_STREAM_INIT;
    // Where a step's bytes are decoded when they go to the scratch file;
    // without it this worker waits for room instead.
    std::unique_ptr<uint8_t[]> spillStep(new (std::nothrow) uint8_t[kDecodeStep]);
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (quit_) break;
        const size_t index = queue_.front();
        queue_.erase(queue_.begin());
        Slot& slot = slots_[index];
        slot.state = SlotState::kDecoding;
        started_.fetch_add(1, std::memory_order_relaxed);
        ++decoding_;
        peakDecoding_ = std::max(peakDecoding_, decoding_);
        lock.unlock();
        const DecodeEnd end = Decode(&stream, index, spillStep.get());
        // The dictionary and the packed bytes go as the decoding ends.
        if (!retain_) {
            lzma_end(&stream);
            stream = LZMA_STREAM_INIT;
            slot.packed.Release(0, SIZE_MAX);
        }
        lock.lock();
        --decoding_;
        GiveBackLocked(slot.heldFixed);
        slot.heldFixed = 0;
        // Room taken for a step that wrote less.
        const uint64_t inMemory = end.written - Span{slot.spillFrom, slot.spillTo}.Within(0, end.written);
        if (!slot.dropped && end.kind == ErrorKind::kNone && slot.heldBytes > inMemory) {
            GiveBackLocked(slot.heldBytes - inMemory);
            slot.heldBytes = inMemory;
        }
        if (slot.dropped) {
            slot.dropped = false;
            FreeLocked(index);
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

bool ParallelFolder::WriteSpill(Slot& slot, size_t at, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const int64_t put = platform::WriteAt(slot.spillFile.get(), bytes, count, at - slot.spillFrom);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        spilledBytes_.fetch_add(static_cast<uint64_t>(put), std::memory_order_relaxed);
        bytes += put;
        at += static_cast<size_t>(put);
        count -= static_cast<size_t>(put);
    }
    return true;
}

ParallelFolder::DecodeEnd ParallelFolder::Decode(void* opaque, size_t index, uint8_t* spillStep) noexcept {
    auto* stream = static_cast<lzma_stream*>(opaque);
    Slot& slot = slots_[index];
    const Lzma2Segment& segment = plan_.segments[slot.segment];
    const auto size = static_cast<size_t>(segment.unpackedSize);
    const DecodeEnd damaged{ErrorKind::kDamaged, "the LZMA2 data is damaged"};
    const DecodeEnd noMemory{ErrorKind::kNoMemory, "no memory for the LZMA2 decoder"};

    // The pieces between the cuts inside the stretch, one CRC each.
    const uint64_t first = segment.unpackedOffset;
    const uint64_t last = first + segment.unpackedSize;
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
    stream->allocator = &kMappingAllocator;
    lzma_ret status = lzma_raw_decoder(stream, filters);
    if (status == LZMA_MEM_ERROR) return noMemory;
    if (status != LZMA_OK) return damaged;

    stream->next_in = slot.packed.get();
    stream->avail_in = static_cast<size_t>(segment.packedSize) + 1;
    size_t done = 0;
    size_t packedReleased = 0;  // packed bytes the decoder has read, given back
    uint8_t spare = 0;
    for (;;) {
        if (slot.cancel.load(std::memory_order_relaxed)) return {ErrorKind::kNone, nullptr, 0, done};
        // Past the stretch's size the decoder is given one spare byte: it
        // must end there without writing into it.
        const bool full = done == size;
        const size_t room = full ? 1 : std::min(kDecodeStep, size - done);
        // This step's bytes go to the scratch file, not to memory.
        bool spilling = false;
        if (!full) {
            // The bytes so far go to a reader that waits; the last ones
            // only once the stretch is seen to end where it should. Then
            // room for the step: the reader's own stretch takes it
            // whatever is held, any other waits for the reader to give
            // some back.
            // The packed bytes the decoder has read go back too.
            const size_t read = static_cast<size_t>(stream->next_in - slot.packed.get());
            const size_t release = retain_ ? 0 : read / kReleaseStep * kReleaseStep;
            if (release > packedReleased) slot.packed.Release(packedReleased, release);
            std::unique_lock lock(mutex_);
            if (release > packedReleased) {
                GiveBackLocked(release - packedReleased);
                slot.heldFixed -= release - packedReleased;
                packedReleased = release;
            }
            if (done > 0) {
                slot.ready = done;
                slot.piecesReady = pieces;
                if (readerWaits_) done_.notify_all();
            }
            // Once a stretch finds no room it goes on in the scratch
            // file, unless that fails.
            spilling = slot.spillFrom <= done && slot.spillTo == SIZE_MAX;
            if (!spilling && spillStep != nullptr && !retain_ && !MayTakeLocked(index, room) && SpillsLocked(index)) {
                slot.spillFrom = done;
                spilling = true;
                spilled_.fetch_add(1, std::memory_order_relaxed);
            }
            if (!spilling && !TakeRoomLocked(lock, index, room)) return {ErrorKind::kNone, nullptr, 0, done};
        }
        uint8_t* const out = full ? &spare : spilling ? spillStep : slot.unpacked.get() + done;
        stream->next_out = out;
        stream->avail_out = room;
        status = lzma_code(stream, LZMA_RUN);
        const size_t made = room - stream->avail_out;
        if (full && made != 0) return damaged;
        if (status == LZMA_MEM_ERROR) return noMemory;
        if (status != LZMA_OK && status != LZMA_STREAM_END) return damaged;

        // The CRCs of the new bytes, piece by piece.
        for (uint64_t at = first + done, upTo = at + (full ? 0 : made); at < upTo;) {
            const uint64_t boundary = cut != plan_.cuts.end() && *cut < last ? *cut : last;
            const uint64_t end = std::min(boundary, upTo);
            pieceCrc = lzma_crc32(out + (at - first - done), static_cast<size_t>(end - at), pieceCrc);
            at = end;
            if (at == boundary) {
                slot.pieces[pieces++] = {boundary, pieceCrc};
                pieceCrc = 0;
                while (cut != plan_.cuts.end() && *cut <= boundary) ++cut;
            }
        }
        if (spilling && made > 0 && !WriteSpill(slot, done, out, made)) {
            // No more room on disk, or no disk: the rest of the stretch,
            // this step's bytes too, is held in memory.
            std::unique_lock lock(mutex_);
            spillFailed_ = true;
            slot.spillTo = done;
            if (!TakeRoomLocked(lock, index, room)) return {ErrorKind::kNone, nullptr, 0, done};
            lock.unlock();
            std::memcpy(slot.unpacked.get() + done, out, made);
        }
        done += full ? 0 : made;

        if (status == LZMA_STREAM_END) {
            if (done != size || stream->avail_in != 0) return {damaged.kind, damaged.why, 0, done};
            return {ErrorKind::kNone, nullptr, pieces, done};
        }
    }
}

}  // namespace refhost
