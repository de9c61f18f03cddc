// A failure at each call the 7z backend makes on the archive's stream while
// it reads an LZMA2 folder on its worker threads (the header read again,
// the walk over the chunk headers, each stretch's packed bytes), or a
// folder libarchive cannot read through the host's own folder decoder (its
// packed bytes). Every entry either comes whole or its extraction fails;
// none is reported whole with other bytes; every stream is closed once and
// the heap balances, the workers' memory with it. The same for encrypted
// archives, their headers included.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "counting_heap.h"
#include "fault_host.h"
#include "filter_harness.h"
#include "refhost/backend/password_source.h"
#include "test_archives.h"
#include "tools.h"

namespace rel {
namespace {

namespace fs = std::filesystem;

constexpr int kPhaseExtract = 100;

struct Outcome {
    uint16_t open = 0xFFFF;
    std::vector<uint16_t> codes;  // by entry number - 1
    std::vector<std::string> bytes;
    std::vector<std::string> lifetime;
    th::HeapCounts heap;
};

Outcome Drive(const fs::path& archive, size_t entries, FaultyHost& host) {
    Outcome out;
    th::CountingHeap::Reset();
    std::string error;
    refhost::StreamPtr file = refhost::OpenFileStream(archive.string(), &error);
    if (!file) throw std::runtime_error(error);
    {
        refhost::FilterSession session(rt::Filter());
        out.open = session.Open(host.Wrap(file.get(), Kind::kFile), ARCFILTER_FILE_ID_7Z).code;
        for (uint32_t number = 1; out.open == 0 && number <= entries; ++number) {
            host.SetPhase(kPhaseExtract + static_cast<int>(number));
            MemorySink sink;
            out.codes.push_back(session.Extract(number, host.Wrap(sink.io(), Kind::kSink)).code);
            out.bytes.push_back(sink.bytes());
        }
        host.SetPhase(0);
    }
    out.lifetime = host.LifetimeFaults();
    out.heap = th::CountingHeap::Counts();
    return out;
}

TEST(Lzma2FaultInjection, EachReadOfTheArchiveWhileDecodingFails) {
    ASSERT_TRUE(rt::Have("7zz")) << "7zz is not installed";
    rt::ScratchDir dir;
    // Listed in this order: one folder, five stretches, the second file
    // from the middle of the second on.
    const std::map<std::string, std::string> files = {{"a.txt", rt::TextBytes(1536 * 1024, 1)},
                                                      {"b.txt", rt::TextBytes(3 << 20, 2)}};
    for (const auto& [name, bytes] : files) rt::WriteFile(dir / "src" / name, bytes);
    ASSERT_EQ(rt::RunTool({"7zz", "a", "-bso0", "-mx1", "-mmt4", "-ms=on", "../a.7z", "a.txt", "b.txt"}, dir / "src")
                  .exitCode,
              0);
    const fs::path archive = dir / "a.7z";
    const std::vector<std::string> expected = {files.at("a.txt"), files.at("b.txt")};

    FaultyHost clean;
    const Outcome base = Drive(archive, expected.size(), clean);
    ASSERT_EQ(base.open, 0);
    ASSERT_EQ(base.codes, (std::vector<uint16_t>{0, 0}));
    ASSERT_TRUE(base.bytes == expected);
    // The backend's own reads and seeks of the file while it extracts.
    std::vector<uint64_t> targets;
    for (size_t n = 0; n < clean.calls().size(); ++n) {
        const Call& c = clean.calls()[n];
        if (c.byHost && c.kind == Kind::kFile && c.phase >= kPhaseExtract) targets.push_back(n + 1);
    }
    ASSERT_GT(targets.size(), 8u) << "the header, the chunk headers and the stretches are read";

    size_t failed = 0;
    for (const uint64_t n : targets) {
        for (const int32_t status : {int32_t{-2}, int32_t{HOSTIO_END_OF_DATA}}) {
            SCOPED_TRACE(testing::Message()
                         << "call " << n << " (" << Describe(clean.calls()[n - 1]) << ") failing with " << status);
            FaultyHost host;
            host.Arm(n, {status, 0});
            const Outcome run = Drive(archive, expected.size(), host);
            ASSERT_NE(host.injected(), nullptr);
            EXPECT_TRUE(run.lifetime.empty()) << run.lifetime.front();
            EXPECT_EQ(run.heap.live, 0u) << "blocks left on the heap";
            EXPECT_EQ(run.heap.badFrees, 0u);
            ASSERT_EQ(run.open, 0);
            for (size_t k = 0; k < expected.size(); ++k) {
                if (run.codes[k] == 0) {
                    EXPECT_TRUE(run.bytes[k] == expected[k]) << "entry " << k + 1 << " whole with other bytes";
                } else {
                    ++failed;
                }
            }
        }
    }
    // Some failures come through as failures: not every one is hidden by
    // falling back to libarchive.
    EXPECT_GT(failed, 0u);
    std::cout << targets.size() << " of the backend's calls on the archive failed in turn, " << failed
              << " extractions failed\n";
}

// The folder's coders as 7zz's option gives them.
class FolderDecoderFaultInjection : public testing::TestWithParam<const char*> {};

TEST_P(FolderDecoderFaultInjection, EachReadOfTheArchiveWhileDecodingFails) {
    ASSERT_TRUE(rt::Have("7zz")) << "7zz is not installed";
    rt::ScratchDir dir;
    // One solid folder of the coders the option gives; the noise keeps its
    // packed bytes long enough for several reads.
    const std::map<std::string, std::string> files = {{"a.bin", rt::NoiseBytes(200 * 1024, 3)},
                                                      {"b.txt", rt::TextBytes(300 * 1024, 4)}};
    for (const auto& [name, bytes] : files) rt::WriteFile(dir / "src" / name, bytes);
    ASSERT_EQ(
        rt::RunTool({"7zz", "a", "-bso0", GetParam(), "-ms=on", "../a.7z", "a.bin", "b.txt"}, dir / "src").exitCode, 0);
    const fs::path archive = dir / "a.7z";
    const std::vector<std::string> expected = {files.at("a.bin"), files.at("b.txt")};

    FaultyHost clean;
    const Outcome base = Drive(archive, expected.size(), clean);
    ASSERT_EQ(base.open, 0);
    ASSERT_EQ(base.codes, (std::vector<uint16_t>{0, 0}));
    ASSERT_TRUE(base.bytes == expected);
    std::vector<uint64_t> targets;
    for (size_t n = 0; n < clean.calls().size(); ++n) {
        const Call& c = clean.calls()[n];
        if (c.byHost && c.kind == Kind::kFile && c.phase >= kPhaseExtract) targets.push_back(n + 1);
    }
    ASSERT_GE(targets.size(), 3u) << "the folder's packed bytes are read in several pieces";

    for (const uint64_t n : targets) {
        for (const int32_t status : {int32_t{-2}, int32_t{HOSTIO_END_OF_DATA}}) {
            SCOPED_TRACE(testing::Message()
                         << "call " << n << " (" << Describe(clean.calls()[n - 1]) << ") failing with " << status);
            FaultyHost host;
            host.Arm(n, {status, 0});
            const Outcome run = Drive(archive, expected.size(), host);
            ASSERT_NE(host.injected(), nullptr);
            EXPECT_TRUE(run.lifetime.empty()) << run.lifetime.front();
            EXPECT_EQ(run.heap.live, 0u) << "blocks left on the heap";
            EXPECT_EQ(run.heap.badFrees, 0u);
            ASSERT_EQ(run.open, 0);
            // No other path reads these folders: the entry whose read
            // failed cannot come whole.
            size_t failed = 0;
            for (size_t k = 0; k < expected.size(); ++k) {
                if (run.codes[k] == 0) {
                    EXPECT_TRUE(run.bytes[k] == expected[k]) << "entry " << k + 1 << " whole with other bytes";
                } else {
                    ++failed;
                }
            }
            EXPECT_GT(failed, 0u);
        }
    }
}

// The ARM64 filter over LZMA2, and Deflate64.
INSTANTIATE_TEST_SUITE_P(Folders, FolderDecoderFaultInjection, testing::Values("-mf=ARM64", "-m0=Deflate64"));

// The same for encrypted archives, names in the clear and encrypted too: a
// failure at each read the host makes of the archive's stream, while the
// header is read and decrypted or while an AES folder decodes. An open may
// fail only at a read of the open; an entry comes whole or fails.
TEST(AesFaultInjection, EachReadOfTheArchiveFails) {
    ASSERT_TRUE(rt::Have("7zz")) << "7zz is not installed";
    refhost::SetPasswordSource([](std::string* password) {
        *password = "SECRET";
        return true;
    });
    struct PasswordGone {
        ~PasswordGone() { refhost::SetPasswordSource({}); }
    } gone;
    rt::ScratchDir dir;
    const std::map<std::string, std::string> files = {{"a.bin", rt::NoiseBytes(150 * 1024, 5)},
                                                      {"b.txt", rt::TextBytes(200 * 1024, 6)}};
    for (const auto& [name, bytes] : files) rt::WriteFile(dir / "src" / name, bytes);
    const std::vector<std::string> expected = {files.at("a.bin"), files.at("b.txt")};
    for (const char* names : {"-mhe=off", "-mhe=on"}) {
        SCOPED_TRACE(names);
        const fs::path archive = dir / (std::string(names) + ".7z");
        ASSERT_EQ(
            rt::RunTool({"7zz", "a", "-bso0", "-pSECRET", names, "../" + archive.filename().string(), "a.bin", "b.txt"},
                        dir / "src")
                .exitCode,
            0);
        FaultyHost clean;
        const Outcome base = Drive(archive, expected.size(), clean);
        ASSERT_EQ(base.open, 0);
        ASSERT_EQ(base.codes, (std::vector<uint16_t>{0, 0}));
        ASSERT_TRUE(base.bytes == expected);
        std::vector<uint64_t> targets;
        for (size_t n = 0; n < clean.calls().size(); ++n) {
            if (clean.calls()[n].byHost && clean.calls()[n].kind == Kind::kFile) targets.push_back(n + 1);
        }
        ASSERT_GE(targets.size(), 3u);

        for (const uint64_t n : targets) {
            const Call& call = clean.calls()[n - 1];
            for (const int32_t status : {int32_t{-2}, int32_t{HOSTIO_END_OF_DATA}}) {
                SCOPED_TRACE(testing::Message()
                             << "call " << n << " (" << Describe(call) << ") failing with " << status);
                FaultyHost host;
                host.Arm(n, {status, 0});
                const Outcome run = Drive(archive, expected.size(), host);
                ASSERT_NE(host.injected(), nullptr);
                EXPECT_TRUE(run.lifetime.empty()) << run.lifetime.front();
                EXPECT_EQ(run.heap.live, 0u) << "blocks left on the heap";
                EXPECT_EQ(run.heap.badFrees, 0u);
                if (run.open != 0) {
                    EXPECT_LT(call.phase, kPhaseExtract) << "the open failed at a read of an extraction";
                    continue;
                }
                size_t failed = 0;
                for (size_t k = 0; k < run.codes.size(); ++k) {
                    if (run.codes[k] == 0) {
                        EXPECT_TRUE(run.bytes[k] == expected[k]) << "entry " << k + 1;
                    } else {
                        ++failed;
                    }
                }
                // Nothing else reads an encrypted folder: the entry that met
                // the failure cannot come whole.
                if (call.phase >= kPhaseExtract) {
                    EXPECT_GT(failed, 0u);
                }
            }
        }
    }
}

}  // namespace
}  // namespace rel
