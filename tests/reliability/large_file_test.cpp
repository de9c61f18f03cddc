// Files past 32 bits, made cheaply at test time as sparse files: an entry
// of more than 4 GiB, and a self-extracting file of several GiB whose
// payload begins just below 2^32. Their holes read as zeros and take no
// disk space; a few marks make every region of the data recognisable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "command_under_test.h"
#include "crafted_archives.h"
#include "filter_harness.h"

namespace rel {
namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;

// The bytes of a sparse entry at [offset, offset + size): zeros but for
// the marks.
class SparseExpectation {
public:
    explicit SparseExpectation(const CraftedEntry& entry) : entry_(entry) {}

    // Checks the next `size` bytes; false when any differs. The marks are
    // in order and apart.
    bool Next(const char* data, size_t size) {
        const uint64_t begin = position_;
        const uint64_t end = begin + size;
        uint64_t at = begin;
        for (const auto& [start, bytes] : entry_.marks) {
            const uint64_t stop = start + bytes.size();
            if (stop <= at || start >= end) continue;
            if (start > at && !Zeros(data + (at - begin), start - at)) return false;
            const uint64_t from = std::max(start, at);
            const uint64_t to = std::min(stop, end);
            if (std::memcmp(data + (from - begin), bytes.data() + (from - start), to - from) != 0) return false;
            at = to;
        }
        if (!Zeros(data + (at - begin), end - at)) return false;
        position_ = end;
        return true;
    }
    uint64_t position() const { return position_; }

private:
    static bool Zeros(const char* data, uint64_t size) {
        static const std::vector<char> zeros(1 << 16, '\0');
        for (uint64_t done = 0; done < size; done += zeros.size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), size - done));
            if (std::memcmp(data + done, zeros.data(), n) != 0) return false;
        }
        return true;
    }

    const CraftedEntry& entry_;
    uint64_t position_ = 0;
};

// A destination that compares what it is given with the expected bytes.
struct CheckingSink {
    HostIO io{nullptr, nullptr, &Write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    SparseExpectation* expected;
    bool same = true;

    static int32_t Write(HostIO* io, const void* buffer, uint32_t count, uint32_t* put) {
        auto* self = reinterpret_cast<CheckingSink*>(io);
        self->same = self->same && self->expected->Next(static_cast<const char*>(buffer), count);
        *put = count;
        return 0;
    }
};
static_assert(offsetof(CheckingSink, io) == 0);

CraftedEntry HugeEntry() {
    CraftedEntry e;
    e.name = u"huge.bin";
    e.sparseSize = k4GiB + (1 << 20) + 3;
    e.marks = {{0, "head"}, {k4GiB - 2, "across"}, {e.sparseSize - 4, "tail"}};
    return e;
}

// An entry of 4 GiB and more: its size shows no value, its bytes come out
// whole, and the entry after it (whose data lies past 4 GiB) too.
TEST(LargeFiles, EntryOverFourGiB) {
    rt::ScratchDir dir;
    const CraftedEntry huge = HugeEntry();
    WriteSevenZip(dir / "huge.7z", {huge, File(u"after.txt", "after")});

    rt::OpenedFile opened(dir / "huge.7z");
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    refhost::ListEnd end{};
    const std::vector<refhost::Row> rows = opened.List(&end);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].size.has_value());
    EXPECT_EQ(rows[1].size, 5u);

    SparseExpectation expected(huge);
    CheckingSink sink{{nullptr, nullptr, &CheckingSink::Write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
                      &expected};
    EXPECT_EQ(opened.session().Extract(1, &sink.io).code, 0);
    EXPECT_TRUE(sink.same) << "bytes differ near " << expected.position();
    EXPECT_EQ(expected.position(), huge.sparseSize);
    std::string after;
    EXPECT_EQ(opened.Extract(2, &after), 0);
    EXPECT_EQ(after, "after");

    // The command: no size in the listing, every byte on standard output.
    const std::string command = rt::Command();
    const rt::RunResult list = rt::RunTool({command, "list", "--csv", "huge.7z"}, dir.path());
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("huge.7z,1,huge.bin,,2020-01-01T00:00:00"), std::string::npos) << list.out;
    FILE* pipe = ::popen(("'" + command + "' extract '" + (dir / "huge.7z").string() + "' 1 --stdout").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    SparseExpectation piped(huge);
    bool same = true;
    std::vector<char> buffer(1 << 20);
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        same = same && piped.Next(buffer.data(), n);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_TRUE(same) << "bytes differ near " << piped.position();
    EXPECT_EQ(piped.position(), huge.sparseSize);
}

// A self-extracting file of 6 GiB: the image's last section ends just
// below 2^32, where a real 7z archive begins and runs across 2^32. When the
// section's end passes 2^32 instead, the 32-bit sum wraps (as the PE
// format's 32-bit fields do) and the appended data seems to begin near the
// file's start; the whole of it is searched, so the archive 4 GiB further
// on is found all the same, while one that lies before the wrapped offset
// is not: the command says so.
TEST(LargeFiles, PayloadNearTheEndOf32Bits) {
    ASSERT_TRUE(rt::Have("7zz")) << "7zz is not installed";
    rt::ScratchDir dir;
    rt::WriteFile(dir / "src" / "a.txt", rt::TextBytes(20000, 1));
    rt::WriteFile(dir / "src" / "b.bin", rt::NoiseBytes(9000, 2));
    ASSERT_EQ(rt::RunTool({"7zz", "a", "-bso0", "payload.7z", "src"}, dir.path()).exitCode, 0);
    const std::string payload = rt::ReadFile(dir / "payload.7z");
    const std::string command = rt::Command();

    const struct {
        const char* label;
        uint64_t sectionEnd;  // PointerToRawData + SizeOfRawData, before the 32-bit sum
        uint64_t payloadAt;
        int exitCode;
        const char* says;
    } cases[] = {
        {"below_2^32", k4GiB - 4096, k4GiB - 4096, 0, ""},
        {"past_2^32", k4GiB + 4096, k4GiB + 4096, 0, ""},
        {"wrapped_past_the_payload", k4GiB + (1u << 20), 0x800, 4, "not an archive the filter reads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const uint32_t pointer = 0x400;
        const auto size = static_cast<uint32_t>(c.sectionEnd - pointer);
        const fs::path file = dir / "sfx.exe";
        rt::WriteFile(file, PeHeaders(pointer, size, pointer));
        fs::resize_file(file, 6 * k4GiB / 4);
        {
            FILE* out = std::fopen(file.c_str(), "r+b");
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(::fseeko(out, static_cast<off_t>(c.payloadAt), SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(payload.data(), 1, payload.size(), out), payload.size());
            ASSERT_EQ(std::fclose(out), 0);
        }
        const rt::RunResult list = rt::RunTool({command, "list", "sfx.exe"}, dir.path());
        EXPECT_EQ(list.signal, 0);
        EXPECT_EQ(list.exitCode, c.exitCode) << list.err;
        EXPECT_NE(list.err.find(c.says), std::string::npos) << list.err;
        const rt::RunResult run = rt::RunTool({command, "extract", "sfx.exe", "--all", "-d", "out"}, dir.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (c.exitCode == 0) {
            std::map<std::string, std::string> packed;
            for (const auto& [path, bytes] : rt::TreeFiles(dir / "src")) packed["src/" + path] = bytes;
            EXPECT_EQ(rt::TreeFiles(dir / "out"), packed);
            // Forced to the self-extracting ID, through the filter directly.
            rt::OpenedFile opened(file, ARCFILTER_FILE_ID_7Z_SFX);
            EXPECT_EQ(opened.openCode(), 0);
        } else {
            // The filter walked the headers and found no archive at the
            // wrapped offset.
            rt::OpenedFile opened(file, ARCFILTER_FILE_ID_7Z_SFX);
            EXPECT_EQ(opened.openCode(), ARCFILTER_E_FLAG_08);
            const rt::RunResult forced = rt::RunTool({command, "list", "--file-id", "1827", "sfx.exe"}, dir.path());
            EXPECT_EQ(forced.signal, 0);
            EXPECT_EQ(forced.exitCode, 4) << forced.err;
            EXPECT_NE(forced.err.find("not a 7z archive"), std::string::npos) << forced.err;
        }
        fs::remove_all(dir / "out");
    }
}

}  // namespace
}  // namespace rel
