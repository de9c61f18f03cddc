// Many threads at once, each with its own filter instances over its own
// copies of real archives, listing and extracting in different orders: the
// filter keeps no state between instances and the reference host none
// between archives, so every thread must get what one thread alone gets.
// The same program runs under ThreadSanitizer (tests/reliability/tsan.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "cli/commands/archive_access.h"
#include "cli/nesting/nested_listing.h"
#include "fault_host.h"
#include "filter_harness.h"
#include "test_archives.h"

namespace rel {
namespace {

constexpr int kThreads = 16;
constexpr int kVariants = 4;  // archives of different content
constexpr int kRounds = 3;

struct Result {
    uint16_t open = 0xFFFF;
    std::vector<refhost::Row> rows;
    refhost::ListEnd end = refhost::ListEnd::kProtocolFault;
    std::vector<uint16_t> codes;  // by entry number - 1
    std::vector<std::string> bytes;
};

bool Same(const Result& a, const Result& b) {
    if (a.open != b.open || a.end != b.end || a.codes != b.codes || a.bytes != b.bytes) return false;
    if (a.rows.size() != b.rows.size()) return false;
    for (size_t i = 0; i < a.rows.size(); ++i) {
        const refhost::Row& x = a.rows[i];
        const refhost::Row& y = b.rows[i];
        if (x.path != y.path || x.size != y.size || x.stamp != y.stamp || x.number != y.number) return false;
    }
    return true;
}

// One instance over one file, listed whole.
struct Opened {
    Opened(const fs::path& file, uint16_t fileId) {
        std::string error;
        stream = refhost::OpenFileStream(file.string(), &error);
        if (!stream) throw std::runtime_error(file.string() + ": " + error);
        session = std::make_unique<refhost::FilterSession>(rt::Filter());
        result.open = session->Open(stream.get(), fileId).code;
        if (result.open != 0) return;
        result.end = session
                         ->List([this](const refhost::Row& row) {
                             result.rows.push_back(row);
                             return true;
                         })
                         .end;
        result.codes.resize(result.rows.size());
        result.bytes.resize(result.rows.size());
    }
    void Extract(size_t k) {
        MemorySink sink;
        result.codes[k] = session->Extract(static_cast<uint32_t>(k + 1), sink.io()).code;
        result.bytes[k] = sink.bytes();
    }

    refhost::StreamPtr stream;
    std::unique_ptr<refhost::FilterSession> session;
    Result result;
};

// Order 0 extracts first to last, 1 last to first (the host's solid
// cursor starts over for each entry), 2 alternates between two instances
// over the same file, entry by entry.
Result OpenListExtract(const TestArchive& archive, int order) {
    Opened a(archive.file, archive.fileId);
    if (a.result.open != 0) return a.result;
    const size_t n = a.result.rows.size();
    if (order == 2) {
        Opened b(archive.file, archive.fileId);
        for (size_t k = 0; k < n; ++k) {
            a.Extract(k);
            b.Extract(n - 1 - k);
        }
        // Both instances must agree; a difference shows in a's result.
        if (!Same(a.result, b.result)) a.result.codes.assign(n, 0xFFFF);
        return a.result;
    }
    for (size_t i = 0; i < n; ++i) a.Extract(order == 0 ? i : n - 1 - i);
    return a.result;
}

TEST(Concurrency, ThreadsWithTheirOwnInstancesGetWhatOneThreadGets) {
    ASSERT_TRUE(HaveArchivers()) << "7zz or gcab is not installed";
    rt::ScratchDir dir;
    std::vector<std::vector<TestArchive>> variants;
    for (int v = 0; v < kVariants; ++v) variants.push_back(MakeTestArchives(dir.path(), static_cast<uint32_t>(v)));

    // One thread alone: the reference, checked against the files packed.
    std::vector<std::vector<Result>> expected(kVariants);
    for (int v = 0; v < kVariants; ++v) {
        for (const TestArchive& archive : variants[v]) {
            SCOPED_TRACE(archive.file.filename().string());
            const Result r = OpenListExtract(archive, 0);
            ASSERT_EQ(r.open, 0);
            ASSERT_EQ(r.end, refhost::ListEnd::kComplete);
            size_t files = 0;
            for (size_t k = 0; k < r.rows.size(); ++k) {
                EXPECT_EQ(r.codes[k], 0);
                const auto it = archive.files.find(RowKey(r.rows[k].path));
                if (it == archive.files.end()) continue;
                EXPECT_EQ(r.bytes[k], it->second) << it->first;
                ++files;
            }
            EXPECT_EQ(files, archive.files.size());
            expected[v].push_back(r);
        }
    }

    // Every thread its own copies of one variant's archives.
    std::vector<std::vector<TestArchive>> own(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        const fs::path folder = dir / ("thread" + std::to_string(t));
        fs::create_directories(folder);
        for (TestArchive archive : variants[t % kVariants]) {
            const fs::path copy = folder / archive.file.filename();
            fs::copy_file(archive.file, copy);
            archive.file = copy;
            for (fs::path& companion : archive.companions) {
                const fs::path other = folder / companion.filename();
                fs::copy_file(companion, other);
                companion = other;
            }
            own[t].push_back(archive);
        }
    }

    std::vector<std::vector<std::string>> mismatches(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                const int order = (t + round) % 3;
                for (size_t a = 0; a < own[t].size(); ++a) {
                    if (!Same(OpenListExtract(own[t][a], order), expected[t % kVariants][a])) {
                        mismatches[t].push_back(own[t][a].name + " in order " + std::to_string(order));
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    size_t runs = 0;
    for (int t = 0; t < kThreads; ++t) {
        runs += kRounds * own[t].size();
        for (const std::string& m : mismatches[t]) ADD_FAILURE() << "thread " << t << ": " << m << " differs";
    }
    std::cout << kThreads << " threads, " << kThreads * own[0].size() << " archive files, " << runs
              << " open-list-extract runs at once\n";
}

// The rows of a nested listing, each with its container chain, as text.
std::vector<std::string> NestedRows(const fs::path& file, uint64_t memoryBytes) {
    cli::OpenArchive archive;
    if (cli::Open(rt::Filter(), file.string(), std::nullopt, &archive)) return {"open failed"};
    cli::NestLimits limits;
    limits.memoryBytes = memoryBytes;
    std::vector<std::string> rows;
    cli::NestedTotals totals;
    const cli::Failure failure = cli::ListNested(
        rt::Filter(), archive, limits,
        [&rows](const refhost::Row& row, const std::vector<std::string>& container) {
            rows.push_back(cli::ContainerPrefix(container) + RowKey(row.path) + " " + std::to_string(row.number) + " " +
                           std::to_string(row.size.value_or(0)));
        },
        &totals);
    if (failure || totals.failures != 0) rows.push_back("failed");
    return rows;
}

// Nested listings hold several filter instances open at once, one a level;
// threads running them side by side each get what one thread alone gets.
TEST(Concurrency, NestedListingsInThreadsGetWhatOneThreadGets) {
    ASSERT_TRUE(HaveArchivers()) << "7zz or gcab is not installed";
    rt::ScratchDir dir;
    const std::vector<TestArchive> archives = MakeTestArchives(dir.path(), 1);
    // Every test archive inside a Cabinet inside a 7z, one level more for
    // the self-extracting one's payload.
    std::vector<std::string> names;
    for (const TestArchive& archive : archives) {
        if (!archive.companions.empty()) continue;  // split sets are read beside their files only
        fs::create_directories(dir / "in");
        fs::copy_file(archive.file, dir / "in" / archive.file.filename());
        names.push_back(archive.file.filename().string());
    }
    std::vector<std::string> gcab = {"gcab", "-c", "../mid.cab"};
    gcab.insert(gcab.end(), names.begin(), names.end());
    ASSERT_EQ(rt::RunTool(gcab, dir / "in").exitCode, 0);
    ASSERT_EQ(rt::RunTool({"7zz", "a", "-bso0", "top.7z", "mid.cab"}, dir.path()).exitCode, 0);

    const std::vector<std::string> expected = NestedRows(dir / "top.7z", uint64_t{64} << 20);
    ASSERT_GT(expected.size(), names.size() + 2);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), "failed"), 0);

    std::vector<int> mismatches(kThreads, 0);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Half the threads hold inner archives in memory, half in files.
            for (int round = 0; round < kRounds; ++round) {
                if (NestedRows(dir / "top.7z", t % 2 == 0 ? uint64_t{64} << 20 : 512) != expected) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace rel
