// A failure at every host call of a nested listing: a 7z holding a
// Cabinet holding a self-extracting 7z, walked as `list --recursive` walks
// it, with call N failing, for every N. Several filter instances are open
// at once; after each run every stream opened at every level must have
// been closed exactly once, the process heap must balance, and a run whose
// failing call was never made must list what the clean run lists.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/commands/archive_access.h"
#include "cli/nesting/nested_listing.h"
#include "counting_heap.h"
#include "fault_host.h"
#include "filter_harness.h"
#include "test_archives.h"

namespace rel {
namespace {

// What one walk leaves for the test to judge: the rows gathered while listing, and the stream and
// heap findings taken once everything is closed.
struct NestedRun {
    std::vector<std::string> rows;
    std::vector<std::string> lifetime;
    th::HeapCounts heap;
    // Stays false when the armed number lies beyond the last call the walk made; the rows are
    // compared with the clean run's only then.
    bool injected = false;
};

// Opens the file, wraps its stream in the given host and lists it with nesting, under the given
// memory limit. If the wrapped open fails, the walk lists nothing and still returns its findings,
// since a fault during the open is an ordinary outcome here.
NestedRun Walk(const fs::path& file, FaultyHost& host, uint64_t memoryBytes) {
    NestedRun run;
    th::CountingHeap::Reset();
    {
        // Lives in an inner block so that it is destroyed before the lifetime faults and heap
        // counts are read; read any earlier, they would show streams and blocks still in use.
        cli::OpenArchive top;
        top.path = file.string();
        std::string error;
        top.file = refhost::OpenFileStream(top.path, &error);
        if (!top.file) throw std::runtime_error(error);
        top.filterView = host.Wrap(top.file.get(), Kind::kFile);
        // Identification reads the plain stream, not the wrapped view, so its reads are neither
        // numbered nor made to fail.
        const refhost::FileIdentity identity = refhost::IdentifyFile(top.file.get());
        if (!cli::OpenIdentified(rt::Filter(), std::nullopt, identity, &top)) {
            cli::NestLimits limits;
            limits.memoryBytes = memoryBytes;
            cli::NestHooks hooks;
            // Puts the streams the nested levels use under the same host, so that one numbering
            // runs through all levels and their closes are checked as well.
            hooks.wrap = [&host](HostIO* stream, bool destination) {
                return host.Wrap(stream, destination ? Kind::kSink : Kind::kFile);
            };
            cli::NestedTotals totals;
            cli::ListNested(
                rt::Filter(), top, limits,
                [&run](const refhost::Row& row, const std::vector<std::string>& container) {
                    // The container path is part of the row, so an entry listed under the wrong
                    // archive also breaks the comparison.
                    run.rows.push_back(cli::ContainerPrefix(container) + RowKey(row.path));
                },
                &totals, hooks);
        }
    }
    run.lifetime = host.LifetimeFaults();
    run.heap = th::CountingHeap::Counts();
    run.injected = host.injected() != nullptr;
    return run;
}

TEST(NestedFaultInjection, EveryHostCallOfANestedListingFailing) {
    ASSERT_TRUE(HaveArchivers() && rt::Have("cabextract")) << "7zz, gcab or cabextract is not installed";
    rt::ScratchDir dir;
    // Built from the inside out, as each archive packs the one made before it.
    rt::WriteFile(dir / "l3" / "readme.txt", rt::TextBytes(3000, 7));
    ASSERT_EQ(rt::RunTool({"7zz", "a", "-bso0", "../payload.7z", "readme.txt"}, dir / "l3").exitCode, 0);
    rt::WriteFile(dir / "l2" / "setup.exe", PeImage(dir.path()) + rt::ReadFile(dir / "payload.7z"));
    rt::WriteFile(dir / "l2" / "license.txt", rt::TextBytes(800, 9));
    ASSERT_EQ(rt::RunTool({"gcab", "-c", "../disk1.cab", "setup.exe", "license.txt"}, dir / "l2").exitCode, 0);
    ASSERT_EQ(rt::RunTool({"7zz", "a", "-bso0", "outer.7z", "disk1.cab"}, dir.path()).exitCode, 0);

    // Each limit gets its own clean run, so the call numbers and expected rows come from a walk
    // under the same limit.
    for (const uint64_t memory : {uint64_t{64} << 20, uint64_t{256}}) {
        SCOPED_TRACE(memory);
        FaultyHost clean;
        const NestedRun base = Walk(dir / "outer.7z", clean, memory);
        ASSERT_EQ(base.rows.size(), 4u) << "disk1.cab, its two entries, the payload's readme.txt";
        EXPECT_TRUE(base.lifetime.empty());
        const uint64_t calls = clean.calls().size();
        ASSERT_GT(calls, 20u);
        std::cout << calls << " host calls in a nested listing, each failing in turn\n";

        size_t failures = 0;
        // Calls are numbered from 1. The extra round at calls + 1 arms a call the clean run never
        // reached.
        for (uint64_t n = 1; n <= calls + 1; ++n) {
            for (const Fault fault : {Fault{-2, 0}, Fault{HOSTIO_END_OF_DATA, 0}, Fault{-2, HOSTIO_FLAG_08}}) {
                FaultyHost host;
                host.Arm(n, fault);
                const NestedRun run = Walk(dir / "outer.7z", host, memory);
                std::vector<std::string> wrong = run.lifetime;
                if (run.heap.live != 0 || run.heap.badFrees != 0)
                    wrong.push_back(
                        fmt::format("heap: {} blocks live, {} bad frees", run.heap.live, run.heap.badFrees));
                // After an injected failure the rows may rightly be fewer, so they are not
                // compared.
                if (!run.injected && run.rows != base.rows) wrong.push_back("rows differ without a failure");
                for (const std::string& w : wrong) {
                    ADD_FAILURE() << "call " << n << " failing with " << fault.status << ": " << w;
                    ++failures;
                }
                // Ends the whole test, the other limit included, once one broken rule has filled
                // the log with 21 messages.
                if (failures > 20) return;
            }
        }
    }
}

}  // namespace
}  // namespace rel
