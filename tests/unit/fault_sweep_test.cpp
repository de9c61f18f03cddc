// Fails each host call of a whole session in turn (open, section, full
// listing, extraction of every entry), with every status the filter tells
// apart and the flag bits of failed opens, and checks what the filter made
// of it: the result codes its tables give, every stream closed once by the
// routine that owns it, and the heap balanced.
#include <cstring>

#include "entry_open_failures.h"
#include "filter_fixture.h"

using namespace th;

namespace {

// Builds the smallest image the locator can walk. Offset 60 points to the signature at 0x40, the
// section count sits at 0x46, and with no optional header the section table starts at 0x40 + 24.
// Each memcpy fills one section's raw size and raw offset: 0x100 bytes at 0x200, then 0x100 at
// 0x300. The last section thus ends at 0x400, which leaves the other 0x400 bytes of the file
// behind it.
std::vector<uint8_t> SfxImage() {
    std::vector<uint8_t> pe(0x800, 0);
    pe[60] = 0x40;
    std::memcpy(&pe[0x40], "PE\0\0", 4);
    pe[0x46] = 2;  // two sections, no optional header
    const uint32_t raw[4] = {0x100, 0x200, 0x100, 0x300};
    std::memcpy(&pe[0x40 + 24 + 16], &raw[0], 8);
    std::memcpy(&pe[0x40 + 24 + 40 + 16], &raw[2], 8);
    return pe;
}

// Result code expected when the archive open fails. Bit 0x08 is tested before 0x01, so flags 0x09
// give 14, not 11; bits 0x02 and 0x04 have no code of their own and give 9.
uint16_t ArchiveFailure(uint16_t flags) { return (flags & 0x08) ? 14 : (flags & 0x01) ? 11 : 9; }

// Outcome of one session. The start and end fields are readings of the host's call counter and
// form half-open ranges, so a failed call's index tells which phase it hit. After a failed open
// they all stay 0.
struct Session {
    uint16_t openResult = 0;
    size_t rows = 0;
    int endReports = 0;
    long listingStart = 0, listingEnd = 0;
    long extractStart[3] = {}, extractEnd[3] = {};
    uint16_t extractResult[3] = {};
    bool extractWhole[3] = {};
    int entryStreamsLeftOpen = 0;
};

// Runs the phases in a fixed order, so a rerun makes the same host calls up to the one that is
// failed. The stream count taken after the section call is the baseline: each later step must
// return to it, and any surplus is an entry stream left open.
Session RunSession(FilterInstance& f, uint16_t fileId) {
    Session s;
    Stream* dest = f.host.NewStream("dest");
    s.openResult = f.Open(fileId);
    if (s.openResult != 0) return s;
    VwStreamSection(nullptr, f.proc);
    const int streamsOfArchive = f.host.OpenStreams();

    s.listingStart = f.host.calls;
    // An entry open that fails with a status other than the end ends the read without an end
    // report, and the next read tries the same index again. The limit of four keeps a listing that
    // never reports its end from looping forever.
    for (int i = 0; i < 4 && f.out.endReports == 0; ++i) {
        f.Read();
        s.entryStreamsLeftOpen += f.host.OpenStreams() - streamsOfArchive;
    }
    s.listingEnd = f.host.calls;
    s.rows = f.out.rows.size();
    s.endReports = f.out.endReports;

    for (uint32_t n = 1; n <= 3; ++n) {
        // Emptied each time, because the comparison below must see this entry's bytes alone.
        // Request numbers start at 1, while the arrays and the host's entries start at 0.
        dest->written.clear();
        ExtractRequest request{};
        request.dest = dest;
        request.kind = EXTRACT_BY_NUMBER;
        request.number = n;
        // A start value no expected code uses, so the comparison below shows that the extraction
        // also stored its result through the pointer.
        uint16_t result = 0xFFFF;
        s.extractStart[n - 1] = f.host.calls;
        s.extractResult[n - 1] = f.Extract(&request, &result);
        s.extractEnd[n - 1] = f.host.calls;
        EXPECT_EQ(result, s.extractResult[n - 1]);
        s.extractWhole[n - 1] = dest->written == f.host.entries[n - 1].data;
        s.entryStreamsLeftOpen += f.host.OpenStreams() - streamsOfArchive;
    }
    return s;
}

struct Fault {
    int32_t status;
    uint16_t flags;
};

TEST(FaultSweep, EveryFailedHostCallEndsAsTheTablesSay) {
    // The first seven vary the status without flags. The next four hold the status at -1 and set
    // one flag each, so that a code can only come from the flag. The last combines the end status
    // -5 with two flags, to show which of them decides.
    const Fault faults[] = {{-3, 0},      {-4, 0},    {-5, 0},    {-9, 0},    {-2, 0},    {1, 0},
                            {0x10000, 0}, {-1, 0x01}, {-1, 0x02}, {-1, 0x04}, {-1, 0x08}, {-5, 0x09}};
    int runs = 0;
    for (uint16_t fileId : {uint16_t{1826}, uint16_t{1827}, uint16_t{1820}}) {
        long total = 0;
        {
            FilterInstance probe;  // a clean run counts the calls
            probe.host.entries = {Entry(u"a/1", 3, 1000000000u, {1, 2, 3}),
                                  Entry(u"b", 40000, 0, std::vector<uint8_t>(40000, 7)), Entry(u"c", 0, 0)};
            probe.file->data = SfxImage();
            const Session clean = RunSession(probe, fileId);
            ASSERT_EQ(clean.openResult, 0);
            ASSERT_EQ(clean.rows, 3u);
            // Taken for each file id, as opening may need a different number of calls. It is read
            // before any VwStreamClose, so the sweep covers opening, listing and extraction but
            // not the final close.
            total = probe.host.calls;
        }
        for (long call = 0; call < total; ++call) {
            for (const Fault& fault : faults) {
                // The heap is reset before the fixture exists and counted after its scope has
                // ended, so the instance's own block must be gone too. That is why the results are
                // copied to variables outside the scope.
                if (CountingHeap::Supported()) CountingHeap::Reset();
                Session s;
                std::string failed;
                bool anyClosedTwice = false;
                int openAfterClose = 0;
                {
                    FilterInstance f;
                    f.host.entries = {Entry(u"a/1", 3, 1000000000u, {1, 2, 3}),
                                      Entry(u"b", 40000, 0, std::vector<uint8_t>(40000, 7)), Entry(u"c", 0, 0)};
                    f.file->data = SfxImage();
                    f.host.failCall = call;
                    f.host.failStatus = fault.status;
                    f.host.failFlags = fault.flags;
                    s = RunSession(f, fileId);
                    failed = f.host.failedCall;
                    VwStreamClose(nullptr, f.proc);
                    anyClosedTwice = f.host.AnyClosedTwice();
                    openAfterClose = f.host.OpenStreams();
                }
                ++runs;
                const std::string where = std::to_string(fileId) + " call " + std::to_string(call) + " " + failed +
                                          " status " + std::to_string(fault.status) + " flags " +
                                          std::to_string(fault.flags);
                // An empty name would mean that the chosen call was never reached and the run
                // tested nothing.
                ASSERT_FALSE(failed.empty()) << where;
                EXPECT_FALSE(anyClosedTwice) << where;
                EXPECT_EQ(openAfterClose, 0) << where;
                EXPECT_EQ(s.entryStreamsLeftOpen, 0) << where;
                if (CountingHeap::Supported()) {
                    const HeapCounts heap = CountingHeap::Counts();
                    EXPECT_EQ(heap.live, 0) << where;
                    EXPECT_EQ(heap.badFrees, 0) << where;
                }

                // The text ",type=4" also begins ",type=44", which entry opens carry. Those go via
                // the archive, so the test on host or range keeps them out.
                const bool archiveOpen =
                    failed.find(",type=4") != std::string::npos &&
                    (failed.find("via=host") != std::string::npos || failed.find("via=range") != std::string::npos);
                // The second condition is needed because a failed open leaves listingStart at 0,
                // and no call index is below that.
                if (call < s.listingStart || s.openResult != 0) {
                    // Failed while opening: the locator, info 24 or the archive open.
                    const bool info24 = failed == "GetInfo(host,24)";
                    if (info24) {
                        EXPECT_EQ(s.openResult, 0) << where << ": 32-bit adapters serve as well";
                    } else if (archiveOpen) {
                        EXPECT_EQ(s.openResult, ArchiveFailure(fault.flags)) << where;
                    } else {
                        EXPECT_EQ(s.openResult, 9) << where;
                    }
                    continue;
                }
                if (call < s.listingEnd) {
                    const bool entryOpen = failed.rfind("Open(via=archive", 0) == 0;
                    // Status -5 from an entry open means there are no more entries. Failing the
                    // open of index 1 this way gives one row and a regular end report.
                    if (entryOpen && fault.status == -5) {
                        EXPECT_LE(s.rows, 3u) << where << ": the listing ends where the host said it did";
                        EXPECT_EQ(s.endReports, 1) << where;
                    } else {
                        EXPECT_EQ(s.rows, 3u) << where << ": a failed query leaves a cell empty, the listing goes on";
                        EXPECT_EQ(s.endReports, 1) << where;
                    }
                }
                // A fault may touch only the extraction it falls in. With status -3 on a read of
                // the second entry, that one must return 9, while the first and third return 0 and
                // deliver all their bytes.
                for (int k = 0; k < 3; ++k) {
                    const bool here = call >= s.extractStart[k] && call < s.extractEnd[k];
                    uint16_t expected = 0;
                    if (here && failed.rfind("Open(via=archive", 0) == 0)
                        expected = ExpectedEntryOpenCode(fault.status, fault.flags);
                    if (here && (failed.rfind("Read(", 0) == 0 || failed.rfind("Write(", 0) == 0)) {
                        // Status -9 on a read or write counts as no error here, so the extraction
                        // still returns 0.
                        expected = fault.status == -9 || fault.status == 0 ? 0 : 9;
                    }
                    EXPECT_EQ(s.extractResult[k], expected) << where << " extraction " << k + 1;
                    if (!here) {
                        EXPECT_TRUE(s.extractWhole[k]) << where << " extraction " << k + 1;
                    }
                }
            }
        }
    }
    // Guards against a sweep that shrinks unnoticed: with 12 faults per call, the three file ids
    // together must make at least 84 host calls.
    EXPECT_GT(runs, 1000);
}

}  // namespace
