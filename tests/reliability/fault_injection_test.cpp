// A failure at every host call: real archives are opened, listed and
// extracted whole through the filter over the reference host, once for
// every call number N and every status the filter tells apart, with call N
// failing. After each run the result codes must be those of the filter's
// tables for the call that failed, every stream opened must have been
// closed exactly once, the process heap must balance, and every entry
// whose copy reported success must be whole.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include "counting_heap.h"
#include "entry_open_failures.h"
#include "fault_host.h"
#include "filter_harness.h"
#include "standins/path_query.h"
#include "test_archives.h"

namespace rel {
namespace {

// A clean run of Drive records each host call it makes; the test then repeats that run with one
// recorded call armed to fail, and Judge compares the result with the clean one. Drive announces
// its current stage to the host as a phase number, and Judge uses the phase of the failed call to
// decide which result may differ: the open, the listing or one entry's extraction. This rests on a
// faulty run making the same calls as the clean one up to the armed number, so both must be driven
// with the same arguments.
enum Phase { kPhaseOpen = 1, kPhaseList, kPhaseClose, kPhaseExtract = 100 };

// All that Judge sees of a run. When the open fails, rows, codes and bytes stay empty, so they may
// be indexed only after open is known to be 0.
struct Outcome {
    uint16_t open = 0xFFFF;
    std::vector<refhost::Row> rows;
    refhost::ListEnd end = refhost::ListEnd::kComplete;
    std::string protocolFault;
    std::vector<uint16_t> codes;  // by entry number - 1
    std::vector<std::string> bytes;
    std::vector<std::string> lifetime;
    th::HeapCounts heap;
};

// Open, list (calling again once after an entry that failed, as the
// filter resumes there), extract entries 1 to `entries`, close.
Outcome Drive(const TestArchive& archive, size_t entries, bool narrow, FaultyHost& host) {
    Outcome out;
    host.SetNarrow(narrow);
    th::CountingHeap::Reset();
    std::string error;
    refhost::StreamPtr file = refhost::OpenFileStream(archive.file.string(), &error);
    if (!file) throw std::runtime_error(error);
    {
        refhost::FilterSession session(rt::Filter());
        host.SetPhase(kPhaseOpen);
        out.open = session.Open(host.Wrap(file.get(), Kind::kFile), archive.fileId).code;
        if (out.open == 0) {
            host.SetPhase(kPhaseList);
            const auto collect = [&out](const refhost::Row& row) {
                out.rows.push_back(row);
                return true;
            };
            out.end = session.List(collect).end;
            if (out.end == refhost::ListEnd::kEntryFailed) out.end = session.List(collect).end;
            out.protocolFault = session.sink().fault();
            for (uint32_t number = 1; number <= entries; ++number) {
                host.SetPhase(kPhaseExtract + static_cast<int>(number));
                MemorySink sink;
                out.codes.push_back(session.Extract(number, host.Wrap(sink.io(), Kind::kSink)).code);
                out.bytes.push_back(sink.bytes());
            }
        }
        host.SetPhase(kPhaseClose);
    }
    out.lifetime = host.LifetimeFaults();
    out.heap = th::CountingHeap::Counts();
    return out;
}

bool IsEntryOpen(const Call& c) {
    return c.op == Op::kOpen && (c.detail == HOSTIO_TYPE_CAB_ENTRY || c.detail == HOSTIO_TYPE_7Z_ENTRY);
}

// VwStreamOpen's code for a failure of the filter's own call `c`.
uint16_t OpenCode(const Call& c, Fault f) {
    switch (c.op) {
        case Op::kGetInfo: return 0;  // info 24: the 32-bit positioning serves as well
        case Op::kOpen:
            if (c.detail == HOSTIO_TYPE_RANGE) return ARCFILTER_E_FAILED;
            // This flag is tested before HOSTIO_FLAG_01 and wins if both are set. HOSTIO_FLAG_02
            // and HOSTIO_FLAG_04 alone give the same code as no flag.
            if (f.flags & HOSTIO_FLAG_08) return ARCFILTER_E_FLAG_08;
            return (f.flags & HOSTIO_FLAG_01) ? ARCFILTER_E_FLAG_01 : ARCFILTER_E_FAILED;
        default: return ARCFILTER_E_FAILED;  // the payload locator's reads, seeks and tells
    }
}

bool In(uint16_t code, std::initializer_list<uint16_t> codes) {
    for (uint16_t c : codes) {
        if (c == code) return true;
    }
    return false;
}

// Size and stamp may be unset, and a row without one differs from a row that has it.
bool SameRow(const refhost::Row& a, const refhost::Row& b) {
    return a.path == b.path && a.size == b.size && a.stamp == b.stamp && a.number == b.number;
}

// A part longer than the whole is no prefix: for "abcd" against "abc", compare sees only "abc" and
// finds them unequal. An empty part passes.
bool IsPrefix(const std::string& part, const std::string& whole) { return whole.compare(0, part.size(), part) == 0; }

// Everything that differs from what the tables and the baseline say.
std::vector<std::string> Judge(const Outcome& base, const Call* c, Fault f, const Outcome& o) {
    std::vector<std::string> wrong;
    // Lifetime and heap are checked before the early return below, so a failed open is held to
    // them too.
    for (const std::string& s : o.lifetime) wrong.push_back(s);
    if (o.heap.live != 0 || o.heap.badFrees != 0)
        wrong.push_back(fmt::format("process heap: {} blocks live, {} bad frees", o.heap.live, o.heap.badFrees));
    // A failure in the filter's own call has one exact expected result. One in a call the host
    // makes for itself reaches the filter as whatever the host turned it into, so only a set of
    // codes can be required.
    const bool direct = c != nullptr && !c->byHost;

    // The open.
    if (c != nullptr && c->phase == kPhaseOpen) {
        if (direct ? o.open != OpenCode(*c, f) : !In(o.open, {0, 9, 11, 14}))
            wrong.push_back(fmt::format("open answered {}", o.open));
    } else if (o.open != 0) {
        wrong.push_back(fmt::format("open answered {} without a failure during it", o.open));
    }
    // Drive lists and extracts nothing after a failed open; going on would index empty vectors.
    if (o.open != 0) return wrong;

    // The listing.
    if (!o.protocolFault.empty()) wrong.push_back("output protocol: " + o.protocolFault);
    if (o.end != refhost::ListEnd::kComplete) wrong.push_back(fmt::format("listing ended {}", static_cast<int>(o.end)));
    // The baseline rows are copied and then edited down to what the fault should have cost.
    std::vector<refhost::Row> rows = base.rows;
    if (c != nullptr && c->phase == kPhaseList && direct) {
        const size_t i = c->entry;
        if (IsEntryOpen(*c)) {
            // -5 is the end of the entries; after any other status the
            // next call resumes at the same entry.
            if (f.status == HOSTIO_NO_ENTRY && i < rows.size()) rows.resize(i);
        } else if (c->op == Op::kGetInfo && i < rows.size()) {
            // A failed query costs the row only that one field; the row itself stays, as do the
            // rows after it.
            if (c->detail == HOSTIO_INFO_ENTRY_SIZE) rows[i].size.reset();
            if (c->detail == HOSTIO_INFO_ENTRY_TIME) rows[i].stamp.reset();
            if (c->detail == kInfoEntryPathUtf16) rows[i].path.clear();
        } else if (c->op != Op::kClose) {
            wrong.push_back("unexpected call while listing");
        }
    }
    // When the host's own call failed during the listing, the lost fields cannot be foretold and
    // the rows are not compared. A fault in any other phase must leave the listing as in the
    // baseline.
    if (c == nullptr || c->phase != kPhaseList || direct) {
        bool same = o.rows.size() == rows.size();
        for (size_t i = 0; same && i < rows.size(); ++i) same = SameRow(o.rows[i], rows[i]);
        if (!same) wrong.push_back(fmt::format("listing differs: {} rows, {} expected", o.rows.size(), rows.size()));
    }

    // The extractions.
    for (size_t k = 0; k < base.codes.size(); ++k) {
        const uint16_t code = o.codes[k];
        const std::string& bytes = o.bytes[k];
        const std::string& whole = base.bytes[k];
        const std::string entry = fmt::format("entry {}", k + 1);
        if (c == nullptr || c->phase != kPhaseExtract + static_cast<int>(k + 1)) {
            // A fault must not spread: with the failure in phase 102, entries 1 and 3 must still
            // give code 0 and all their bytes.
            if (code != 0 || bytes != whole)
                wrong.push_back(fmt::format("{}: code {}, {} of {} bytes", entry, code, bytes.size(), whole.size()));
            continue;
        }
        // Whatever the code, the bytes written so far must be the beginning of the entry.
        if (!IsPrefix(bytes, whole)) wrong.push_back(entry + ": bytes that are not the entry's");
        if (!direct) {
            if (!In(code, {0, 9, 11, 13, 15, 18, 37, 270})) wrong.push_back(fmt::format("{}: code {}", entry, code));
            if (code == 0 && bytes != whole)
                wrong.push_back(fmt::format("{}: success with {} of {} bytes", entry, bytes.size(), whole.size()));
            continue;
        }
        uint16_t expected = 0;
        bool mustBeWhole = false;
        if (IsEntryOpen(*c)) {
            // Where the table answers 0 in spite of the failure, the entry must be complete.
            expected = th::ExpectedEntryOpenCode(f.status, f.flags);
            mustBeWhole = expected == 0;
        } else if (c->op == Op::kRead || c->op == Op::kWrite) {
            // -9 ends the copy as the end of the data: success with what
            // came before it.
            expected = f.status == HOSTIO_END_OF_DATA ? ARCFILTER_OK : ARCFILTER_E_FAILED;
        } else if (c->op == Op::kClose) {
            // With expected still 0, a failing close must change neither the code nor the bytes.
            mustBeWhole = true;
        } else {
            wrong.push_back(entry + ": unexpected call while extracting");
        }
        if (code != expected) wrong.push_back(fmt::format("{}: code {}, expected {}", entry, code, expected));
        if (mustBeWhole && bytes != whole)
            wrong.push_back(fmt::format("{}: {} of {} bytes", entry, bytes.size(), whole.size()));
    }
    return wrong;
}

// The statuses the filter tells apart, and the open flags.
std::vector<Fault> FaultsFor(const Call& c) {
    // Each call gets five runs, and an open of anything but a range four more, one per flag. A
    // clean run of 100 calls with 10 such opens therefore means 540 full runs.
    std::vector<Fault> faults = {
        {HOSTIO_ERR_3, 0}, {HOSTIO_ERR_4, 0}, {HOSTIO_NO_ENTRY, 0}, {HOSTIO_END_OF_DATA, 0}, {-2, 0}};
    if (c.op == Op::kOpen && c.detail != HOSTIO_TYPE_RANGE) {
        for (uint8_t flag : {HOSTIO_FLAG_01, HOSTIO_FLAG_02, HOSTIO_FLAG_04, HOSTIO_FLAG_08})
            faults.push_back({-2, flag});
    }
    return faults;
}

// The archive label must equal the name of a TestArchive and also becomes part of the test's name,
// where only letters, digits and underscores are allowed.
struct SweepCase {
    const char* archive;
    bool narrow;  // a host without 64-bit positioning
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.archive << (c.narrow ? " over 32-bit positioning" : ""); }

class FaultInjection : public ::testing::TestWithParam<SweepCase> {
protected:
    // The archives are built once and shared by all cases, which only read them. Without the
    // archivers the pointers stay null, and SetUp fails each case before its body runs.
    static void SetUpTestSuite() {
        if (!HaveArchivers()) return;
        dir_ = new rt::ScratchDir;
        archives_ = new std::vector<TestArchive>(MakeTestArchives(dir_->path(), 0));
    }
    static void TearDownTestSuite() {
        delete archives_;
        delete dir_;
        archives_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(archives_ != nullptr) << "7zz or gcab is not installed"; }

    static rt::ScratchDir* dir_;
    static std::vector<TestArchive>* archives_;
};

rt::ScratchDir* FaultInjection::dir_ = nullptr;
std::vector<TestArchive>* FaultInjection::archives_ = nullptr;

TEST_P(FaultInjection, EveryHostCallFailing) {
    const std::string name = GetParam().archive;
    const bool narrow = GetParam().narrow;
    const TestArchive* archive = nullptr;
    for (const TestArchive& a : *archives_) {
        if (a.name == name) archive = &a;
    }
    ASSERT_NE(archive, nullptr);

    // The run without a failure: every file whole, and the calls to fail.
    size_t entries = 0;
    {
        FaultyHost probe;
        // Extracting nothing, this run only learns the number of entries, which Drive must be told
        // beforehand.
        entries = Drive(*archive, 0, narrow, probe).rows.size();
    }
    FaultyHost clean;
    const Outcome base = Drive(*archive, entries, narrow, clean);
    ASSERT_EQ(base.open, 0);
    ASSERT_EQ(base.end, refhost::ListEnd::kComplete);
    // Judged against itself, the baseline matches in rows and bytes by definition; what is tested
    // here is its codes, stream lifetimes, heap balance and output protocol.
    ASSERT_TRUE(Judge(base, nullptr, {}, base).empty());
    size_t files = 0;
    for (size_t k = 0; k < base.rows.size(); ++k) {
        const auto it = archive->files.find(RowKey(base.rows[k].path));
        if (it == archive->files.end()) continue;  // a folder
        // Judge knows only the baseline, so the baseline's bytes are compared here with the files
        // that were packed.
        EXPECT_EQ(base.bytes[k], it->second) << it->first;
        ++files;
    }
    // Catches a packed file that the listing never showed.
    ASSERT_EQ(files, archive->files.size());
    const std::vector<Call> calls = clean.calls();
    // A heap with no blocks live proves nothing if no allocation was ever counted.
    ASSERT_GT(th::CountingHeap::Counts().allocations, 0) << "the process heap is not counted";

    uint64_t injected = 0, failures = 0, byHost = 0;
    // Call numbers start at 1, so call n is calls[n - 1].
    for (uint64_t n = 1; n <= calls.size(); ++n) {
        const std::vector<Fault> faults = FaultsFor(calls[n - 1]);
        for (size_t v = 0; v < faults.size(); ++v) {
            FaultyHost host;
            host.Arm(n, faults[v]);
            const Outcome o = Drive(*archive, entries, narrow, host);
            const Call* c = host.injected();
            // A null here means the run ended before call n, so it did not follow the clean run
            // and cannot be judged.
            ASSERT_NE(c, nullptr) << "call " << n << " was not made again";
            ++injected;
            byHost += c->byHost ? 1 : 0;
            const std::vector<std::string> wrong = Judge(base, c, faults[v], o);
            if (wrong.empty()) continue;
            ++failures;
            // Only the first 20 failures are described, but the sweep goes on and counts them all
            // for the check at the end.
            if (failures <= 20) {
                std::string text;
                for (const std::string& w : wrong) text += "\n  " + w;
                ADD_FAILURE() << name << ": call " << n << " (" << Describe(*c) << ", phase " << c->phase
                              << ") failing with " << faults[v].status << " flags " << int{faults[v].flags} << ":"
                              << text;
            }
        }
    }
    EXPECT_EQ(failures, 0u);
    std::cout << name << (narrow ? " over 32-bit positioning" : "") << ": " << calls.size() << " host calls, "
              << injected << " faults injected (" << byHost << " in the host's own calls), " << injected - failures
              << " survived\n";
    RecordProperty("faults_injected", static_cast<int>(injected));
}

INSTANTIATE_TEST_SUITE_P(RealArchives, FaultInjection,
                         ::testing::Values(SweepCase{"7z_solid", false}, SweepCase{"7z_non_solid", false},
                                           SweepCase{"cabinet", false}, SweepCase{"cabinet_large", false},
                                           SweepCase{"sfx", false}, SweepCase{"sfx", true},
                                           SweepCase{"7z_solid", true}),
                         [](const ::testing::TestParamInfo<SweepCase>& param) {
                             // The suffix keeps names unique, which the test framework requires:
                             // "sfx" and "7z_solid" each occur twice, giving for instance "sfx"
                             // and "sfx_32bit".
                             return std::string(param.param.archive) + (param.param.narrow ? "_32bit" : "");
                         });

}  // namespace
}  // namespace rel
