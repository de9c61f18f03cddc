// The stream an entry is copied into when a writer is to put it in place:
// it keeps the bytes up to its capacity in order, and past it only counts
// them, each write taken whole as the filter's copy needs.
#include "cli/files/memory_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cli::files::MemorySink;

std::string Kept(const MemorySink& sink) {
    const std::span<const uint8_t> bytes = sink.bytes();
    return std::string(bytes.begin(), bytes.end());
}

TEST(MemorySink, KeepsUpToItsCapacityAndCountsEveryByte) {
    const struct {
        size_t capacity;
        std::vector<std::string> writes;
        std::string kept;
    } cases[] = {
        {10, {"abc", "defg"}, "abcdefg"},
        {5, {"abc", "defg", "hi"}, "abcde"},
        {0, {"abc"}, ""},
        {4, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        MemorySink sink(c.capacity);
        std::vector<uint64_t> seen;
        sink.Observe(
            [](uint64_t total, void* cookie) { static_cast<std::vector<uint64_t>*>(cookie)->push_back(total); }, &seen);
        HostIO* io = sink.io();
        uint64_t total = 0;
        std::vector<uint64_t> totals;
        for (const std::string& bytes : c.writes) {
            uint32_t put = 0;
            EXPECT_EQ(io->IOWrite(io, bytes.data(), static_cast<uint32_t>(bytes.size()), &put), 0);
            EXPECT_EQ(put, bytes.size());
            total += bytes.size();
            totals.push_back(total);
        }
        EXPECT_EQ(Kept(sink), c.kept);
        EXPECT_EQ(sink.written(), total);
        EXPECT_EQ(seen, totals);
    }
}

TEST(MemorySink, OffersNothingButWrites) {
    MemorySink sink(8);
    HostIO* io = sink.io();
    char buffer[4];
    uint32_t got = 7;
    EXPECT_NE(io->IORead(io, buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_NE(io->IOSeek(io, HOSTIO_SEEK_SET, 0), 0);
    uint64_t position = 0;
    EXPECT_NE(io->IOTell64(io, &position), 0);
    EXPECT_EQ(io->IOClose(io), 0);
    // Closing leaves the sink to its owner: it still takes bytes.
    uint32_t put = 0;
    EXPECT_EQ(io->IOWrite(io, "ok", 2, &put), 0);
    EXPECT_EQ(Kept(sink), "ok");
}

}  // namespace
