// VwStreamRead: the rows, their order within a row, stop and resume, the
// end report, and what the host sees when a query fails.
#include <cstring>

#include "filter_fixture.h"

using namespace th;

namespace {

constexpr uint32_t kTime = 1000000000u;  // 2001-09-09 01:46:40
// kTime as a DOS date and time, date in the high half. The date is 21 years after 1980, month 9,
// day 9: 21 * 512 + 9 * 32 + 9 = 0x2B29. The time is 1 * 2048 + 46 * 32 + 20 = 0x0DD4, with
// seconds stored halved.
constexpr uint32_t kStamp = 0x2B290DD4u;

// The output calls of one row in their required order: the opening call, one call per UTF-16 unit
// of the path, the path's terminating call, the cells for size, stamp and reference, and the row's
// end. An empty path drops only the per-unit calls. The path is given as sent, with separators
// already converted, and the number is the entry's index plus 1.
std::vector<SoCall> RowCalls(const std::u16string& sent, const std::string& size, const std::string& stamp,
                             uint32_t number) {
    std::vector<SoCall> calls{{103, {}, ""}};
    for (char16_t u : sent) calls.push_back({1, {u}, ""});
    calls.push_back({2, {13}, ""});
    calls.push_back({9, {}, size});
    calls.push_back({9, {}, stamp});
    calls.push_back({9, {}, "ref=16,0," + std::to_string(number) + ",0"});
    calls.push_back({5, {5, 0}, ""});
    return calls;
}

// The same routine ends rows and the listing; the first argument tells them apart, 5 for a row and
// 2 for the end.
const SoCall kEnd{5, {2, 0}, ""};

// Reads the 16-bit index of the entry that the next read will open first.
uint16_t Position(FilterProc* proc) {
    uint16_t v;
    VwGetData(&v, proc);
    return v;
}

void SetPosition(FilterProc* proc, uint16_t v) { VwSetData(&v, proc); }

TEST(Listing, SendsOneRowPerEntryThenTheEnd) {
    FilterInstance f;
    f.host.entries = {Entry(u"a", 5, kTime), Entry(u"b", 6, kTime), Entry(u"c", 7, kTime)};
    f.OpenArchive();
    f.Read();
    std::vector<SoCall> expected;
    for (uint32_t i = 0; i < 3; ++i) {
        auto row = RowCalls(std::u16string(1, static_cast<char16_t>(u'a' + i)), "size=" + std::to_string(5 + i),
                            "stamp=" + std::to_string(kStamp), i + 1);
        expected.insert(expected.end(), row.begin(), row.end());
    }
    expected.push_back(kEnd);
    EXPECT_EQ(f.out.calls, expected);
    EXPECT_EQ(f.out.userMismatches, 0);
    EXPECT_EQ(Position(f.proc), 3);

    // Each entry is opened, queried and closed before the next is opened, so no two entry streams
    // are open at once. The fourth open finds no entry; it ends the listing and has no matching
    // close.
    Lines log;
    for (int i = 0; i < 3; ++i) {
        const std::string e = "entry" + std::to_string(i);
        log.insert(log.end(), {"Open(via=archive,slot=null,type=44,mode=9)", "Path(" + e + ")", "GetInfo(" + e + ",11)",
                               "GetInfo(" + e + ",13)", "Close(" + e + ")"});
    }
    log.push_back("Open(via=archive,slot=null,type=44,mode=9)");
    EXPECT_EQ(f.host.log, log);
    EXPECT_EQ(f.host.OpenStreams(), 1) << "only the archive stays open";
}

// The log and the records run in parallel, so a log line's index finds the bytes passed with that
// call. Indexes here start at 0, unlike the numbers in the rows, and the open that meets the end
// carries one too. The record's own mode is 0, apart from the mode=9 in the log.
TEST(Listing, OpenRecordCarriesArchiveModeAndIndex) {
    FilterInstance f;
    f.host.entries = {Entry(u"a"), Entry(u"b")};
    f.OpenArchive();
    f.Read();
    for (size_t line = 0, index = 0; line < f.host.log.size(); ++line) {
        if (f.host.log[line].rfind("Open", 0) != 0) continue;
        EntryOpenParams p;
        // Copied out because a byte buffer need not be aligned for the structure.
        std::memcpy(&p, f.host.records[line].data(), sizeof p);
        EXPECT_EQ(p.archive, static_cast<HostIO*>(f.Archive()));
        EXPECT_EQ(p.mode, 0);
        EXPECT_EQ(p.entryIndex, index++);
        EXPECT_EQ(p.zero, 0);
    }
}

TEST(Listing, StopsWhenTheHostSaysSoAndResumesThere) {
    FilterInstance f;
    f.host.entries = {Entry(u"a"), Entry(u"b"), Entry(u"c")};
    f.OpenArchive();
    // The host is asked after each row, and an answer of 1 stops the call. The position has
    // already moved on by then, so the next read starts at the second entry and repeats nothing.
    f.out.breakAnswers = {1};
    f.Read();
    ASSERT_EQ(f.out.rows.size(), 1u);
    EXPECT_EQ(f.out.endReports, 0);
    EXPECT_EQ(Position(f.proc), 1);
    EXPECT_EQ(f.host.OpenStreams(), 1) << "the entry stream is closed before the host is asked";

    f.out.Clear();
    f.Read();
    ASSERT_EQ(f.out.rows.size(), 2u);
    EXPECT_EQ(f.out.rows[0].path, u"b");
    EXPECT_EQ(f.out.rows[0].ref.number, 2u);
    EXPECT_EQ(f.out.endReports, 1);
}

// A stop after the last row comes before the read has tried index 2, so it cannot know yet that
// the list is complete. The next call opens that index, meets the end and reports it without rows.
TEST(Listing, StopAfterTheLastRowReportsTheEndNextCall) {
    FilterInstance f;
    f.host.entries = {Entry(u"a"), Entry(u"b")};
    f.OpenArchive();
    f.out.stopAfterRows = 2;
    f.Read();
    EXPECT_EQ(f.out.rows.size(), 2u);
    EXPECT_EQ(f.out.endReports, 0);
    f.out.Clear();
    f.Read();
    EXPECT_EQ(f.out.calls, (std::vector<SoCall>{kEnd}));
    f.out.Clear();
    f.Read();  // and again: index 2 is still past the end
    EXPECT_EQ(f.out.calls, (std::vector<SoCall>{kEnd}));
}

TEST(Listing, EmptyArchiveSendsOnlyTheEnd) {
    FilterInstance f;
    f.OpenArchive();
    f.Read();
    EXPECT_EQ(f.out.calls, (std::vector<SoCall>{kEnd}));
    EXPECT_EQ(Position(f.proc), 0);
}

TEST(Listing, RestoredPositionListsFromThere) {
    FilterInstance f;
    f.host.entries = {Entry(u"a"), Entry(u"b"), Entry(u"c")};
    f.OpenArchive();
    SetPosition(f.proc, 2);
    f.Read();
    ASSERT_EQ(f.out.rows.size(), 1u);
    EXPECT_EQ(f.out.rows[0].ref.number, 3u);
    f.out.Clear();
    // An index beyond the entries is no error: the open answers with the end, just as after a full
    // listing.
    SetPosition(f.proc, 5);
    f.Read();
    EXPECT_EQ(f.out.calls, (std::vector<SoCall>{kEnd}));
}

struct PathCase {
    const char* what;
    std::u16string path;
    std::u16string sent;
};

// Only the forward slash is changed; all other units pass as they are. A character outside the
// basic plane takes two calls, one per surrogate, and unpaired halves are neither joined nor
// replaced.
TEST(Listing, PathGoesOutOneCodeUnitAtATimeWithBackslashSeparators) {
    const PathCase cases[] = {
        {"mixed separators", u"dir/sub\\name", u"dir\\sub\\name"},
        {"empty", u"", u""},
        {"beyond ASCII and a surrogate pair", u"\u00E9\u4E2D\U0001F600/x", u"\u00E9\u4E2D\U0001F600\\x"},
        {"lone surrogate halves", std::u16string{0xD800, u'/', 0xDC00}, std::u16string{0xD800, u'\\', 0xDC00}},
    };
    for (const auto& c : cases) {
        FilterInstance f;
        f.host.entries = {Entry(c.path, 1, kTime)};
        f.OpenArchive();
        f.Read();
        auto expected = RowCalls(c.sent, "size=1", "stamp=" + std::to_string(kStamp), 1);
        expected.push_back(kEnd);
        EXPECT_EQ(f.out.calls, expected) << c.what;
    }
}

// A row keeps its shape whatever fails: without a path there are no character calls but the rest
// follows, and a missing size or stamp becomes a null cell. The numbers go on counting, so later
// rows still refer to the right entry.
TEST(Listing, FailedQueriesLeaveEmptyCellsAndTheListingGoesOn) {
    FilterInstance f;
    ScriptedEntry noPath = Entry(u"hidden", 3, kTime);
    noPath.pathFails = true;
    f.host.entries = {noPath, Entry(u"s", std::nullopt, kTime), Entry(u"t", 4, std::nullopt)};
    f.OpenArchive();
    f.Read();
    std::vector<SoCall> expected;
    for (auto row :
         {RowCalls(u"", "size=3", "stamp=" + std::to_string(kStamp), 1),
          RowCalls(u"s", "null", "stamp=" + std::to_string(kStamp), 2), RowCalls(u"t", "size=4", "null", 3)}) {
        expected.insert(expected.end(), row.begin(), row.end());
    }
    expected.push_back(kEnd);
    EXPECT_EQ(f.out.calls, expected);
}

TEST(Listing, OtherOpenFailureEndsTheCallWithoutAnEndReport) {
    FilterInstance f;
    f.host.entries = {Entry(u"a"), Entry(u"b")};
    f.OpenArchive();
    Stream* archive = f.Archive();
    // The first open runs normally and the second fails with a status that is not the end. Later
    // opens follow no script, which lets the retry succeed.
    archive->opens = {{}, {-4, HOSTIO_FLAG_02}};
    f.Read();
    EXPECT_EQ(f.out.rows.size(), 1u);
    EXPECT_EQ(f.out.endReports, 0);
    EXPECT_EQ(Position(f.proc), 1) << "the failed index is tried again next call";
    f.out.Clear();
    f.Read();
    EXPECT_EQ(f.out.rows.size(), 1u);
    EXPECT_EQ(f.out.rows[0].ref.number, 2u);
    EXPECT_EQ(f.out.endReports, 1);
}

TEST(Listing, ReleasesEveryPathStringToTheProcessHeap) {
    if (!CountingHeap::Supported()) GTEST_SKIP() << "the process heap is not interposable here";
    FilterInstance f;
    f.host.entries = {Entry(u"abc"), Entry(u""), Entry(u"d/e")};
    f.OpenArchive();
    // Reset after the archive is open, so that the blocks of the instance and the open are left
    // out. The count of three includes the empty path: its string is a heap block as well and must
    // be freed.
    CountingHeap::Reset();
    f.Read();
    const HeapCounts counts = CountingHeap::Counts();
    EXPECT_EQ(counts.allocations, 3);  // one path string per row, and nothing else
    EXPECT_EQ(counts.frees, 3);
    EXPECT_EQ(counts.badFrees, 0);
}

// Covers both states without an archive: before any open and after a close. Not even the end
// report may be sent, since no listing has taken place.
TEST(Listing, WithoutAnOpenArchiveCallsNothing) {
    FilterInstance f;
    f.Read();
    EXPECT_TRUE(f.out.calls.empty());
    EXPECT_TRUE(f.host.log.empty());

    f.host.entries = {Entry(u"a")};
    f.OpenArchive();
    VwStreamClose(nullptr, f.proc);
    f.host.ClearLog();
    f.Read();
    EXPECT_TRUE(f.out.calls.empty());
    EXPECT_TRUE(f.host.log.empty());
}

// The 16-bit position cannot pass index 65535: the listing ends there
// rather than wrapping to index 0.
TEST(Listing, EndsAfterIndex65535InsteadOfWrapping) {
    FilterInstance f;
    // One entry more than 16 bits can index. Index 65536 exists in the host, so only the filter's
    // own limit can end the listing before it.
    f.host.entries.resize(65537, Entry(u"n"));
    f.OpenArchive();

    SetPosition(f.proc, 65534);
    f.Read();
    ASSERT_EQ(f.out.rows.size(), 2u);
    // The number is the index plus 1 and no longer fits 16 bits here, so the reference must carry
    // it in a wider field.
    EXPECT_EQ(f.out.rows[1].ref.number, 65536u);
    EXPECT_EQ(f.out.endReports, 1);
    EXPECT_EQ(Position(f.proc), 65535);
    EXPECT_TRUE(f.host.Calls("Open").size() == 2) << "no open of index 0 after 65535";

    f.out.Clear();
    f.host.ClearLog();
    // The position still reads 65535, the same as before that entry was listed. The instance must
    // therefore remember separately that it is done, or this read would send the last row again.
    f.Read();  // stays at the end
    EXPECT_EQ(f.out.calls, (std::vector<SoCall>{kEnd}));
    EXPECT_TRUE(f.host.log.empty());

    // Stopped right after the last row: the end comes with the next call.
    f.out.Clear();
    // Setting a position clears that memory, even when the value equals the current one, so index
    // 65535 is listed once more.
    SetPosition(f.proc, 65535);
    f.out.stopAfterRows = 1;
    f.Read();
    EXPECT_EQ(f.out.rows.size(), 1u);
    EXPECT_EQ(f.out.endReports, 0);
    f.out.Clear();
    // The stop came after the last possible index, so there is nothing left to list and only the
    // pending end report goes out.
    f.Read();
    EXPECT_EQ(f.out.calls, (std::vector<SoCall>{kEnd}));

    // A new position lists again.
    f.out.Clear();
    f.out.stopAfterRows = 1;
    // Going back to the start after the end has been reached must list from the first entry again.
    SetPosition(f.proc, 0);
    f.Read();
    ASSERT_EQ(f.out.rows.size(), 1u);
    EXPECT_EQ(f.out.rows[0].ref.number, 1u);
}

}  // namespace
