// VwStreamOpen and VwStreamClose: the file-ID table, the adapter choice,
// the archive open record, result codes, and the order of closes.
#include <cstring>

#include "filter_fixture.h"

using namespace th;

namespace {

// Copies out the open record stored for one log line. The size check catches a record of another
// kind, and at() throws if the line does not exist.
ArchiveOpenParams RecordAt(const ScriptedHost& host, size_t line) {
    ArchiveOpenParams p;
    EXPECT_EQ(host.records.at(line).size(), sizeof p);
    std::memcpy(&p, host.records.at(line).data(), sizeof p);
    return p;
}

// A PE image with one section header and no optional header; its payload
// starts at 0x300.
std::vector<uint8_t> OneSectionImage() {
    // The optional header size stays zero, which puts the section header at 0x40 + 24 = 88, with
    // its raw size at 104 and raw pointer at 108. The payload start is then 0x200 + 0x100.
    std::vector<uint8_t> pe(1024, 0);
    // Sets the low byte of the little-endian e_lfanew. The other three bytes are already zero.
    pe[60] = 0x40;
    std::memcpy(&pe[0x40], "PE\0\0", 4);
    pe[0x46] = 1;
    const uint32_t size = 0x100, pointer = 0x200;
    std::memcpy(&pe[0x40 + 24 + 16], &size, 4);
    std::memcpy(&pe[0x40 + 24 + 20], &pointer, 4);
    return pe;
}

// Expected types for one file ID: archiveType is used when the archive is opened, entryType when a
// read opens an entry through that archive. Zero in both marks an ID without a mapping.
struct FileIdCase {
    uint16_t fileId;
    uint32_t archiveType;
    uint32_t entryType;
    bool locator;  // the payload is located first and the archive opens from its range
};

const FileIdCase kFileIdCases[] = {
    {1820, 41, 42, false}, {1826, 43, 44, false}, {1827, 43, 44, true}, {1821, 0, 0, false}, {0, 0, 0, false},
};

// Opens each ID and checks the route, the type and the record. For 1827 the archive opens through
// the range, with the range in the slot. The other IDs go straight to the host after one
// information query.
TEST(StreamOpen, MapsFileIdsToArchiveAndEntryTypes) {
    for (const auto& c : kFileIdCases) {
        FilterInstance f;
        // One entry is needed so that the read further down has something to open.
        f.host.entries = {Entry(u"x")};
        f.file->data = OneSectionImage();  // read only by the locator
        // The scripted host knows no archive of type 0; it hands over one of its own.
        if (c.archiveType == 0) f.file->opens.push_back({0, 0, SlotOutcome::Custom, f.host.NewFile("archive")});
        // Every byte of the value differs, so a cut or swapped half would show in openValue below.
        ASSERT_EQ(f.Open(c.fileId, 0x1122334455667788ull), 0) << c.fileId;
        const std::string type = std::to_string(c.archiveType);
        if (c.locator) {
            EXPECT_EQ(f.host.log.at(1), "Seek64(host,0,60)") << c.fileId;
            EXPECT_EQ(f.host.Calls("Open"), (Lines{"Open(via=host,slot=null,type=8,mode=9)",
                                                   "Open(via=range,slot=range,type=" + type + ",mode=9)"}))
                << c.fileId;
        } else {
            EXPECT_EQ(f.host.log, (Lines{"GetInfo(host,24)", "Open(via=host,slot=host,type=" + type + ",mode=9)"}))
                << c.fileId;
        }
        // The archive open is the last call on both routes, so its record sits at the last index.
        const ArchiveOpenParams p = RecordAt(f.host, f.host.log.size() - 1);
        EXPECT_EQ(p.fileId, c.fileId);
        EXPECT_EQ(p.openValue, 0x1122334455667788ull);
        EXPECT_EQ(p.flags, 0u);

        // The rows of type 0 stop here, as they have no entry type to check.
        if (c.archiveType != 0) {
            f.host.ClearLog();
            f.Read();
            EXPECT_EQ(f.host.log.at(0), "Open(via=archive,slot=null,type=" + std::to_string(c.entryType) + ",mode=9)")
                << c.fileId;
        }
    }
}

// The file IDs the host learns from the information queries are the ones
// that open an archive: each of them is a case above with archive types.
TEST(StreamOpen, EveryFileIdReportedOpensAnArchiveType) {
    uint16_t count = 0;
    ASSERT_EQ(VwGetInfo(&count, 6), 1);
    // The one extra element is a guard. It keeps 0xFFFF only if the second query writes no more
    // IDs than the first one counted.
    std::vector<uint16_t> ids(count + 1u, 0xFFFF);
    ASSERT_EQ(VwGetInfo(ids.data(), 7), 1);
    EXPECT_EQ(ids.back(), 0xFFFF) << "id 7 wrote more file IDs than id 6 counts";
    ids.pop_back();
    for (uint16_t id : ids) {
        const FileIdCase* found = nullptr;
        for (const auto& c : kFileIdCases) {
            if (c.fileId == id) found = &c;
        }
        // Must be an ASSERT: it leaves the test before the null pointer is used below.
        ASSERT_NE(found, nullptr) << "reported file ID " << id << " has no open case";
        EXPECT_NE(found->archiveType, 0u) << id;
        EXPECT_NE(found->entryType, 0u) << id;
    }
}

// An ID outside the table is not refused up front. The host gets the request with type 0, and its
// failure flags give the result as for a known ID.
TEST(StreamOpen, UnknownFileIdStillOpensWithTypeZeroAndMapsItsFailure) {
    FilterInstance f;
    f.file->opens.push_back({-7, HOSTIO_FLAG_01, SlotOutcome::Null});
    EXPECT_EQ(f.Open(4242), 11);
    EXPECT_EQ(f.host.Calls("Open"), (Lines{"Open(via=host,slot=host,type=0,mode=9)"}));
}

struct FailureCase {
    uint16_t flags;
    uint16_t result;
};

// Bit 0x08 gives 14 and is tested before bit 0x01, which gives 11; anything else gives 9. So 0x09
// yields 14, while 0xF1 yields 11 because its upper four bits do not count.
TEST(StreamOpen, FailedOpenMapsTheFlagsLowByte) {
    const FailureCase cases[] = {{0x09, 14}, {0x08, 14}, {0x01, 11}, {0x02, 9},
                                 {0x04, 9},  {0x00, 9},  {0xF1, 11}, {0xF6, 9}};
    for (const auto& c : cases) {
        for (uint16_t fileId : {uint16_t{1820}, uint16_t{1826}}) {
            FilterInstance f;
            f.file->opens.push_back({-3, c.flags, SlotOutcome::Null});
            EXPECT_EQ(f.Open(fileId), c.result) << "flags " << c.flags;
            VwStreamClose(nullptr, f.proc);
            // The stream belongs to the host, so neither the failed open nor the close may close
            // it.
            EXPECT_EQ(f.file->closes, 0);
        }
    }
}

// The status 0x40000000 has only zeros in its low 16 bits and still counts as a failure. With
// flags of 0 the result is 9.
TEST(StreamOpen, FlagsAboveTheLowByteAndTheStatusValueAreNotExamined) {
    FilterInstance f;
    // A host whose open sets a high flag bit only and fails with an odd status.
    f.file->opens.push_back({0x40000000, 0, SlotOutcome::Null});
    EXPECT_EQ(f.Open(1826), 9);
}

// The host stream is passed in through the slot, and this failed open leaves it there. If it
// stayed, VwStreamClose would take it for an archive and close it.
TEST(StreamOpen, SlotLeftHoldingTheHostStreamIsCleared) {
    FilterInstance f;
    f.file->opens.push_back({-1, 0, SlotOutcome::Untouched});
    EXPECT_EQ(f.Open(1826), 9);
    f.host.ClearLog();
    VwStreamClose(nullptr, f.proc);
    f.Read();
    EXPECT_TRUE(f.host.log.empty()) << "the host's own stream must never be closed or used";
    EXPECT_EQ(f.file->closes, 0);
}

// A stream other than the host's is kept in the slot after the failure, and the later close
// releases it, so a caller must still call VwStreamClose after a failed open.
TEST(StreamOpen, StreamLeftInTheSlotByAFailedOpenIsClosedByClose) {
    FilterInstance f;
    Stream* leftover = f.host.NewStream("leftover");
    f.file->opens.push_back({-1, HOSTIO_FLAG_08, SlotOutcome::Custom, leftover});
    EXPECT_EQ(f.Open(1820), 14);
    f.host.ClearLog();
    VwStreamClose(nullptr, f.proc);
    EXPECT_EQ(f.host.log, (Lines{"Close(leftover)"}));
}

TEST(StreamOpen, ChoosesThirtyTwoBitAdaptersWhenInfo24Fails) {
    FilterInstance f;
    f.file->info24 = -1;
    f.file->data.assign(64, 0);  // too short to hold a header after e_lfanew
    // Makes e_lfanew 16. The four bytes there are zero, so the walk ends at the signature after
    // two seeks and two reads, all in their 32-bit form.
    f.file->data[60] = 0x10;
    EXPECT_EQ(f.Open(1827), 9);
    EXPECT_EQ(f.host.log,
              (Lines{"GetInfo(host,24)", "Seek(host,0,60)", "Read(host,4)", "Seek(host,0,16)", "Read(host,4)"}));
}

// Reopens the same instance after a full read and close. Getting both rows again shows that
// reading restarts at the first entry and that the output routines need no second installation.
TEST(StreamOpen, ResetsPositionButKeepsOutputRoutinesAndUserValues) {
    FilterInstance f;
    f.host.entries = {Entry(u"a"), Entry(u"b")};
    f.OpenArchive();
    f.Read();
    VwStreamClose(nullptr, f.proc);
    f.host.ClearLog();
    f.out.Clear();
    ASSERT_EQ(f.Open(1826), 0);
    // Starts at 0xFF so that the zeros checked below must have been written by VwGetData.
    uint8_t position[2] = {0xFF, 0xFF};
    VwGetData(position, f.proc);
    EXPECT_EQ(position[0], 0);
    EXPECT_EQ(position[1], 0);
    f.Read();
    EXPECT_EQ(f.out.rows.size(), 2u);
    EXPECT_EQ(f.out.userMismatches, 0);
}

// The archive reads through the range, so it has to be closed first. The second call must find
// both slots empty and close nothing.
TEST(StreamClose, ClosesTheArchiveThenTheRangeOnceEach) {
    FilterInstance f;
    f.file->data = OneSectionImage();
    ASSERT_EQ(f.Open(1827), 0);
    f.host.ClearLog();
    VwStreamClose(nullptr, f.proc);
    VwStreamClose(nullptr, f.proc);
    EXPECT_EQ(f.host.log, (Lines{"Close(archive)", "Close(range)"}));
    EXPECT_FALSE(f.host.AnyClosedTwice());
}

// Closing is allowed before any open: the empty slots lead to no host call.
TEST(StreamClose, OnAFreshInstanceClosesNothing) {
    FilterInstance f;
    VwStreamClose(nullptr, f.proc);
    EXPECT_TRUE(f.host.log.empty());
}

}  // namespace
