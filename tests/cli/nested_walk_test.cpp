// The nested walk's loop check over real archives: a visitor hands the walk
// the bytes of files chosen by entry name, with the digest it gives, so
// that an inner archive can repeat an archive it is in, or collide with
// one in its digest alone.
#include "cli/nesting/nested_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crafted_archives.h"
#include "filter_harness.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;

// What the visitor hands over for one entry name. An empty digest goes to the walk as it is, so
// the walk gets those bytes with none.
struct Given {
    fs::path file;
    std::optional<uint64_t> digest;
};

class Scripted : public cli::NestVisitor {
public:
    explicit Scripted(std::map<std::string, Given> bytes) : bytes_(std::move(bytes)) {}

    // Looks up the row's own path and ignores the archive it is in, so a name gives the same file
    // at every depth. What the crafted entry itself holds is never read; a name not in the map
    // gives nothing to enter.
    std::optional<cli::InnerBytes> Entry(cli::OpenArchive&, const refhost::Row& row,
                                         const std::vector<std::string>&) override {
        // Copied unit by unit with no conversion between encodings, so keep the entry names ASCII.
        std::string name(row.path.begin(), row.path.end());
        const auto it = bytes_.find(name);
        if (it == bytes_.end()) return std::nullopt;
        std::string error;
        cli::InnerBytes inner;
        inner.stream = refhost::OpenFileStream(it->second.file.string(), &error);
        // ASSERT_TRUE cannot be used here, as it returns without a value.
        EXPECT_TRUE(inner.stream) << error;
        inner.size = fs::file_size(it->second.file);
        inner.digest = it->second.digest;
        return inner;
    }
    bool WalksRowsOfAFailedListing() const override { return true; }
    // Agrees to every archive, so one missing from `entered` was held back before this call.
    bool Descend(const cli::OpenArchive&, const cli::OpenArchive& inner) override {
        entered.push_back(inner.path);
        return true;
    }
    void Ascend() override {}
    void Failed(const cli::Failure& failure, const std::vector<std::string>&) override {
        failures.push_back(failure.message);
    }
    void LimitHit(const std::string& message, const std::vector<std::string>&) override { limits.push_back(message); }

    std::vector<std::string> entered;
    std::vector<std::string> failures;
    std::vector<std::string> limits;

private:
    std::map<std::string, Given> bytes_;
};

TEST(NestedWalk, AnArchiveRepeatingOneItIsInIsNotEnteredButADigestCollisionIs) {
    rt::ScratchDir dir;
    // b.7z and c.7z: the same size, other bytes.
    rel::WriteSevenZip(dir / "top.7z", {rel::File(u"b.7z", "held")});
    // Both archives hold two entries of four bytes with names of four and six letters, which keeps
    // their sizes equal while names and contents differ.
    rel::WriteSevenZip(dir / "b.7z", {rel::File(u"c.7z", "1234"), rel::File(u"top.7z", "5678")});
    rel::WriteSevenZip(dir / "c.7z", {rel::File(u"x.7z", "abcd"), rel::File(u"zzz.7z", "efgh")});
    // Were the sizes to differ, they alone could tell the two apart, and the shared digest would
    // prove nothing.
    ASSERT_EQ(fs::file_size(dir / "b.7z"), fs::file_size(dir / "c.7z"));
    constexpr uint64_t kCollision = 0x5EED;
    Scripted visitor({{"b.7z", {dir / "b.7z", kCollision}},
                      {"c.7z", {dir / "c.7z", kCollision}},
                      {"top.7z", {dir / "top.7z", std::nullopt}}});
    const std::string top = (dir / "top.7z").string();
    cli::OpenArchive archive;
    ASSERT_FALSE(cli::Open(rt::Filter(), top, std::nullopt, &archive));
    const cli::NestLimits limits;
    cli::NestedWalk walk(rt::Filter(), limits, visitor);
    EXPECT_FALSE(walk.Walk(archive));
    // c.7z is entered while b.7z, of the same size and digest, is still open around it. x.7z and
    // zzz.7z have no bytes in the map.
    EXPECT_EQ(visitor.entered, (std::vector<std::string>{top + " > b.7z", top + " > b.7z > c.7z"}));
    EXPECT_EQ(visitor.limits,
              (std::vector<std::string>{cli::LimitMessage(cli::NestLimit::kRepeat, top + " > b.7z > top.7z", limits)}));
    // The repeat is reported as a limit, not as a failure.
    EXPECT_TRUE(visitor.failures.empty());
}

}  // namespace
