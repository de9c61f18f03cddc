// The payload locator of self-extracting files, seen through VwStreamOpen
// with file ID 1827: every seek and read it makes, its failures, and the
// range record it passes to the host.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "filter_fixture.h"

using namespace th;

namespace {

// The two header fields the locator reads for a section. Their 32-bit sum, rawPointer + rawSize of
// the last header, is where the payload starts.
struct Section {
    uint32_t rawSize;
    uint32_t rawPointer;
};

// Describes a small image whose defaults put the section table at 0x80 + 24 + 0xF0 = 392. Tests
// change single fields before Build, and the fields need not agree: sectionCount can claim more
// headers than sections holds, and fileSize can cut the file inside its own headers.
struct PeImage {
    uint32_t lfanew = 0x80;
    uint16_t optionalHeaderSize = 0xF0;
    std::vector<Section> sections = {{0x200, 0x400}};
    std::optional<uint16_t> sectionCount;  // default: sections.size()
    size_t fileSize = 0x1000;

    // Lays out the headers at full length first and cuts to fileSize last, so even a 62-byte file
    // is built without writing outside the vector.
    std::vector<uint8_t> Build() const {
        const size_t table = lfanew + 24u + optionalHeaderSize;
        // The larger of the two sizes keeps the header writes below in bounds when fileSize ends
        // before the section table does.
        std::vector<uint8_t> b(std::max(fileSize, table + 40 * sections.size()), 0);
        b[0] = 'M';
        b[1] = 'Z';
        std::memcpy(&b[60], &lfanew, 4);
        std::memcpy(&b[lfanew], "PE\0\0", 4);
        const uint16_t machine = 0x8664;
        std::memcpy(&b[lfanew + 4], &machine, 2);
        // Only the count written to the header is overridden. The loop below still writes just the
        // entries in sections.
        const uint16_t count = sectionCount.value_or(static_cast<uint16_t>(sections.size()));
        std::memcpy(&b[lfanew + 6], &count, 2);
        std::memcpy(&b[lfanew + 20], &optionalHeaderSize, 2);
        for (size_t i = 0; i < sections.size(); ++i) {
            // Nonzero filler makes a read at a wrong offset within the 40-byte header show up as a
            // wrong start instead of passing as zero.
            std::memset(&b[table + 40 * i], 0x5A, 16);  // name and addresses: never read
            std::memcpy(&b[table + 40 * i + 16], &sections[i].rawSize, 4);
            std::memcpy(&b[table + 40 * i + 20], &sections[i].rawPointer, 4);
        }
        // This is where a short fileSize takes effect. With 62, e_lfanew at offset 60 keeps only
        // two of its four bytes.
        b.resize(fileSize);
        return b;
    }
};

// Returns the record of the first range open by using the same index in log and records, so both
// must grow together. The comma in the search text keeps type 8 from matching a longer number that
// starts with 8. If there is no such call, the test is marked failed and a value-initialised
// record is returned, so the caller's remaining checks still run.
RangeOpenParams RangeRecord(const ScriptedHost& host) {
    for (size_t i = 0; i < host.log.size(); ++i) {
        if (host.log[i].find("type=8,") != std::string::npos) {
            RangeOpenParams p;
            std::memcpy(&p, host.records[i].data(), sizeof p);
            return p;
        }
    }
    ADD_FAILURE() << "no range open";
    return {};
}

// Pins the exact call order. From the signature at 128, the relative seeks of 2 and 12 reach
// offsets 6 and 20 of the PE header. The seek of 242 is the optional header's 240 bytes plus the 2
// bytes left before it. Each section header takes 16 + 4 + 4 + 16 = 40 bytes, which leaves the
// stream at the next header.
TEST(Locator, WalksTheHeadersStepByStep) {
    FilterInstance f;
    PeImage pe;
    pe.sections = {{0x600, 0x400}, {0x200, 0xA00}};
    f.file->data = pe.Build();
    ASSERT_EQ(f.Open(1827), 0);
    EXPECT_EQ(f.host.log, (Lines{
                              "GetInfo(host,24)",
                              "Seek64(host,0,60)",
                              "Read(host,4)",  // e_lfanew
                              "Seek64(host,0,128)",
                              "Read(host,4)",  // signature
                              "Seek64(host,1,2)",
                              "Read(host,2)",  // NumberOfSections
                              "Seek64(host,1,12)",
                              "Read(host,2)",        // SizeOfOptionalHeader
                              "Seek64(host,1,242)",  // to the section table
                              "Seek64(host,1,16)",
                              "Read(host,4)",
                              "Read(host,4)",
                              "Seek64(host,1,16)",
                              "Seek64(host,1,16)",
                              "Read(host,4)",
                              "Read(host,4)",
                              "Seek64(host,1,16)",
                              "Seek64(host,2,0)",
                              "Tell64(host)",
                              "Open(via=host,slot=null,type=8,mode=9)",
                              "Open(via=range,slot=range,type=43,mode=9)",
                          }));
    const RangeOpenParams range = RangeRecord(f.host);
    EXPECT_EQ(range.parent, static_cast<HostIO*>(f.file));
    // The second header gives 0xA00 + 0x200 = 0xC00.
    EXPECT_EQ(range.start, 0xC00u);
    // The bound is start + file size - 1, here 0x1BFF, and is not cut to the last file offset,
    // 0xFFF.
    EXPECT_EQ(range.bound, 0xC00u + 0x1000u - 1u);
    EXPECT_EQ(f.file->position, 0x1000u) << "the host stream is left at its end";
}

// One image layout with the start and bound expected in the range record. The what text names the
// case in failure messages, since all cases share one test.
struct RangeCase {
    const char* what;
    std::vector<Section> sections;
    uint16_t optionalHeaderSize;
    size_t fileSize;
    uint64_t start;
    uint64_t bound;
};

// Checks the arithmetic alone. In the worked example 512 + 256 = 768 and 768 + 900 - 1 = 1667. The
// last header wins even if an earlier section ends further on: 0x500 is used although the first
// section ends at 0x3000. The sum is kept to 32 bits, so 0xFFFFFFF0 + 0x20 gives 0x10.
TEST(Locator, PayloadStartsAfterTheLastSectionHeadersRawData) {
    const RangeCase cases[] = {
        {"worked example", {{256, 512}}, 0xF0, 900, 768, 1667},
        {"the last header decides", {{0x1000, 0x2000}, {0x100, 0x400}}, 0xF0, 0x4000, 0x500, 0x500 + 0x4000 - 1},
        {"no optional header", {{16, 0x200}}, 0, 0x300, 0x210, 0x210 + 0x300 - 1},
        {"a sum past 2^32 wraps", {{0x20, 0xFFFFFFF0u}}, 0xF0, 0x400, 0x10, 0x10 + 0x400 - 1},
        {"zero raw data: the whole file", {{0, 0}}, 0xF0, 0x400, 0, 0x3FF},
        {"start past the end is passed on", {{0x1000, 0x1000}}, 0xF0, 0x400, 0x2000, 0x2000 + 0x400 - 1},
    };
    for (const auto& c : cases) {
        FilterInstance f;
        PeImage pe;
        pe.sections = c.sections;
        pe.optionalHeaderSize = c.optionalHeaderSize;
        pe.fileSize = c.fileSize;
        f.file->data = pe.Build();
        EXPECT_EQ(f.Open(1827), 0) << c.what;
        const RangeOpenParams range = RangeRecord(f.host);
        EXPECT_EQ(range.start, c.start) << c.what;
        EXPECT_EQ(range.bound, c.bound) << c.what;
    }
}

// With a size of 0 the seek to the table is 0 + 2, covering only the two bytes after the size
// field.
TEST(Locator, NoOptionalHeaderPutsTheTableAt24PastTheSignature) {
    FilterInstance f;
    PeImage pe;
    pe.optionalHeaderSize = 0;
    f.file->data = pe.Build();
    ASSERT_EQ(f.Open(1827), 0);
    // Index 9 is the tenth call, the seek to the table. An identical seek at index 5 skips the
    // machine field, so searching by text would not tell them apart.
    EXPECT_EQ(f.host.log.at(9), "Seek64(host,1,2)");
}

// An information value of 5 leads to the 32-bit calls. The zero section puts the start at 0, so
// the bound shows the size directly: sign extension of 0xFFFFFFFF would give a bound with its
// upper 32 bits set.
TEST(Locator, ThirtyTwoBitSizeIsZeroExtended) {
    FilterInstance f;
    f.file->info24 = 5;
    PeImage pe;
    pe.sections = {{0, 0}};
    f.file->data = pe.Build();
    f.file->tell32Value = 0xFFFFFFFFu;
    ASSERT_EQ(f.Open(1827), 0);
    EXPECT_EQ(f.host.Calls("Tell"), (Lines{"Tell(host)"}));
    EXPECT_EQ(RangeRecord(f.host).bound, 0xFFFFFFFEu);  // 0 + 4294967295 - 1
}

// A failure is set up either by changing the image or by scripting results on the host stream.
struct FailCase {
    const char* what;
    std::function<void(PeImage&, Stream*)> setup;
    size_t callsMade;  // host calls after info 24 until the walk gave up; 0: not counted
};

// Result 9 covers bad headers and host failures alike. Section counts with the top bit set are
// refused right after they are read, before any further seek. Statuses such as 0x20000 and 0x10000
// must count as failures although their low 16 bits are zero, so a status cannot be narrowed to 16
// bits before it is tested.
TEST(Locator, EveryFailureEndsTheWalkWithResult9AndNoArchiveOpen) {
    const FailCase cases[] = {
        {"file of 62 bytes: short e_lfanew", [](PeImage& p, Stream*) { p.fileSize = 62; }, 2},
        {"seek to 60 fails", [](PeImage&, Stream* s) { s->seeks = {-3}; }, 1},
        {"read of e_lfanew fails",
         [](PeImage&, Stream* s) {
             // The status is -4 although the byte count is the full 4, so the count alone must not
             // decide success.
             s->reads = {{-4, 4}};
         },
         2},
        {"signature not PE\\0\\0", [](PeImage& p, Stream*) { p.lfanew = 0x1001; }, 4},
        {"section count 0", [](PeImage& p, Stream*) { p.sectionCount = 0; }, 6},
        {"section count 0x8000", [](PeImage& p, Stream*) { p.sectionCount = 0x8000; }, 6},
        {"section count 0xFFFF", [](PeImage& p, Stream*) { p.sectionCount = 0xFFFF; }, 6},
        {"machine seek fails",
         [](PeImage&, Stream* s) {
             // The first two seeks, to 60 and to the signature, succeed and the third fails: three
             // seeks and two reads make five calls.
             s->seeks = {0, 0, -2};
         },
         5},
        {"short section count",
         [](PeImage&, Stream* s) {
             // The third read reports success but delivers one of the two bytes asked for.
             s->reads = {{}, {}, {0, 1}};
         },
         6},
        {"section table past the end",
         [](PeImage& p, Stream*) {
             p.sectionCount = 3;
             // The file ends at 432, right after the first section header, so the walk runs out of
             // data at the second of the three claimed headers.
             p.fileSize = 0x80 + 24 + 0xF0 + 40;
         },
         0},
        {"tell fails", [](PeImage&, Stream* s) { s->tells = {-6}; }, 0},
        {"range open fails", [](PeImage&, Stream* s) { s->opens = {{-8}}; }, 0},
        {"open status with zero low half", [](PeImage&, Stream* s) { s->opens = {{0x10000}}; }, 0},
        {"seek status with zero low half", [](PeImage&, Stream* s) { s->seeks = {0x20000}; }, 1},
    };
    for (const auto& c : cases) {
        FilterInstance f;
        PeImage pe;
        c.setup(pe, f.file);
        const uint32_t lfanew = pe.lfanew;
        // An lfanew above 0x1000 is only a marker here. Building with 0x1001 would put the
        // signature beyond the file and test a short read instead of a mismatch.
        if (lfanew > 0x1000) pe.lfanew = 0x80;  // build a valid image, then point e_lfanew elsewhere
        f.file->data = pe.Build();
        if (lfanew > 0x1000) {
            // Offset 0x10 lies in the zero bytes before the PE header, so the signature read
            // succeeds and the comparison fails.
            const uint32_t wrong = 0x10;
            std::memcpy(&f.file->data[60], &wrong, 4);
        }
        EXPECT_EQ(f.Open(1827), 9) << c.what;
        // Covers both routes to an archive: through the range, and directly on the host with the
        // host in the slot. The range open itself has a null slot and is not matched.
        EXPECT_TRUE(f.host.Calls("Open(via=range").empty() && f.host.Calls("Open(via=host,slot=host").empty())
            << c.what << ": no archive open after a failed locator";
        if (c.callsMade > 0) {
            // The extra 1 is the GetInfo call that comes before the walk.
            EXPECT_EQ(f.host.log.size(), 1 + c.callsMade) << c.what;
        }
        VwStreamClose(nullptr, f.proc);
        EXPECT_EQ(f.host.OpenStreams(), 0) << c.what;
    }
}

TEST(Locator, FirstTwoBytesAreNotExamined) {
    FilterInstance f;
    PeImage pe;
    f.file->data = pe.Build();
    f.file->data[0] = 'X';
    f.file->data[1] = 'Y';
    EXPECT_EQ(f.Open(1827), 0);
}

// When the archive open fails, the open call itself closes the range and must also clear the slot.
// Otherwise the later VwStreamClose would close the same stream again.
TEST(Locator, FailedArchiveOpenClosesTheRangeOnce) {
    FilterInstance f;
    PeImage pe;
    f.file->data = pe.Build();
    // The range is made by hand so that the result of the open made through it can be scripted.
    Stream* range = f.host.NewFile("range");
    f.file->opens.push_back({0, 0, SlotOutcome::Custom, range});
    // The archive open through the range fails and leaves the range in the slot.
    range->opens.push_back({-1, HOSTIO_FLAG_01, SlotOutcome::Untouched});
    EXPECT_EQ(f.Open(1827), 11);
    EXPECT_EQ(f.host.Calls("Close"), (Lines{"Close(range)"}));
    f.host.ClearLog();
    VwStreamClose(nullptr, f.proc);
    EXPECT_TRUE(f.host.log.empty()) << "the range stream left in the slot must not be closed again";
    EXPECT_EQ(range->closes, 1);
}

// A real program built by the MinGW toolchain, with a 7z archive appended:
// the payload must start right at the end of the program image.
TEST(Locator, FindsThePayloadOfARealProgram) {
#ifdef _WIN32
    GTEST_SKIP() << "built by the Linux suite";
#else
    ASSERT_EQ(std::system("command -v x86_64-w64-mingw32-gcc-posix >/dev/null 2>&1"), 0)
        << "the MinGW compiler is not installed";
    // mkdtemp writes the generated name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/arcfilter-pe-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    {
        std::ofstream src(d + "/stub.c");
        src << "#include <stdio.h>\nint main(void) { puts(\"stub\"); return 0; }\n";
    }
    // The -s option strips the symbol table, which would otherwise follow the section data and
    // make the file longer than the end of its last section.
    ASSERT_EQ(std::system(("x86_64-w64-mingw32-gcc-posix -O2 -s -o " + d + "/stub.exe " + d + "/stub.c").c_str()), 0);
    std::ifstream exe(d + "/stub.exe", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(exe)), {});
    const size_t programLength = bytes.size();
    const std::string payload = "7z\xBC\xAF\x27\x1C payload bytes";
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // The bytes are already in memory, so the directory can go before the checks that may end the
    // test.
    std::system(("rm -rf " + d).c_str());

    FilterInstance f;
    f.file->data = bytes;
    ASSERT_EQ(f.Open(1827), 0);
    const RangeOpenParams range = RangeRecord(f.host);
    EXPECT_EQ(range.start, programLength);
    Stream* rangeStream = f.host.Find("range");
    ASSERT_NE(rangeStream, nullptr);
    // Although the bound lies beyond the end of the file, the range holds exactly the appended
    // bytes.
    EXPECT_EQ(std::string(rangeStream->data.begin(), rangeStream->data.end()), payload);
#endif
}

}  // namespace
