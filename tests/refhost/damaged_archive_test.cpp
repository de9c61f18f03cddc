// Damaged, encrypted and unsupported files: each fails with the reason
// the host gives, through the filter and through the command, and never
// crashes or leaves a file behind.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "command_under_test.h"
#include "crafted_archives.h"
#include "filter_harness.h"
#include "refhost/sevenzip/header_record.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/streams.h"

namespace rt {
namespace {

using Mutation = std::function<std::string(const std::string&)>;

// XOR with a non-zero mask changes the byte whatever its value: 0x00 becomes 0x5A, and 0x5A
// becomes 0x00. The string is taken by value, so the good archive's bytes stay as they were. The
// index is not checked, so it must be below the size.
std::string Flip(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    return bytes;
}

// What 7zz leaves before it writes the start header: the signature and
// version, then zeros where the start header's CRC and fields go.
std::string ZeroStartHeader(std::string bytes) {
    std::fill(bytes.begin() + 8, bytes.begin() + 32, '\0');
    return bytes;
}

struct DamageCase {
    const char* name;
    const char* source;  // "7z" or "cab": which good archive it starts from
    // Receives every byte of the good archive and returns the bytes that are written as the
    // damaged file.
    Mutation damage;
    refhost::ErrorKind kind;  // what the host says, through open, listing or extraction
    int exitCode;             // of "arcfilter extract FILE --all -d DIR"
};

std::vector<DamageCase> Cases() {
    using K = refhost::ErrorKind;
    return {
        {"truncated_to_signature", "7z", [](const std::string& b) { return b.substr(0, 32); }, K::kDamaged, 5},
        {"truncated_to_half", "7z", [](const std::string& b) { return b.substr(0, b.size() / 2); }, K::kDamaged, 5},
        {"truncated_by_ten", "7z", [](const std::string& b) { return b.substr(0, b.size() - 10); }, K::kDamaged, 5},
        {"flipped_header_byte", "7z", [](const std::string& b) { return Flip(b, b.size() - 20); }, K::kDamaged, 5},
        {"flipped_start_header", "7z", [](const std::string& b) { return Flip(b, 14); }, K::kDamaged, 5},
        {"flipped_data_byte", "7z", [](const std::string& b) { return Flip(b, 200); }, K::kDamaged, 5},
        {"zeroed_start_header", "7z", [](const std::string& b) { return ZeroStartHeader(b); }, K::kDamaged, 5},
        {"zero_length", "7z", [](const std::string&) { return std::string(); }, K::kNotArchive, 4},
        {"cab_truncated", "cab", [](const std::string& b) { return b.substr(0, b.size() / 2); }, K::kDamaged, 5},
        {"cab_flipped_data_byte", "cab", [](const std::string& b) { return Flip(b, b.size() - 100); }, K::kDamaged, 5},
    };
}

class DamagedFiles : public ::testing::TestWithParam<DamageCase> {};

// The host's word on the first call that failed: the open, the listing or
// an extraction.
refhost::Diagnostic ThroughFilter(const fs::path& file, uint16_t fileId) {
    OpenedFile opened(file, fileId);
    if (opened.openCode() != 0) return opened.failure();
    refhost::ListEnd end{};
    const std::vector<refhost::Row> rows = opened.List(&end);
    if (end != refhost::ListEnd::kComplete) return opened.failure();
    for (const refhost::Row& row : rows) {
        std::string bytes;
        if (opened.Extract(row.number, &bytes) != 0) return opened.failure();
    }
    return {};
}

TEST_P(DamagedFiles, FailWithTheReasonAndNoCrash) {
    const DamageCase& c = GetParam();
    const bool cab = std::string(c.source) == "cab";
    ASSERT_TRUE(Have(cab ? "gcab" : "7zz")) << "the archiver is not installed";
    ScratchDir dir;
    WriteFile(dir / "src" / "a.txt", TextBytes(20000, 1));
    WriteFile(dir / "src" / "b.bin", NoiseBytes(50000, 2));
    if (cab) {
        ASSERT_EQ(RunTool({"gcab", "-cz", "../good.cab", "a.txt", "b.bin"}, dir / "src").exitCode, 0);
    } else {
        ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "good.7z", "src"}, dir.path()).exitCode, 0);
    }
    const fs::path damaged = dir / "damaged";
    WriteFile(damaged, c.damage(ReadFile(dir / (cab ? "good.cab" : "good.7z"))));

    const refhost::Diagnostic last = ThroughFilter(damaged, cab ? ARCFILTER_FILE_ID_CAB : ARCFILTER_FILE_ID_7Z);
    EXPECT_EQ(last.kind, c.kind) << last.message;
    EXPECT_FALSE(last.message.empty());

    const RunResult run = RunTool({Command(), "extract", damaged.string(), "--all", "-d", (dir / "out").string()});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find("arcfilter: "), std::string::npos);
    // What was extracted is whole: no temporary files, nothing short.
    for (const auto& [path, bytes] : TreeFiles(dir / "out")) {
        EXPECT_EQ(path.find(".arcfilter-"), std::string::npos) << path;
        EXPECT_EQ(bytes, ReadFile(dir / "src" / fs::path(path).filename())) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedFiles, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DamageCase>& param) {
                             // The name becomes part of the test's name, so it must be unique and
                             // use only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

// An archive left unfinished is no empty archive: every command says its
// start header is damaged.
TEST(DamagedFiles, UnfinishedArchiveNamesTheStartHeader) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    WriteFile(dir / "src" / "a.txt", TextBytes(20000, 1));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "good.7z", "src"}, dir.path()).exitCode, 0);
    WriteFile(dir / "in" / "unfinished.7z", ZeroStartHeader(ReadFile(dir / "good.7z")));

    const std::string command = Command();
    const std::vector<std::vector<std::string>> runs = {
        {command, "list", "in/unfinished.7z"},
        {command, "extract", "in/unfinished.7z", "--all", "-d", "out"},
        {command, "scan", "in"},
    };
    for (const std::vector<std::string>& args : runs) {
        const RunResult run = RunTool(args, dir.path());
        EXPECT_EQ(run.exitCode, 5) << args[1] << ": " << run.out << run.err;
        EXPECT_NE(run.err.find("start header"), std::string::npos) << args[1] << ": " << run.err;
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "src" / "a.txt"));
}

std::string Utf16Le(const std::u16string& name) {
    std::string bytes;
    for (const char16_t unit : name) bytes += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    return bytes + std::string(2, '\0');
}

// Puts the name `extra` before the first name of the names block, which
// holds a name a file: then it holds one more. False when the block is not
// as 7zz writes a small one (its property id, a one-byte size, the byte
// that says the names are here, then `first`).
bool AddNameBefore(std::string* archive, const std::u16string& first, const std::u16string& extra) {
    return rel::EditPlainHeader(archive, [&](std::string* header) {
        const size_t at = header->find(Utf16Le(first));
        if (at == std::string::npos || at < 3 || (*header)[at - 1] != '\0' || (*header)[at - 3] != '\x11') return false;
        const std::string added = Utf16Le(extra);
        const auto size = static_cast<unsigned char>((*header)[at - 2]);
        if (size + added.size() >= 0x80) return false;
        (*header)[at - 2] = static_cast<char>(size + added.size());
        header->insert(at, added);
        return true;
    });
}

// A names block with a name more than the files, CRCs good: libarchive
// gives each file the name before its own. Nothing is written under a
// wrong name; the header is damaged.
TEST(DamagedFiles, NameMoreThanFilesIsDamage) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    WriteFile(dir / "src" / "b.txt", "bbb");
    WriteFile(dir / "src" /
                  "\xC3\xA9"
                  "1.txt",
              TextBytes(3000, 1));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-mhc=off", "../x.7z", "b.txt",
                       "\xC3\xA9"
                       "1.txt"},
                      dir / "src")
                  .exitCode,
              0);
    std::string archive = ReadFile(dir / "x.7z");
    ASSERT_TRUE(AddNameBefore(&archive, u"b.txt", u"x")) << "7zz's names block is not as expected";
    WriteFile(dir / "names.7z", archive);

    const refhost::Diagnostic last = ThroughFilter(dir / "names.7z", 0);
    EXPECT_EQ(last.kind, refhost::ErrorKind::kDamaged) << last.message;
    const std::string command = Command();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{command, "list", "names.7z"},
          std::vector<std::string>{command, "extract", "names.7z", "--all", "-d", "out"}}) {
        const RunResult run = RunTool(args, dir.path());
        EXPECT_EQ(run.exitCode, 5) << args[1] << ": " << run.out << run.err;
        EXPECT_NE(run.err.find("names block"), std::string::npos) << args[1] << ": " << run.err;
    }
    EXPECT_EQ(TreeFiles(dir / "out"), (std::map<std::string, std::string>{}));
}

// A solid Copy folder whose packed stream is shorter than the files in it:
// libarchive 3.6 spins for ever skipping to a file past the packed end, and
// reading a link there as it lists the catalogue. The header is refused
// before libarchive reads the folder, so every call of the command that
// decodes ends, and says why; also when a large encoded header unpacks
// while libarchive lists.
constexpr uint32_t kRegularFile = 0x8000 | (0100644u << 16);
constexpr uint32_t kLink = 0x8000 | (0120777u << 16);

std::string ShortCopyWithLink(const fs::path& dir) {
    rel::WriteSolidCopy(dir / "plain.7z", {{u"a.txt", std::string(3000, 'a')}, {u"l", std::string(5000, 'b')}}, 1000);
    std::string archive = ReadFile(dir / "plain.7z");
    fs::remove(dir / "plain.7z");
    if (!rel::PadAndEncodeHeader(&archive, {kRegularFile, kLink}, 512 * 1024)) ADD_FAILURE() << "cannot encode";
    return archive;
}

TEST(DamagedFiles, CopyFolderShorterThanItsFilesIsRefusedAtOnce) {
    ASSERT_TRUE(Have("timeout")) << "timeout is not installed";
    ScratchDir dir;
    fs::create_directories(dir / "in");
    rel::WriteSolidCopy(dir / "in" / "short.7z",
                        {{u"a.txt", std::string(3000, 'a')}, {u"b.txt", std::string(5000, 'b')}}, 1000);
    WriteFile(dir / "in" / "link.7z", ShortCopyWithLink(dir.path()));
    const std::string command = Command();
    for (const char* archive : {"in/short.7z", "in/link.7z"}) {
        const std::vector<std::vector<std::string>> runs = {
            {command, "list", archive},
            {command, "extract", archive, "2", "--stdout"},
            {command, "extract", archive, "--all", "-d", "out"},
            {command, "extract", archive, "--all", "--recursive", "-d", "out"},
        };
        for (std::vector<std::string> args : runs) {
            const std::string name = args[1] + " " + args[2] + " " + args[args.size() - 1];
            args.insert(args.begin(), {"timeout", "-s", "KILL", "30"});
            const RunResult run = RunTool(args, dir.path());
            EXPECT_EQ(run.signal, 0) << name;
            EXPECT_EQ(run.exitCode, 5) << name << ": " << run.err;  // timeout's is 137 when it had to kill
            EXPECT_NE(run.err.find("stored (Copy) in 1000 packed bytes but unpacks to 8000"), std::string::npos)
                << name << ": " << run.err;
        }
    }
    for (const char* recursive : {"", "--recursive"}) {
        std::vector<std::string> args = {"timeout", "-s", "KILL", "30", command, "scan"};
        if (*recursive != '\0') args.push_back(recursive);
        args.push_back("in");
        const RunResult run = RunTool(args, dir.path());
        EXPECT_EQ(run.signal, 0) << recursive;
        EXPECT_EQ(run.exitCode, 5) << recursive << ": " << run.err;
        for (const char* archive : {"short.7z", "link.7z"}) {
            const size_t at = run.err.find(archive);
            EXPECT_NE(at, std::string::npos) << recursive << ": " << run.err;
            EXPECT_NE(run.err.find("stored (Copy) in 1000 packed bytes but unpacks to 8000", at), std::string::npos)
                << recursive << ": " << run.err;
        }
    }
    EXPECT_EQ(TreeFiles(dir / "out"), (std::map<std::string, std::string>{}));
}

// While a large encoded header unpacks, libarchive's reader gets the
// header's own bytes, each once, and no other: a read of a folder's data,
// or of the header's bytes again, waits until the header is complete and
// fails when it is damaged.
TEST(DamagedFiles, HeaderUnpackingHoldsLibarchivesReadsToTheHeader) {
    ScratchDir dir;
    const std::string archive = ShortCopyWithLink(dir.path());
    WriteFile(dir / "link.7z", archive);
    std::string error;
    refhost::StreamPtr file = refhost::OpenFileStream((dir / "link.7z").string(), &error);
    ASSERT_TRUE(file) << error;
    refhost::ParentIO io(file.get());
    uint64_t headerAt = 0;
    for (int i = 7; i >= 0; --i) headerAt = (headerAt << 8) | static_cast<unsigned char>(archive[12 + i]);
    headerAt += 32;
    const uint64_t dataAt = 32;  // the folder's packed stream

    struct ReadCase {
        const char* name;
        std::vector<uint64_t> reads;  // before the one that waits
        uint64_t waits;
    };
    const std::vector<ReadCase> cases = {
        {"data at once", {}, dataAt},
        {"the start header, then data", {0}, dataAt},
        {"the start header again", {0}, 0},
        {"the header again", {0, headerAt}, headerAt},
    };
    for (const ReadCase& c : cases) {
        refhost::HeaderRecord header;
        header.Start(io, 0, archive.size());
        ASSERT_FALSE(header.finished()) << c.name << ": the header did not unpack on a thread of its own";
        // The unpacking thread may finish at any point (under valgrind it
        // often does before the first read): a read of the header's bytes
        // is then refused with the fault known, never let through whole.
        for (uint64_t at : c.reads) {
            uint32_t count = 256 * 1024;
            if (header.Admit(at, &count)) {
                EXPECT_FALSE(header.finished()) << c.name << ": at " << at;
                EXPECT_EQ(count, at == 0 ? 32u : archive.size() - headerAt) << c.name << ": at " << at;
            } else {
                EXPECT_TRUE(header.finished()) << c.name << ": at " << at;
            }
        }
        uint32_t count = 1000;
        EXPECT_FALSE(header.Admit(c.waits, &count)) << c.name;
        EXPECT_TRUE(header.finished()) << c.name;
        EXPECT_NE(header.fault().find("stored (Copy) in 1000 packed bytes"), std::string::npos) << c.name;
    }
}

struct RefusalCase {
    const char* name;
    // Extra 7zz arguments, placed after the fixed options and before the archive name.
    std::vector<std::string> switches;
    refhost::ErrorKind kind;
    int exitCode;
};

class UnreadableEntries : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UnreadableEntries, SayWhy) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const RefusalCase& c = GetParam();
    ScratchDir dir;
    WriteFile(dir / "src" / "a.txt", TextBytes(20000, 1));
    std::vector<std::string> args = {"7zz", "a", "-bso0"};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    args.insert(args.end(), {"x.7z", "src"});
    ASSERT_EQ(RunTool(args, dir.path()).exitCode, 0);

    const refhost::Diagnostic last = ThroughFilter(dir / "x.7z", 0);
    EXPECT_EQ(last.kind, c.kind) << last.message;
    const RunResult run = RunTool({Command(), "extract", "x.7z", "--all", "-d", "out"}, dir.path());
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out" / "src" / "a.txt"));
}

// With -pSecret alone the names stay readable and only the contents are encrypted; -mhe=on
// encrypts the header too, so the listing is also out of reach. Both must give the same kind and
// exit code 6.
INSTANTIATE_TEST_SUITE_P(
    Damage, UnreadableEntries,
    ::testing::Values(RefusalCase{"encrypted_data", {"-pSecret"}, refhost::ErrorKind::kEncrypted, 6},
                      RefusalCase{"encrypted_header", {"-pSecret", "-mhe=on"}, refhost::ErrorKind::kEncrypted, 6},
                      RefusalCase{"unsupported_method", {"-m0=Swap4"}, refhost::ErrorKind::kUnsupported, 7}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

// What a call into the filter returns is what the host reported during
// that call: an entry that failed leaves nothing for the next call to
// carry, and a write that failed is told apart from a read that did.
TEST(DamagedFiles, EachCallCarriesOnlyItsOwnFailure) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    WriteFile(dir / "src" / "a.txt", TextBytes(4000, 1));
    WriteFile(dir / "src" / "b.txt", TextBytes(4000, 2));
    // One folder a file: damage in b's leaves a's whole.
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-ms=off", "../x.7z", "a.txt", "b.txt"}, dir / "src").exitCode, 0);
    const std::string good = ReadFile(dir / "x.7z");
    WriteFile(dir / "damaged.7z", Flip(good, 32 + (good.size() - 32) / 2));

    OpenedFile opened(dir / "damaged.7z");
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    refhost::ListEnd end{};
    const std::vector<refhost::Row> rows = opened.List(&end);
    ASSERT_EQ(end, refhost::ListEnd::kComplete);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(RowPath(rows[1]), "b.txt");

    std::string bytes;
    EXPECT_NE(opened.Extract(2, &bytes), 0);
    EXPECT_EQ(opened.failure().kind, refhost::ErrorKind::kDamaged) << opened.failure().message;
    EXPECT_EQ(opened.Extract(1, &bytes), 0);
    EXPECT_EQ(opened.failure().kind, refhost::ErrorKind::kNone) << opened.failure().message;

    // Written where there is no room: the stream written into says so, the
    // archive's streams say nothing.
    EXPECT_NE(opened.Extract(2, &bytes), 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "/dev/full: " << std::strerror(errno);
    const refhost::StreamPtr dest = refhost::OpenWriteStream(full, true);
    const refhost::ExtractResult extracted = opened.session().Extract(1, dest.get());
    EXPECT_NE(extracted.code, 0);
    EXPECT_EQ(extracted.failure.kind, refhost::ErrorKind::kNone) << extracted.failure.message;
    EXPECT_EQ(extracted.writeFailure.kind, refhost::ErrorKind::kDiskFull) << extracted.writeFailure.message;
}

TEST(DamagedFiles, ExecutableWithoutPayloadIsNotAnArchive) {
    ASSERT_TRUE(Have("x86_64-w64-mingw32-gcc-posix")) << "the MinGW compiler is not installed";
    ScratchDir dir;
    WriteFile(dir / "stub.c", "int main(void) { return 0; }\n");
    ASSERT_EQ(RunTool({"x86_64-w64-mingw32-gcc-posix", "-s", "-o", "stub.exe", "stub.c"}, dir.path()).exitCode, 0);

    // Forced to the self-extracting ID, the filter finds no 7z after the image.
    OpenedFile opened(dir / "stub.exe", ARCFILTER_FILE_ID_7Z_SFX);
    EXPECT_NE(opened.openCode(), 0);
    const RunResult run = RunTool({Command(), "list", "stub.exe"}, dir.path());
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_NE(run.err.find("PE executable"), std::string::npos) << run.err;
    const RunResult forced = RunTool({Command(), "list", "--file-id", "1827", "stub.exe"}, dir.path());
    EXPECT_EQ(forced.signal, 0);
    EXPECT_EQ(forced.exitCode, 4) << forced.err;
}

}  // namespace
}  // namespace rt
