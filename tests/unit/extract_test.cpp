// VwDoSpecial: selection, the open record, the open-failure table, the copy
// loop and the result word.
#include <cstring>

#include "entry_open_failures.h"
#include "filter_fixture.h"

using namespace th;

namespace {

// The 7-step sequence alone repeats every 256 bytes, so the extra 1 per 512 bytes tells chunks
// apart. With seed 3, offset 0 holds 3 and offset 32768 holds 67, so a chunk that was repeated,
// skipped or swapped shows up in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return v;
}

// An instance with an open three-entry archive and a request aimed at `dest`. ByNumber and ByIndex
// fill in the selection and go through Run; tests script the host's answers beforehand and inspect
// its log afterwards. `result` starts at 0xFFFF so that a word never written is noticed.
struct Extraction : FilterInstance {
    Stream* dest = host.NewStream("dest");
    ExtractRequest request{};
    uint16_t result = 0xFFFF;

    Extraction() {
        host.entries = {Entry(u"a", 0, 0, Pattern(100)), Entry(u"b", 0, 0, Pattern(70000, 3)), Entry(u"c")};
        OpenArchive();
        request.dest = dest;
    }
    uint16_t ByNumber(uint32_t number) {
        request.kind = EXTRACT_BY_NUMBER;
        request.number = number;
        return Run();
    }
    uint16_t ByIndex(uint32_t index, uint32_t kind = 0) {
        request.kind = kind;
        request.index = index;
        // A junk number, so that a selection by index that consulted it would pick the wrong
        // entry.
        request.number = 0xDEADBEEF;
        return Run();
    }
    uint16_t Run() {
        const uint16_t code = Extract(&request, &result);
        EXPECT_EQ(code, result) << "the return value is the result word";
        return code;
    }
    // Returns the record of the nth entry open, counted from 0, as the filter passed it. Flags the
    // host sets during that call therefore appear only in the record of the next one.
    EntryOpenParams OpenRecord(size_t nth = 0) const {
        for (size_t i = 0; i < host.log.size(); ++i) {
            // The prefix test comes first, so `nth` counts down on opens only and other log lines
            // leave it alone.
            if (host.log[i].rfind("Open", 0) == 0 && nth-- == 0) {
                EntryOpenParams p;
                std::memcpy(&p, host.records[i].data(), sizeof p);
                return p;
            }
        }
        ADD_FAILURE() << "no entry open";
        return {};
    }
};

TEST(Extract, CopiesAnEntryByNumberInChunks) {
    Extraction x;
    EXPECT_EQ(x.ByNumber(2), 0);
    EXPECT_EQ(x.dest->written, x.host.entries[1].data);
    EXPECT_EQ(x.request.index, 1u);
    // 70000 bytes are 32768 + 32768 + 4464. A short read does not end the loop: the filter asks
    // for a full chunk a fourth time and stops when no bytes come.
    EXPECT_EQ(x.host.log, (Lines{"Open(via=archive,slot=null,type=44,mode=9)", "Read(entry1,32768)",
                                 "Write(dest,32768)", "Read(entry1,32768)", "Write(dest,32768)", "Read(entry1,32768)",
                                 "Write(dest,4464)", "Read(entry1,32768)", "Close(entry1)"}));
    const EntryOpenParams p = x.OpenRecord();
    EXPECT_EQ(p.archive, static_cast<HostIO*>(x.Archive()));
    EXPECT_EQ(p.mode, 6);
    EXPECT_EQ(p.entryIndex, 1);
    EXPECT_EQ(p.zero, 0);
    EXPECT_EQ(p.flags, 0);
    EXPECT_EQ(x.host.OpenStreams(), 1) << "only the archive stays open";
}

TEST(Extract, ByIndexUsesTheIndexAndLeavesTheRequestAlone) {
    Extraction x;
    const ExtractRequest before = x.request;
    EXPECT_EQ(x.ByIndex(0, 7), 0);
    EXPECT_EQ(x.dest->written, x.host.entries[0].data);
    EXPECT_EQ(x.request.number, 0xDEADBEEFu);
    EXPECT_EQ(x.request.index, 0u);
    EXPECT_EQ(std::memcmp(&before.hostArea1, &x.request.hostArea1, sizeof before.hostArea1), 0);
}

TEST(Extract, MissingRequestCallsRoutine20) {
    Extraction x;
    uint16_t result = 0xFFFF;
    // Calls Extract directly because Run would pass the fixture's own request.
    EXPECT_EQ(x.Extract(nullptr, &result), 15);
    EXPECT_EQ(result, 15);
    EXPECT_EQ(x.out.calls, (std::vector<SoCall>{{20, {461}, ""}}));
    EXPECT_EQ(x.out.userMismatches, 0);
    EXPECT_TRUE(x.host.log.empty());
}

TEST(Extract, NumberZeroSelectsNothing) {
    Extraction x;
    x.request.index = 77;
    EXPECT_EQ(x.ByNumber(0), 37);
    // Number N selects index N-1, which for 0 would wrap to 0xFFFFFFFF. The 77 still in place
    // shows that nothing was stored before the refusal.
    EXPECT_EQ(x.request.index, 77u);
    EXPECT_TRUE(x.out.calls.empty());
    EXPECT_TRUE(x.host.log.empty());
}

TEST(Extract, OnlyTheLow16BitsOfTheIndexReachTheHost) {
    Extraction x;
    x.ByNumber(0x10001);
    // The request gets the full 32-bit index, 0x10001 - 1 = 0x10000, while the open record carries
    // its low half, 0.
    EXPECT_EQ(x.request.index, 0x10000u);
    EXPECT_EQ(x.OpenRecord().entryIndex, 0);

    Extraction y;
    y.ByNumber(65536);
    EXPECT_EQ(y.OpenRecord().entryIndex, 65535);
}

TEST(Extract, IndexIsWrittenEvenWhenTheOpenFails) {
    Extraction x;
    EXPECT_EQ(x.ByNumber(3 + 10), 37);  // past the last entry
    // 13 - 1 = 12 is stored before the open is tried, so a failed open does not undo it.
    EXPECT_EQ(x.request.index, 12u);
}

TEST(Extract, OpenFailureMapsFlagsBeforeTheStatus) {
    for (const EntryOpenFailure& c : kEntryOpenFailures) {
        Extraction x;
        x.Archive()->opens = {{c.status, c.flags, SlotOutcome::Null}};
        EXPECT_EQ(x.ByNumber(1), c.result) << c.what << " (status " << c.status << ", flags " << c.flags << ")";
        // A row whose flags made the filter try again would break this count; repeated opens have
        // their own test below.
        EXPECT_EQ(x.host.Calls("Open").size(), 1u) << c.what << ": opened once";
        EXPECT_EQ(x.host.Calls("Close"), Lines{}) << c.what << ": nothing is closed on an open failure";
        EXPECT_TRUE(x.dest->written.empty()) << c.what;
    }
}

TEST(Extract, Bit02RepeatsTheOpenWithTheRecordAsTheHostLeftIt) {
    Extraction x;
    // The host ORs its flags into the record, so after the second answer it still holds 0x03 and
    // bit 0x02 asks for a third open. That one succeeds with the flags still set, which shows they
    // count only when the status is a failure.
    x.Archive()->opens = {{-1, 0x03, SlotOutcome::Untouched}, {-1, 0x02, SlotOutcome::Untouched}, {}};
    EXPECT_EQ(x.ByNumber(1), 0);
    EXPECT_EQ(x.host.Calls("Open").size(), 3u);
    EXPECT_EQ(x.OpenRecord(1).flags, 0x03) << "flags are not cleared between attempts";
    EXPECT_EQ(x.OpenRecord(2).flags, 0x03);
    EXPECT_EQ(x.dest->written, x.host.entries[0].data);

    // 0x02 is tested before 0x01: a record left with 0x03 is opened again.
    Extraction y;
    // The second answer adds 0x01 to the 0x02 already there, giving 0x03, and the queue is then
    // empty, so the third open gets the default success.
    y.Archive()->opens = {{-1, 0x02, SlotOutcome::Untouched}, {-1, 0x01, SlotOutcome::Untouched}};
    EXPECT_EQ(y.ByNumber(1), 0);
    EXPECT_EQ(y.host.Calls("Open").size(), 3u);

    Extraction z;
    z.Archive()->opens = {{-1, 0x01, SlotOutcome::Untouched}};
    EXPECT_EQ(z.ByNumber(1), 11);
    EXPECT_EQ(z.host.Calls("Open").size(), 1u);
}

struct CopyCase {
    const char* what;
    std::deque<ReadAnswer> reads;
    std::deque<WriteAnswer> writes;
    uint16_t result;
    size_t bytesWritten;
};

TEST(Extract, CopyLoopEndsAsTheHostSays) {
    // Status -9 means end of data and gives result 0, on a read or a write; other failures give 9.
    // In "write fails" the first write takes 40 of 100, the next takes 10 of the remaining 60 and
    // fails, so 50 bytes are kept. Counts above what was asked are refused, and a write that takes
    // nothing is an error because repeating it might never end.
    const CopyCase cases[] = {
        {"empty entry", {{0, 0}}, {}, 0, 0},
        {"end of data with no bytes", {{-9, 0}}, {}, 0, 0},
        {"failure with no bytes", {{-2, 0}}, {}, 9, 0},
        {"bytes with end of data are not written", {{0, 100}, {-9, 50}}, {}, 0, 100},
        {"bytes with a failure are not written", {{0, 100}, {-7, 50}}, {}, 9, 100},
        {"write fails with end of data", {{0, 100}}, {{-9, 40}}, 0, 40},
        {"write fails", {{0, 100}}, {{0, 40}, {-3, 10}}, 9, 50},
        {"read reports more than asked", {{0, 40000}}, {}, 9, 0},
        {"write reports more than asked", {{0, 100}}, {{0, 101}}, 9, 100},
        {"write takes nothing and says it is fine", {{0, 100}}, {{0, 0}}, 9, 0},
    };
    for (const auto& c : cases) {
        Extraction x;
        x.host.entries[1].data = Pattern(1000, 9);
        // The entry stream does not exist yet: script it through a stand-in stream.
        Stream* entry = x.host.NewStream("entry");
        entry->data = x.host.entries[1].data;
        entry->reads = c.reads;
        x.Archive()->opens = {{0, 0, SlotOutcome::Custom, entry}};
        x.dest->writes = c.writes;
        EXPECT_EQ(x.ByNumber(2), c.result) << c.what;
        EXPECT_EQ(x.dest->written.size(), c.bytesWritten) << c.what;
        // Once the open has succeeded, the entry is closed exactly once however the copy ends.
        EXPECT_EQ(entry->closes, 1) << c.what;
        if (c.bytesWritten > 0) {
            EXPECT_TRUE(std::equal(x.dest->written.begin(), x.dest->written.end(), entry->data.begin())) << c.what;
        }
    }
}

TEST(Extract, PartialWritesAskForTheRestWhereThePreviousStopped) {
    Extraction x;
    // Four writes of 8192 use up the first 32768-byte chunk, each asking for what is left of it.
    // Later writes are unscripted and take all they are given.
    x.dest->writes = {{0, 8192}, {0, 8192}, {0, 8192}, {0, 8192}};
    EXPECT_EQ(x.ByNumber(2), 0);
    const auto writes = x.host.Calls("Write");
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(Lines(writes.begin(), writes.begin() + 4),
              (Lines{"Write(dest,32768)", "Write(dest,24576)", "Write(dest,16384)", "Write(dest,8192)"}));
    EXPECT_EQ(x.dest->written, x.host.entries[1].data) << "each call starts where the previous stopped";
}

TEST(Extract, LeavesTheListingPositionAlone) {
    Extraction x;
    // The break answer stops the listing early, at position 1. Extracting entry number 3, index 2,
    // would leave a different value there if the two shared a position.
    x.out.breakAnswers = {1};
    x.Read();
    EXPECT_EQ(x.ByNumber(3), 0);
    uint16_t position;
    VwGetData(&position, x.proc);
    EXPECT_EQ(position, 1);
}

TEST(Extract, WithoutAnOpenArchiveCallsNothingAndFails) {
    FilterInstance f;
    Stream* dest = f.host.NewStream("dest");
    ExtractRequest request{};
    request.dest = dest;
    request.kind = EXTRACT_BY_NUMBER;
    request.number = 1;
    // Starts at 0, the success value, so the 9 below must have been written by the filter.
    uint16_t result = 0;
    EXPECT_EQ(f.Extract(&request, &result), 9);
    EXPECT_EQ(result, 9);
    EXPECT_TRUE(f.host.log.empty());
    EXPECT_TRUE(f.out.calls.empty());
}

TEST(Extract, TakesNoHeapMemory) {
    if (!CountingHeap::Supported()) GTEST_SKIP() << "the process heap is not interposable here";
    Extraction x;
    // Reset after the fixture is built, so that its own allocations are not counted. Entry 2 takes
    // several rounds of the copy loop, so a buffer allocated per chunk would show as well.
    CountingHeap::Reset();
    EXPECT_EQ(x.ByNumber(2), 0);
    EXPECT_EQ(CountingHeap::Counts().allocations, 0);
}

}  // namespace
