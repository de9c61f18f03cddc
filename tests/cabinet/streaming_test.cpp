// Extraction streams over libmspack: the bytes reach IORead as they are
// decoded, whole and in order whatever the entry's size and the reads',
// a stream closed part way stops its decoding and leaves the archive sound
// for what follows, a later extraction open supersedes an earlier one, and
// extracting every entry in order reads each data block once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "cabinet_tools.h"
#include "failing_new.h"
#include "refhost/cabinet/cabinet_backend.h"
#include "tools.h"

namespace cabtest {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

class Streaming : public ::testing::Test {
protected:
    void SetUp() override {
        CabFolder lzx;
        lzx.method = Method::kLzx;
        lzx.window = 21;
        lzx.files = {{"big.bin", rt::NoiseBytes(8 * kMiB, 1)},
                     {"small.txt", rt::TextBytes(5000, 2)},
                     {"middle.bin", rt::NoiseBytes(70000, 3)}};
        CabFolder zip;
        zip.method = Method::kMszip;
        zip.files = {{"other.txt", rt::TextBytes(1000, 4)}};
        folders_ = {lzx, zip};
        rt::WriteFile(dir_ / "s.cab", WriteCabinets(folders_).at(0));
        file_ = Open(dir_ / "s.cab");
    }

    static refhost::StreamPtr Open(const fs::path& path) {
        std::string error;
        refhost::StreamPtr file = refhost::OpenFileStream(path.string(), &error);
        EXPECT_TRUE(file) << error;
        return file;
    }

    const std::string& Data(size_t folder, size_t file) const { return folders_[folder].files[file].data; }

    void ExpectWhole(const HostCabinet& cabinet, uint16_t index, const std::string& data) const {
        refhost::StreamPtr entry;
        ASSERT_EQ(cabinet.Open(index, HOSTIO_ENTRY_MODE_EXTRACT, &entry), 0);
        int32_t status = 0;
        EXPECT_TRUE(HostCabinet::ReadAll(entry.get(), &status) == data) << "entry " << index;
        EXPECT_EQ(status, HOSTIO_END_OF_DATA);
    }

    rt::ScratchDir dir_;
    std::vector<CabFolder> folders_;
    refhost::StreamPtr file_;
};

TEST_F(Streaming, BytesArriveAsDecodedAndAClosedStreamStopsDecoding) {
    const HostCabinet cabinet(file_.get());
    ASSERT_EQ(cabinet.status(), 0);
    // What libmspack holds for the catalogue alone, before any decoding.
    const uint64_t idleBytes = refhost::CabinetLibraryBytes();
    // Closed before any read, after one, and half way through.
    for (const int reads : {0, 1, 128}) {
        SCOPED_TRACE(std::to_string(reads) + " reads");
        refhost::StreamPtr entry;
        ASSERT_EQ(cabinet.Open(0, HOSTIO_ENTRY_MODE_EXTRACT, &entry), 0);
        const uint64_t before = refhost::CabinetDecodedBytes(cabinet.archive());
        std::string got;
        std::string chunk(32768, '\0');
        for (int i = 0; i < reads; ++i) {
            uint32_t n = 0;
            ASSERT_EQ(entry->IORead(entry.get(), chunk.data(), 32768, &n), 0);
            got.append(chunk.data(), n);
        }
        EXPECT_TRUE(got == Data(0, 0).substr(0, got.size()));
        // The decoder runs ahead of the reader by a small ring, not by the
        // whole entry.
        const uint64_t ahead = refhost::CabinetDecodedBytes(cabinet.archive()) - before;
        EXPECT_LT(ahead, got.size() + kMiB);
        entry.reset();
        // The close has stopped the decoding and freed its window.
        EXPECT_TRUE(refhost::CabinetDecoderIdle(cabinet.archive())) << "decoding went on after the close";
        EXPECT_LE(refhost::CabinetLibraryBytes(), idleBytes) << "libmspack kept the decoding's memory";

        // What follows in the same folder, and the entry itself, read whole.
        ExpectWhole(cabinet, 2, Data(0, 2));
        ExpectWhole(cabinet, 0, Data(0, 0));
        ExpectWhole(cabinet, 3, Data(1, 0));
    }
}

// Ends the program, naming the case under way, when a scope outlives its
// time: a decoding that hangs fails with its case rather than at the
// suite's timeout.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, limit, [this] { return over_; })) {
                  std::fprintf(stderr, "hangs: %s\n", case_.c_str());
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            over_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    void Case(std::string what) {
        std::lock_guard lock(mutex_);
        case_ = std::move(what);
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool over_ = false;
    std::string case_;
    std::thread thread_;
};

// Reads `entry` to its end, each read into a buffer of its own that is
// freed as soon as its bytes are kept: a decoder still writing into a
// reader's buffer after the read returned is a use after free under
// AddressSanitizer. A lagging reader pauses after its first read and then
// after each ring's worth, long enough for the decoder to fill its ring
// and wait for room.
std::string ReadEach(HostIO* entry, uint32_t size, bool lag, int32_t* status) {
    constexpr size_t kPauseEvery = 300 * 1024;  // more than the decoder's ring
    std::string bytes;
    size_t nextPause = 1;
    for (;;) {
        auto buffer = std::make_unique<char[]>(size);
        uint32_t got = 0;
        *status = entry->IORead(entry, buffer.get(), size, &got);
        if (got > size) {
            ADD_FAILURE() << "a read of " << size << " bytes got " << got;
            return bytes;
        }
        bytes.append(buffer.get(), got);
        if (*status != 0) return bytes;
        if (got == 0) {
            ADD_FAILURE() << "a read got nothing before the end";
            return bytes;
        }
        if (lag && bytes.size() >= nextPause) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            nextPause = bytes.size() + kPauseEvery;
        }
    }
}

// Entries of every size around the decoder's edges (a frame, the ring an
// entry must fit to be decoded on the reader's thread), in each kind of
// folder, read with sizes from a byte to several frames, by a reader that
// keeps pace with the decoding and by one that lags behind it.
TEST(StreamingHandoff, EveryEntrySizeReadsWholeAtEveryReadSize) {
    constexpr size_t kFrame = 32 * 1024;
    constexpr size_t kRing = 256 * 1024;
    const std::vector<size_t> sizes = {1,         kFrame - 1, kFrame,    kFrame + 1,
                                       kRing - 1, kRing,      kRing + 1, 3 * kRing + 12345};
    std::vector<CabFolder> folders(3);
    folders[0].method = Method::kMszip;
    folders[1].method = Method::kLzx;
    folders[1].window = 18;
    folders[2].method = Method::kNone;
    for (size_t f = 0; f < folders.size(); ++f) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            const auto seed = static_cast<uint32_t>(f * 100 + i);
            // Text decodes fast, noise slowly or not at all: both paces of
            // decoder against reader.
            std::string data = i % 2 == 0 ? rt::TextBytes(sizes[i], seed) : rt::NoiseBytes(sizes[i], seed);
            folders[f].files.push_back({"e" + std::to_string(seed), std::move(data)});
        }
    }
    rt::ScratchDir dir;
    rt::WriteFile(dir / "sizes.cab", WriteCabinets(folders).at(0));
    std::string error;
    refhost::StreamPtr file = refhost::OpenFileStream((dir / "sizes.cab").string(), &error);
    ASSERT_TRUE(file) << error;
    const HostCabinet cabinet(file.get());
    ASSERT_EQ(cabinet.status(), 0);

    Watchdog watchdog(std::chrono::seconds(240));
    uint16_t index = 0;
    for (const CabFolder& folder : folders) {
        for (const CabFile& entry : folder.files) {
            for (const uint32_t size : {1u, 7u, 4096u, 32767u, 32768u, 65536u, 300000u}) {
                for (const bool lag : {false, true}) {
                    // A byte at a time through the largest entries adds
                    // nothing the smaller ones do not show.
                    if (size == 1 && entry.data.size() > kRing + 1) continue;
                    const std::string what = "entry " + std::to_string(index) + " of " +
                                             std::to_string(entry.data.size()) + " bytes, reads of " +
                                             std::to_string(size) + (lag ? ", lagging" : "");
                    SCOPED_TRACE(what);
                    watchdog.Case(what);
                    refhost::StreamPtr stream;
                    ASSERT_EQ(cabinet.Open(index, HOSTIO_ENTRY_MODE_EXTRACT, &stream), 0);
                    int32_t status = 0;
                    const std::string got = ReadEach(stream.get(), size, lag, &status);
                    EXPECT_EQ(status, HOSTIO_END_OF_DATA);
                    ASSERT_EQ(got.size(), entry.data.size());
                    ASSERT_TRUE(got == entry.data) << "the bytes differ";
                }
            }
            ++index;
        }
    }
}

// A stream closed part way, after reads of each size, with the decoder
// keeping pace or stopped on a full ring: the decoding stops, libmspack's
// memory is freed, and the entry then reads whole.
TEST_F(Streaming, ClosedAfterReadsOfAnySizeStopsTheDecoding) {
    const HostCabinet cabinet(file_.get());
    ASSERT_EQ(cabinet.status(), 0);
    const uint64_t idleBytes = refhost::CabinetLibraryBytes();
    Watchdog watchdog(std::chrono::seconds(120));
    for (const uint32_t size : {1u, 4096u, 32768u, 65536u}) {
        for (const int reads : {1, 3, 40}) {
            for (const bool fill : {false, true}) {
                const std::string what = std::to_string(reads) + " reads of " + std::to_string(size) +
                                         (fill ? ", then the ring filled" : "");
                SCOPED_TRACE(what);
                watchdog.Case(what);
                refhost::StreamPtr entry;
                ASSERT_EQ(cabinet.Open(0, HOSTIO_ENTRY_MODE_EXTRACT, &entry), 0);
                std::string got;
                for (int i = 0; i < reads; ++i) {
                    auto buffer = std::make_unique<char[]>(size);
                    uint32_t n = 0;
                    ASSERT_EQ(entry->IORead(entry.get(), buffer.get(), size, &n), 0);
                    got.append(buffer.get(), n);
                }
                EXPECT_TRUE(got == Data(0, 0).substr(0, got.size()));
                // Long enough for the decoder to fill its ring and wait.
                if (fill) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                entry.reset();
                EXPECT_TRUE(refhost::CabinetDecoderIdle(cabinet.archive())) << "decoding went on after the close";
                EXPECT_LE(refhost::CabinetLibraryBytes(), idleBytes) << "libmspack kept the decoding's memory";
            }
        }
    }
    ExpectWhole(cabinet, 0, Data(0, 0));
}

TEST_F(Streaming, ALaterExtractionSupersedesAnEarlierOne) {
    const HostCabinet cabinet(file_.get());
    ASSERT_EQ(cabinet.status(), 0);
    refhost::StreamPtr first;
    ASSERT_EQ(cabinet.Open(0, HOSTIO_ENTRY_MODE_EXTRACT, &first), 0);
    std::string chunk(32768, '\0');
    uint32_t n = 0;
    ASSERT_EQ(first->IORead(first.get(), chunk.data(), 32768, &n), 0);

    refhost::StreamPtr second;
    ASSERT_EQ(cabinet.Open(1, HOSTIO_ENTRY_MODE_EXTRACT, &second), 0);
    std::string half(2500, '\0');
    ASSERT_EQ(second->IORead(second.get(), half.data(), 2500, &n), 0);
    half.resize(n);
    EXPECT_EQ(first->IORead(first.get(), chunk.data(), 32768, &n), refhost::kErrStale);
    first.reset();  // closing the superseded stream leaves the later one alone
    int32_t status = 0;
    EXPECT_TRUE(half + HostCabinet::ReadAll(second.get(), &status) == Data(0, 1));
    EXPECT_EQ(status, HOSTIO_END_OF_DATA);
}

TEST(StreamingOrder, ExtractionInOrderReadsEachBlockOnce) {
    std::vector<CabFolder> folders(3);
    folders[0].method = Method::kLzx;
    folders[1].method = Method::kMszip;
    folders[2].method = Method::kNone;
    for (size_t f = 0; f < folders.size(); ++f) {
        for (uint32_t i = 0; i < 40; ++i) {
            const uint32_t seed = static_cast<uint32_t>(f * 100 + i);
            folders[f].files.push_back({"f" + std::to_string(seed), rt::NoiseBytes(1000 + seed * 397 % 30000, seed)});
        }
    }
    rt::ScratchDir dir;
    const std::string cab = WriteCabinets(folders).at(0);
    rt::WriteFile(dir / "order.cab", cab);

    std::vector<const std::string*> data;
    for (const CabFolder& folder : folders) {
        for (const CabFile& file : folder.files) data.push_back(&file.data);
    }
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "in order" : "in reverse");
        std::string error;
        refhost::StreamPtr file = refhost::OpenFileStream((dir / "order.cab").string(), &error);
        const HostCabinet cabinet(file.get());
        ASSERT_EQ(cabinet.status(), 0);
        for (size_t k = 0; k < data.size(); ++k) {
            const auto index = static_cast<uint16_t>(forward ? k : data.size() - 1 - k);
            refhost::StreamPtr entry;
            ASSERT_EQ(cabinet.Open(index, HOSTIO_ENTRY_MODE_EXTRACT, &entry), 0);
            int32_t status = 0;
            ASSERT_TRUE(HostCabinet::ReadAll(entry.get(), &status) == *data[index]) << "entry " << index;
        }
        const uint64_t read = refhost::CabinetDecodedBytes(cabinet.archive());
        if (forward) {
            // Each folder's blocks once, and a read-ahead past each end.
            EXPECT_LE(read, cab.size() + 3 * 64 * 1024);
        } else {
            // Each entry restarts its folder: the measure sees it.
            EXPECT_GT(read, 5 * cab.size());
        }
    }
}

// Memory running out at each allocation in turn (for one allocation, or
// for good) while an entry decodes,
// on the reader's thread (an entry the ring holds) and on the decoder's
// (a larger one): each read ends with an answer, the close and the next
// extraction do not wait for a decoding that never ends, and once memory
// is back the entry reads whole; a want of memory is not remembered as
// damage.
TEST(StreamingMemory, RunningOutAtEachAllocationEndsWithAnAnswer) {
    // Under valgrind, its own operator new serves the program.
    bool failing = false;
    FailNewAfter(0, true);
    try {
        ::operator delete(::operator new(16));
    } catch (const std::bad_alloc&) {
        failing = true;
    }
    DisarmNew();
    if (!failing) GTEST_SKIP() << "the program's operator new is replaced";
    std::vector<CabFolder> folders(2);
    folders[0].method = Method::kMszip;
    folders[0].files = {{"small.txt", rt::TextBytes(40000, 1)}};
    folders[1].method = Method::kLzx;
    folders[1].files = {{"large.bin", rt::NoiseBytes(600000, 2)}};
    rt::ScratchDir dir;
    rt::WriteFile(dir / "m.cab", WriteCabinets(folders).at(0));
    std::string error;
    refhost::StreamPtr file = refhost::OpenFileStream((dir / "m.cab").string(), &error);
    ASSERT_TRUE(file) << error;
    const HostCabinet cabinet(file.get());
    ASSERT_EQ(cabinet.status(), 0);

    for (const auto& [index, once] : {std::pair<uint16_t, bool>{0, true}, {0, false}, {1, true}, {1, false}}) {
        const std::string& data = folders[index].files[0].data;
        bool reached = true;
        long after = 0;
        for (; reached && after < 200; ++after) {
            SCOPED_TRACE("entry " + std::to_string(index) + ", allocation " + std::to_string(after) +
                         (once ? " fails" : " and every later one fail"));
            int32_t status = 0;
            std::string bytes;
            // A watchdog: a decoding that never ends fails the test rather
            // than leaving it to the suite's timeout.
            std::future<void> run = std::async(std::launch::async, [&] {
                bytes.reserve(data.size() + 65536);
                std::string chunk(65536, '\0');
                refhost::StreamPtr entry;
                FailNewAfter(after, once);
                const int32_t opened = cabinet.Open(index, HOSTIO_ENTRY_MODE_EXTRACT, &entry);
                status = opened;
                while (opened == 0) {
                    uint32_t n = 0;
                    status = entry->IORead(entry.get(), chunk.data(), 65536, &n);
                    if (status != 0) break;
                    bytes.append(chunk.data(), n);
                }
                entry.reset();
                DisarmNew();
            });
            ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the extraction hangs";
            run.get();
            reached = NewFailed();
            EXPECT_TRUE(status == HOSTIO_END_OF_DATA || status == refhost::kErrNoMemory) << status;
            if (status == HOSTIO_END_OF_DATA) {
                EXPECT_TRUE(bytes == data);
            }
            refhost::StreamPtr again;
            ASSERT_EQ(cabinet.Open(index, HOSTIO_ENTRY_MODE_EXTRACT, &again), 0);
            EXPECT_TRUE(HostCabinet::ReadAll(again.get(), &status) == data) << "after the failure";
            EXPECT_EQ(status, HOSTIO_END_OF_DATA);
        }
        EXPECT_FALSE(reached) << "no extraction ran without a failure";
        EXPECT_GT(after, 1);
    }
}

}  // namespace
}  // namespace cabtest
