// The reference host's streams on their own, called as the filter calls
// them: the range type, the file stream, archive and entry opens.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "arcfilter/filter.h"
#include "refhost/sevenzip/reader_seek.h"
#include "refhost/sevenzip/sevenzip_backend.h"
#include "refhost/stream/seek.h"
#include "refhost/stream/spool_stream.h"
#include "refhost/stream/stream_registry.h"
#include "refhost/stream/streams.h"
#include "standins/path_query.h"
#include "tools.h"

namespace rt {
namespace {

// ADD_FAILURE records the reason but does not end the test, so a failed open still returns a null
// pointer to the caller.
refhost::StreamPtr OpenFile(const fs::path& path) {
    std::string error;
    refhost::StreamPtr file = refhost::OpenFileStream(path.string(), &error);
    if (!file) ADD_FAILURE() << error;
    return file;
}

// Reads until a call gives no bytes or a nonzero status, and leaves that last status to the
// caller, who can tell the end of data from a failure by it. The bytes gathered up to then are
// returned in both cases.
std::string ReadAll(HostIO* io, int32_t* lastStatus) {
    std::string out;
    char buffer[7];  // small reads cross every boundary
    for (;;) {
        // Cleared on each pass, so that a read which fails without setting the count adds nothing
        // left over from the pass before.
        uint32_t got = 0;
        *lastStatus = io->IORead(io, buffer, sizeof buffer, &got);
        // Appended before the status is looked at, so bytes that arrive together with a nonzero
        // status are kept.
        out.append(buffer, got);
        if (got == 0 || *lastStatus != 0) return out;
    }
}

TEST(FileStream, ReadsSeeksAndOffers64BitPositioning) {
    ScratchDir dir;
    WriteFile(dir / "f", "0123456789");
    refhost::StreamPtr file = OpenFile(dir / "f");
    HostIO* io = file.get();
    EXPECT_EQ(io->IOGetInfo(io, HOSTIO_INFO_HAS_64BIT, nullptr), 0);
    // Three back from the end of ten bytes is offset 7, so the read that follows starts at "7" and
    // gives "789".
    EXPECT_EQ(io->IOSeek64(io, HOSTIO_SEEK_END, -3), 0);
    uint64_t wide = 0;
    EXPECT_EQ(io->IOTell64(io, &wide), 0);
    EXPECT_EQ(wide, 7u);
    int32_t status = 0;
    EXPECT_EQ(ReadAll(io, &status), "789");
    EXPECT_EQ(status, HOSTIO_END_OF_DATA);
    // A refused seek must leave the position alone: the read above ended at offset 10, and the
    // narrow tell below still has to say 10.
    EXPECT_NE(io->IOSeek(io, HOSTIO_SEEK_SET, -1), 0);
    uint32_t narrow = 0;
    EXPECT_EQ(io->IOTell(io, &narrow), 0);
    EXPECT_EQ(narrow, 10u);
}

TEST(RangeStream, ServesFromStartToTheParentsEnd) {
    ScratchDir dir;
    WriteFile(dir / "f", "0123456789");
    refhost::StreamPtr file = OpenFile(dir / "f");
    // The bound is the last offset included, and the parent's end cuts it short. Start 4 with
    // bound 13 gives offsets 4 to 9, six bytes, while bound 6 gives offsets 4, 5 and 6. A start at
    // or past offset 10 opens successfully and reads as empty.
    const struct {
        uint64_t start, bound;
        const char* bytes;
    } cases[] = {
        {0, 9, "0123456789"}, {4, 4 + 10 - 1, "456789"},  // the filter's bound: start + parent size - 1
        {4, 6, "456"},                                    // an inclusive last offset
        {10, 19, ""},                                     // at the end: empty
        {25, 40, ""},                                     // past the end: empty
        {6, 3, ""},                                       // a bound before the start: empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.bound));
        // Each case opens its range over the same file stream, so no result may depend on where
        // the range before it left the parent's position.
        RangeOpenParams params{file.get(), c.start, c.bound};
        HostIO* slot = nullptr;
        ASSERT_EQ(file->IOOpen(&slot, HOSTIO_TYPE_RANGE, &params, HOSTIO_OPEN_MODE), 0);
        refhost::StreamPtr range(slot);
        int32_t status = 0;
        EXPECT_EQ(ReadAll(range.get(), &status), c.bytes);
        EXPECT_EQ(status, HOSTIO_END_OF_DATA);
        // Positions in a range count from its own start, so the end position is its size: 3 for
        // the range 4..6, and 0 for the empty ones, whatever their start.
        ASSERT_EQ(range->IOSeek64(range.get(), HOSTIO_SEEK_END, 0), 0);
        uint64_t size = 0;
        range->IOTell64(range.get(), &size);
        EXPECT_EQ(size, std::string(c.bytes).size());
    }
}

// A foreign parent of ten bytes whose reads all fail with one status.
struct FailingParent {
    // This has to stay the first member. The callbacks are given a HostIO* and cast it to
    // FailingParent*, which works only while the two share one address.
    HostIO io{};
    int32_t status;
    uint64_t position = 0;

    explicit FailingParent(int32_t readStatus) : status(readStatus) {
        // Closing frees nothing, because the object is a local of the test that made it. These
        // lambdas capture nothing, which is what lets them turn into plain function pointers;
        // their state comes from the self pointer instead.
        io.IOClose = [](HostIO*) { return 0; };
        io.IORead = [](HostIO* self, void*, uint32_t, uint32_t* got) {
            *got = 0;
            return reinterpret_cast<FailingParent*>(self)->status;
        };
        // Claims 64-bit positioning and refuses each other query. The claim has to match the
        // callbacks set here: IOSeek64 and IOTell64 are filled in, the narrow IOSeek and IOTell
        // are not.
        io.IOGetInfo = [](HostIO*, uint32_t id, void*) { return id == HOSTIO_INFO_HAS_64BIT ? 0 : -1; };
        io.IOSeek64 = [](HostIO* self, uint16_t mode, int64_t offset) {
            auto* parent = reinterpret_cast<FailingParent*>(self);
            return refhost::ApplySeek(mode, offset, parent->position, 10, &parent->position) ? 0 : -1;
        };
        io.IOTell64 = [](HostIO* self, uint64_t* at) {
            *at = reinterpret_cast<FailingParent*>(self)->position;
            return 0;
        };
    }
};

// Offsets 2 to 9 of a ten-byte parent make a range of eight bytes. A range opened the same way
// over that one is cut at its end and has six. Neither is empty, so a one-byte read has to go to
// the parent instead of stopping at the end of the range.
refhost::StreamPtr OpenRange(HostIO* parent) {
    RangeOpenParams params{parent, 2, 9};
    HostIO* slot = nullptr;
    EXPECT_EQ(refhost::OpenDerived(&slot, HOSTIO_TYPE_RANGE, &params, HOSTIO_OPEN_MODE), 0);
    return refhost::StreamPtr(slot);
}

// The stream layer looks open types up only in the table it was given: a
// program that opens a stream before giving one ends, naming what it missed.
TEST(StreamTypes, AnOpenBeforeAnyTableIsRegisteredEndsTheProgramSayingSo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the empty table registered there does not reach
    // the other tests of this program. The last argument is matched against what the child writes
    // to stderr before it ends.
    EXPECT_DEATH(
        {
            refhost::RegisterStreamTypes({});
            FailingParent parent(0);
            OpenRange(&parent.io);
        },
        "before RegisterStreamTypes");
}

TEST(RangeStream, AFailedParentReadKeepsTheParentsStatusAndReason) {
    constexpr int32_t kParentStatus = -77;
    // Declared before the ranges so that it is destroyed after them: locals go in reverse order,
    // and both ranges lead down to this object.
    FailingParent foreign(kParentStatus);
    refhost::StreamPtr inner = OpenRange(&foreign.io);
    char byte = 0;
    uint32_t got = 0;
    // Over the foreign stream: its status, and a reason that gives it.
    std::string reason;
    {
        // The scope has to be open before the read, or the reason would be lost. The message is
        // copied out before the block ends, because the record belongs to the scope.
        refhost::ReportScope reports(refhost::ContextOf(inner.get()).get());
        EXPECT_EQ(inner->IORead(inner.get(), &byte, 1, &got), kParentStatus);
        reason = reports.failure().message;
    }
    EXPECT_NE(reason.find(std::to_string(kParentStatus)), std::string::npos) << reason;
    // Over a stream of this host: the status and reason it gave, unchanged.
    refhost::StreamPtr outer = OpenRange(inner.get());
    // The outer range gets its failure from the inner one, which already put a reason to it. Equal
    // messages show that the second layer neither replaces the text nor wraps it again.
    refhost::ReportScope reports(refhost::ContextOf(outer.get()).get());
    EXPECT_EQ(outer->IORead(outer.get(), &byte, 1, &got), kParentStatus);
    EXPECT_EQ(reports.failure().message, reason);
}

// A failure is recorded by the scope open when it is reported: nothing
// reported before a scope opens reaches it, and a scope opened inside
// another takes the reports while it lives, then gives them back.
TEST(ReportScope, RecordsWhatIsReportedWhileItLivesAndNoMore) {
    FailingParent foreign(-77);
    refhost::StreamPtr range = OpenRange(&foreign.io);
    refhost::StreamContext* const context = refhost::ContextOf(range.get()).get();
    ASSERT_NE(context, nullptr);
    char byte = 0;
    uint32_t got = 0;
    // With no scope open the report goes nowhere.
    EXPECT_EQ(range->IORead(range.get(), &byte, 1, &got), -77);
    // Opened after the failed read above, so its record has to start out empty.
    refhost::ReportScope outer(context);
    EXPECT_EQ(outer.failure().kind, refhost::ErrorKind::kNone) << outer.failure().message;
    {
        // From here to the end of the block the reports on this context go to the inner scope, so
        // the same failing read fills its record and leaves the outer one empty.
        refhost::ReportScope inner(context);
        EXPECT_EQ(range->IORead(range.get(), &byte, 1, &got), -77);
        EXPECT_NE(inner.failure().kind, refhost::ErrorKind::kNone);
        EXPECT_EQ(outer.failure().kind, refhost::ErrorKind::kNone) << outer.failure().message;
    }
    // Reported on the context directly, with a text no read produces, so that finding it in the
    // outer record shows the outer scope is taking reports again.
    context->Report(refhost::ErrorKind::kDamaged, "after the inner scope");
    EXPECT_EQ(outer.failure().kind, refhost::ErrorKind::kDamaged);
    const refhost::Diagnostic taken = outer.Take();
    EXPECT_EQ(taken.message, "after the inner scope");
    EXPECT_EQ(outer.failure().kind, refhost::ErrorKind::kNone) << "taken, the record is empty";
}

TEST(Seeks, RefuseNegativeOverflowingAndUnknownRequests) {
    constexpr int64_t kMax = INT64_MAX;
    // Each row is put to both seek functions, which take different mode constants but must agree.
    // A target is refused below 0 or above INT64_MAX: -11 from an end of 10 would be -1. A target
    // past the size is allowed, as INT64_MAX with size 10 shows. In the row with size INT64_MAX +
    // 1 the end itself is out of range, so even offset 0 is refused.
    const struct {
        uint16_t mode;
        int whence;
        int64_t offset;
        uint64_t current, size;
        bool ok;
        uint64_t target;
    } cases[] = {
        {HOSTIO_SEEK_SET, SEEK_SET, 5, 0, 10, true, 5},
        {HOSTIO_SEEK_CUR, SEEK_CUR, -3, 4, 10, true, 1},
        {HOSTIO_SEEK_END, SEEK_END, -10, 0, 10, true, 0},
        {HOSTIO_SEEK_END, SEEK_END, -11, 0, 10, false, 0},
        {HOSTIO_SEEK_CUR, SEEK_CUR, kMax, 1, 10, false, 0},  // past a signed 64-bit position
        {HOSTIO_SEEK_SET, SEEK_SET, kMax, 0, 10, true, uint64_t{kMax}},
        {HOSTIO_SEEK_CUR, SEEK_CUR, INT64_MIN, 5, 10, false, 0},  // the one offset with no positive twin
        {HOSTIO_SEEK_END, SEEK_END, 0, 0, uint64_t{kMax} + 1, false, 0},
        {7, 7, 0, 0, 10, false, 0},  // no such mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.offset));
        // No row expects 99, so a call that reports success without writing a target is caught. It
        // is set again before the second function, which could otherwise pass on the first one's
        // result.
        uint64_t target = 99;
        EXPECT_EQ(refhost::ApplySeek(c.mode, c.offset, c.current, c.size, &target), c.ok);
        if (c.ok) {
            EXPECT_EQ(target, c.target);
        }
        target = 99;
        EXPECT_EQ(refhost::ReaderSeekTarget(c.whence, c.offset, c.current, c.size, &target), c.ok);
        if (c.ok) {
            EXPECT_EQ(target, c.target);
        }
    }
}

// Writes `bytes` into a spool in pieces of `piece` bytes; the last status.
int32_t WriteInPieces(HostIO* spool, const std::string& bytes, size_t piece) {
    // Stops at the first refused piece and returns its status. The last piece may be shorter:
    // 100000 bytes in pieces of 7919 are twelve full pieces and one of 4972. Empty input makes no
    // write and gives 0.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const auto n = static_cast<uint32_t>(std::min(piece, bytes.size() - at));
        uint32_t put = 0;
        const int32_t status = spool->IOWrite(spool, bytes.data() + at, n, &put);
        if (status != 0) return status;
        // The loop moves on by the whole piece whatever was taken, so a successful write has to
        // take all of it.
        EXPECT_EQ(put, n);
    }
    return 0;
}

TEST(SpoolStream, ReadsBackWhatWasWrittenInMemoryAndPastIt) {
    const std::string bytes = TextBytes(100000, 3);
    // The first limit has room for all 100000 bytes, the second is passed by the first piece of
    // 7919, and the third allows no memory at all. What is read back must be the same for the
    // three.
    for (const uint64_t memory : {uint64_t{1} << 20, uint64_t{1000}, uint64_t{0}}) {
        SCOPED_TRACE(memory);
        refhost::SpoolLimits limits;
        limits.memoryBytes = memory;
        refhost::StreamPtr spool = refhost::OpenSpoolStream(limits);
        ASSERT_EQ(WriteInPieces(spool.get(), bytes, 7919), 0);
        EXPECT_EQ(spool->IOGetInfo(spool.get(), HOSTIO_INFO_HAS_64BIT, nullptr), 0);
        ASSERT_EQ(spool->IOSeek64(spool.get(), HOSTIO_SEEK_END, 0), 0);
        uint64_t size = 0;
        ASSERT_EQ(spool->IOTell64(spool.get(), &size), 0);
        EXPECT_EQ(size, bytes.size());
        // The seek to the end was only for the size; without this one ReadAll would start there
        // and find nothing.
        ASSERT_EQ(spool->IOSeek64(spool.get(), HOSTIO_SEEK_SET, 0), 0);
        int32_t status = 0;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 100000 bytes.
        EXPECT_TRUE(ReadAll(spool.get(), &status) == bytes);
        EXPECT_EQ(status, HOSTIO_END_OF_DATA);
    }
}

TEST(SpoolStream, KeepsWithinItsCapDropsWhatItIsToldToAndTellsBytesApart) {
    refhost::SpoolLimits capped;
    capped.maxBytes = 10000;
    refhost::StreamPtr over = refhost::OpenSpoolStream(capped);
    // Pieces of 4096 reach 8192 after two writes; the third, of 1809 bytes, would make 10001, one
    // more than the cap.
    EXPECT_NE(WriteInPieces(over.get(), TextBytes(10001, 1), 4096), 0);
    refhost::SpoolState state;
    ASSERT_TRUE(refhost::SpoolStateOf(over.get(), &state));
    EXPECT_TRUE(state.overLimit);

    refhost::SpoolLimits picky;
    // The size test comes first, so head[0] is not read when there are no bytes.
    picky.keep = [](const uint8_t* head, size_t size) { return size > 0 && head[0] == 'K'; };
    refhost::StreamPtr dropped = refhost::OpenSpoolStream(picky);
    // Refused from the first write on, so that the copy stops there.
    EXPECT_NE(WriteInPieces(dropped.get(), "Drop these bytes", 4), 0);
    // Starts at 1 so that the 0 checked below must come from the refused write. The byte "K" would
    // pass the predicate by itself, but the choice was made on the first bytes and holds for the
    // rest of the stream.
    uint32_t put = 1;
    EXPECT_NE(dropped->IOWrite(dropped.get(), "K", 1, &put), 0) << "a later write is refused too";
    EXPECT_EQ(put, 0u);
    ASSERT_TRUE(refhost::SpoolStateOf(dropped.get(), &state));
    EXPECT_TRUE(state.dropped);
    EXPECT_EQ(state.size, 0u) << "nothing is kept";
    // Or taken and dropped, for a copy that is to go on to the end.
    refhost::SpoolLimits through = picky;
    // Now each write reports success and its full count, which WriteInPieces checks, while the
    // size of the spool stays 0.
    through.refuseDropped = false;
    refhost::StreamPtr drained = refhost::OpenSpoolStream(through);
    EXPECT_EQ(WriteInPieces(drained.get(), "Drop these bytes", 4), 0);
    ASSERT_TRUE(refhost::SpoolStateOf(drained.get(), &state));
    EXPECT_TRUE(state.dropped);
    EXPECT_EQ(state.size, 0u) << "nothing is kept";

    // One run of bytes gives one digest however it is written; another of
    // the same size gives another.
    uint64_t digests[3] = {};
    const std::string runs[3] = {"Keep 0123456789", "Keep 0123456789", "Keep 0123456788"};
    // The first run goes in byte by byte and the second, with the same bytes, in pieces of five.
    // The third is cut like the second and differs only in its last byte.
    for (int i = 0; i < 3; ++i) {
        refhost::StreamPtr spool = refhost::OpenSpoolStream(picky);
        ASSERT_EQ(WriteInPieces(spool.get(), runs[i], i == 0 ? 1 : 5), 0);
        ASSERT_TRUE(refhost::SpoolStateOf(spool.get(), &state));
        EXPECT_FALSE(state.dropped);
        digests[i] = state.digest;
    }
    EXPECT_EQ(digests[0], digests[1]);
    EXPECT_NE(digests[0], digests[2]);
}

// Gives each test a fresh solid archive of 41 entries, the 40 files and their folder, with an open
// file stream over it. The helpers make the opens and hand back the raw status, so that tests can
// check refusals as well as successes.
class ArchiveStreams : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its archive.
        ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
        for (int i = 0; i < 40; ++i) WriteFile(dir_ / "s" / ("f" + std::to_string(i)), TextBytes(5000 + i, i));
        // A solid archive packs the files together in one block, so reaching an entry means
        // decompressing what lies before it. The cursor counts in the tests below rest on this.
        ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-ms=on", "solid.7z", "s"}, dir_.path()).exitCode, 0);
        file_ = OpenFile(dir_ / "solid.7z");
    }
    // Opens the archive as VwStreamOpen does: the slot holds the parent.
    int32_t OpenArchive(HostIO* parent, uint32_t type, refhost::StreamPtr* archive, uint64_t* flags) {
        ArchiveOpenParams params{};
        params.fileId = ARCFILTER_FILE_ID_7Z;
        // The open finds the parent in the slot and replaces it: with the archive on success, with
        // null on failure. The slot is a local copy, so the caller's parent pointer stays as it
        // was.
        HostIO* slot = parent;
        const int32_t status = parent->IOOpen(&slot, type, &params, HOSTIO_OPEN_MODE);
        *flags = params.flags;
        if (status == 0)
            archive->reset(slot);
        else
            EXPECT_EQ(slot, nullptr) << "a failed open leaves nothing to close";
        return status;
    }
    // The archive is passed twice, as the stream the open is called on and inside the parameters.
    // The result goes into entry even when the open fails, so whatever entry held before is let
    // go.
    int32_t OpenEntry(HostIO* archive, uint16_t index, uint16_t mode, refhost::StreamPtr* entry) {
        EntryOpenParams params{};
        params.archive = archive;
        params.mode = mode;
        params.entryIndex = index;
        HostIO* slot = nullptr;
        const int32_t status = archive->IOOpen(&slot, HOSTIO_TYPE_7Z_ENTRY, &params, HOSTIO_OPEN_MODE);
        entry->reset(slot);
        return status;
    }
    // Members are destroyed in reverse order, so file_ is closed before dir_ goes.
    ScratchDir dir_;
    refhost::StreamPtr file_;
};

TEST_F(ArchiveStreams, FailedOpensSetTheFlagThatSaysWhy) {
    WriteFile(dir_ / "text", std::string(4096, 't'));
    // The first 600 bytes keep the 7z signature but lose the header at the end of the file, where
    // the index is. That makes it a damaged archive and not a foreign file.
    WriteFile(dir_ / "cut.7z", ReadFile(dir_ / "solid.7z").substr(0, 600));
    // The type asked for counts as well as the bytes: an intact 7z opened as a cabinet is reported
    // as not an archive.
    const struct {
        const char* file;
        uint32_t type;
        uint64_t flags;
    } cases[] = {
        {"text", HOSTIO_TYPE_7Z_ARCHIVE, refhost::kFlagNotArchive},
        {"solid.7z", HOSTIO_TYPE_CAB_ARCHIVE, refhost::kFlagNotArchive},
        {"cut.7z", HOSTIO_TYPE_7Z_ARCHIVE, refhost::kFlagBadArchive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        refhost::StreamPtr file = OpenFile(dir_ / c.file);
        refhost::StreamPtr archive;
        uint64_t flags = 0;
        EXPECT_NE(OpenArchive(file.get(), c.type, &archive, &flags), 0);
        EXPECT_EQ(flags, c.flags);
    }
}

TEST_F(ArchiveStreams, ListingEntriesComeFromTheIndexAndCarryNoData) {
    refhost::StreamPtr archive;
    uint64_t flags = 0;
    ASSERT_EQ(OpenArchive(file_.get(), HOSTIO_TYPE_7Z_ARCHIVE, &archive, &flags), 0);
    refhost::StreamPtr entry;
    // Valid indexes run from 0 to 40, so 41 is the first one past the end.
    EXPECT_EQ(OpenEntry(archive.get(), 41, HOSTIO_ENTRY_MODE_LIST, &entry), HOSTIO_NO_ENTRY);
    ASSERT_EQ(OpenEntry(archive.get(), 1, HOSTIO_ENTRY_MODE_LIST, &entry), 0);
    uint32_t size = 0, time = 0;
    EXPECT_EQ(entry->IOGetInfo(entry.get(), HOSTIO_INFO_ENTRY_SIZE, &size), 0);
    EXPECT_EQ(entry->IOGetInfo(entry.get(), HOSTIO_INFO_ENTRY_TIME, &time), 0);
    EXPECT_GT(time, 1600000000u);
    EntryPathQuery query{};
    ASSERT_EQ(entry->IOGetInfo(entry.get(), kInfoEntryPathUtf16, &query), 0);
    // Built from the pointer and the count, so the path need not end in a zero unit.
    const std::u16string path(reinterpret_cast<const char16_t*>(query.units), query.length);
    EXPECT_EQ(path.substr(0, 3), u"s/f");
    char byte = 0;
    uint32_t got = 0;
    EXPECT_NE(entry->IORead(entry.get(), &byte, 1, &got), 0);
    // Checked last, so it covers the opens, the queries and the refused read above.
    EXPECT_EQ(refhost::CursorStarts(archive.get()), 0u) << "listing decompressed nothing";
}

TEST_F(ArchiveStreams, OneForwardCursorServesExtractionInOrder) {
    refhost::StreamPtr archive;
    uint64_t flags = 0;
    ASSERT_EQ(OpenArchive(file_.get(), HOSTIO_TYPE_7Z_ARCHIVE, &archive, &flags), 0);
    uint64_t total = 0;
    // Each entry is closed at the end of its pass, before the next one is opened. The folder takes
    // part too and has to read as empty with a normal end.
    for (uint16_t index = 0; index < 41; ++index) {
        refhost::StreamPtr entry;
        ASSERT_EQ(OpenEntry(archive.get(), index, HOSTIO_ENTRY_MODE_EXTRACT, &entry), 0);
        int32_t status = 0;
        total += ReadAll(entry.get(), &status).size();
        EXPECT_EQ(status, HOSTIO_END_OF_DATA);
    }
    // File i has 5000 + i bytes, so the sum is 200000 plus 0 + 1 + ... + 39 = 780, or 200780; the
    // folder adds nothing.
    EXPECT_EQ(total, 40u * 5000u + 39u * 40u / 2u);
    EXPECT_EQ(refhost::CursorStarts(archive.get()), 1u) << "in order, the cursor never starts again";

    // Skipping forward keeps the cursor; going back starts it again.
    refhost::StreamPtr earlier;
    // The cursor has passed entry 40 by now, so entry 3 lies behind it and costs a second start.
    // Entry 30, opened next, lies ahead of 3 and is reached by skipping.
    ASSERT_EQ(OpenEntry(archive.get(), 3, HOSTIO_ENTRY_MODE_EXTRACT, &earlier), 0);
    EXPECT_EQ(refhost::CursorStarts(archive.get()), 2u);
    refhost::StreamPtr later;
    ASSERT_EQ(OpenEntry(archive.get(), 30, HOSTIO_ENTRY_MODE_EXTRACT, &later), 0);
    EXPECT_EQ(refhost::CursorStarts(archive.get()), 2u);
    // The earlier stream lost the cursor to the later one.
    char byte = 0;
    uint32_t got = 0;
    // The stream is still open, but the shared cursor has moved on to entry 30, so the read is
    // refused with its own status instead of giving bytes of another entry.
    EXPECT_EQ(earlier->IORead(earlier.get(), &byte, 1, &got), refhost::kErrStale);
    int32_t status = 0;
    // The entry's path is looked up by the same index, as the order in the archive need not follow
    // the file numbers. Reading the later stream in full also shows that the stale read did not
    // disturb its cursor.
    const std::string path = SevenZipListing(dir_ / "solid.7z").at(30).path;
    EXPECT_TRUE(ReadAll(later.get(), &status) == ReadFile(dir_ / path)) << path;
}

}  // namespace
}  // namespace rt
