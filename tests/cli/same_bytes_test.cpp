// The check that keeps the nested walk out of a loop: an inner archive is
// one it is in only when its bytes are, not merely its size and digest.
#include "cli/nesting/same_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "refhost/stream/spool_stream.h"

namespace {

// Bytes read as a host stream serves them, a piece at a time: a read
// gives at most `piece` bytes, so that a compare meets short reads before
// the end.
class BytesStream {
public:
    explicit BytesStream(std::string bytes, uint32_t piece = 1000) : bytes_(std::move(bytes)), piece_(piece) {
        io_.IORead = &Read;
        io_.IOSeek64 = &Seek;
        io_.IOTell64 = &Tell;
    }
    HostIO* get() { return &io_; }

private:
    static BytesStream& Of(HostIO* io) { return *reinterpret_cast<BytesStream*>(io); }
    static int32_t Read(HostIO* io, void* buffer, uint32_t count, uint32_t* got) {
        BytesStream& s = Of(io);
        const uint64_t left = s.bytes_.size() - std::min<uint64_t>(s.position_, s.bytes_.size());
        *got = static_cast<uint32_t>(std::min<uint64_t>({count, left, s.piece_}));
        std::memcpy(buffer, s.bytes_.data() + s.position_, *got);
        s.position_ += *got;
        return *got == 0 && count > 0 ? HOSTIO_END_OF_DATA : 0;
    }
    static int32_t Seek(HostIO* io, uint16_t mode, int64_t offset) {
        BytesStream& s = Of(io);
        const int64_t base = mode == HOSTIO_SEEK_SET   ? 0
                             : mode == HOSTIO_SEEK_CUR ? static_cast<int64_t>(s.position_)
                                                       : static_cast<int64_t>(s.bytes_.size());
        if (base + offset < 0) return -1;
        s.position_ = static_cast<uint64_t>(base + offset);
        return 0;
    }
    static int32_t Tell(HostIO* io, uint64_t* position) {
        *position = Of(io).position_;
        return 0;
    }

    HostIO io_{};  // first, so that the stream is found from it
    std::string bytes_;
    uint32_t piece_;
    uint64_t position_ = 0;
};

uint64_t PositionOf(HostIO* stream) {
    uint64_t position = 0;
    EXPECT_EQ(stream->IOTell64(stream, &position), 0);
    return position;
}

// A byte changed at `at`.
std::string Changed(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    return bytes;
}

TEST(SameBytes, EqualSizeAndDigestAreConfirmedByTheBytes) {
    std::string big(3 * 65536 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 251);
    const struct {
        const char* name;
        std::string a;
        std::string b;
        bool digestsGiven;  // each side's digest given as the other's: a collision
        bool same;
    } cases[] = {
        {"the same bytes", "7z archive", "7z archive", false, true},
        {"a digest collision, one byte apart", "7z archive", "7z brchive", true, false},
        {"a digest collision in a later block", big, Changed(big, 2 * 65536 + 5), true, false},
        {"a digest collision in the last byte", big, Changed(big, big.size() - 1), true, false},
        {"the same bytes over several blocks", big, big, true, true},
        {"sizes that differ", "7z archive", "7z archive!", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BytesStream a(c.a);
        BytesStream b(c.b, 4096);
        // Where a filter instance reading either would have left it.
        ASSERT_EQ(a.get()->IOSeek64(a.get(), HOSTIO_SEEK_SET, 3), 0);
        ASSERT_EQ(b.get()->IOSeek64(b.get(), HOSTIO_SEEK_SET, 5), 0);
        cli::ArchiveBytes left{a.get(), c.a.size(), std::nullopt};
        cli::ArchiveBytes right{b.get(), c.b.size(), std::nullopt};
        if (c.digestsGiven) {
            left.digest = 42;
            right.digest = 42;
        }
        EXPECT_EQ(cli::SameBytes(left, right), c.same);
        EXPECT_EQ(PositionOf(a.get()), 3u);
        EXPECT_EQ(PositionOf(b.get()), 5u);
    }
}

TEST(SameBytes, ADigestNotKnownIsTakenFromTheStreamAndKept) {
    const std::string bytes = "MSCF and more";
    BytesStream a(bytes, 5);
    BytesStream b("MSCF and mare");
    // The digest a spool of these bytes takes as it fills.
    refhost::ByteDigest digest;
    digest.Add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    cli::ArchiveBytes top{a.get(), 13, std::nullopt};
    cli::ArchiveBytes inner{b.get(), 13, std::nullopt};
    EXPECT_FALSE(cli::SameBytes(top, inner));
    ASSERT_TRUE(top.digest.has_value());
    EXPECT_EQ(*top.digest, digest.value());
    EXPECT_EQ(cli::StreamDigest(a.get()), digest.value());
}

}  // namespace
