// Split 7z sets (x.7z.001, x.7z.002, ...): the volume stream on its own, and
// the command reading a set from its first volume as 7zz does; files that
// are not regular (a fifo with no writer) refused without waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "command_under_test.h"
#include "refhost/stream/status.h"
#include "refhost/stream/streams.h"
#include "tools.h"

namespace rt {
namespace {

// The number is padded to at least three digits and simply grows past that: 7 gives ".007", 1000
// gives ".1000". The sixteen bytes hold the dot, any int and the terminator.
std::string Volume(const std::string& stem, int number) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03d", number);
    return stem + suffix;
}

// The buffer is made `count` bytes long, then cut to what the stream reported. `got` starts at 0,
// so a read that fails without setting it comes back as an empty string, and the caller tells that
// from the end of the data by `status`.
std::string Read(HostIO* io, uint32_t count, int32_t* status) {
    std::string out(count, '\0');
    uint32_t got = 0;
    *status = io->IORead(io, out.data(), count, &got);
    out.resize(got);
    return out;
}

// Volumes with known bytes, an empty one among them.
class VolumeStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The volumes cover offsets 0-4, 5-11, none, 12-14 and 15-23, 24 bytes in all. The third
        // is empty, so offset 12 is where the second, third and fourth meet. The offsets and
        // totals used in the tests below follow from these sizes.
        const size_t sizes[] = {5, 7, 0, 3, 9};
        for (size_t i = 0; i < std::size(sizes); ++i) {
            const std::string bytes = NoiseBytes(sizes[i], static_cast<uint32_t>(i + 1));
            WriteFile(dir_ / Volume("v", static_cast<int>(i + 1)), bytes);
            paths_.push_back((dir_ / Volume("v", static_cast<int>(i + 1))).string());
            whole_ += bytes;
        }
    }
    refhost::StreamPtr Open(std::string* error) { return refhost::OpenVolumeStream(paths_, error); }

    ScratchDir dir_;
    std::vector<std::string> paths_;
    // The volumes' bytes joined in the order of `paths_`, the content that the stream over the set
    // has to reproduce.
    std::string whole_;
};

TEST_F(VolumeStreamTest, ReadsAcrossEveryEdgeAndSeeksInBothWidths) {
    std::string error;
    refhost::StreamPtr set = Open(&error);
    ASSERT_TRUE(set) << error;
    HostIO* io = set.get();
    EXPECT_EQ(io->IOGetInfo(io, HOSTIO_INFO_HAS_64BIT, nullptr), 0);

    // Every read of up to 4 bytes from every offset: each edge, the empty
    // volume's included, is crossed by many.
    for (uint32_t count = 1; count <= 4; ++count) {
        // Each start lies before the end, so at least one byte is there to read and the status
        // stays 0 even when fewer than `count` remain: 4 bytes asked for at offset 22 give 2. A
        // read of 2 at offset 11 takes the last byte of the second volume, passes the empty one
        // and takes the first byte of the fourth.
        for (uint64_t at = 0; at < whole_.size(); ++at) {
            SCOPED_TRACE(std::to_string(at) + "+" + std::to_string(count));
            ASSERT_EQ(io->IOSeek64(io, HOSTIO_SEEK_SET, static_cast<int64_t>(at)), 0);
            int32_t status = 0;
            EXPECT_EQ(Read(io, count, &status), whole_.substr(at, count));
            EXPECT_EQ(status, 0);
            uint32_t narrow = 0;
            EXPECT_EQ(io->IOTell(io, &narrow), 0);
            // The position moves by the bytes delivered, not by those asked for, so a read cut off
            // by the end leaves it at 24.
            EXPECT_EQ(narrow, std::min<uint64_t>(at + count, whole_.size()));
        }
    }
    int32_t status = 0;
    ASSERT_EQ(io->IOSeek(io, HOSTIO_SEEK_SET, 0), 0);
    EXPECT_EQ(Read(io, 1000, &status), whole_) << "one read over every volume";

    // Counted from the end these land on offsets 23, 20, 12 and 0: the last byte, the middle of
    // the last volume, the edge shared with the empty volume, and the very start.
    for (const int64_t back : {1, 4, 12, 24}) {
        SCOPED_TRACE(back);
        ASSERT_EQ(io->IOSeek64(io, HOSTIO_SEEK_END, -back), 0);
        uint64_t wide = 0;
        EXPECT_EQ(io->IOTell64(io, &wide), 0);
        EXPECT_EQ(wide, whole_.size() - back);
        EXPECT_EQ(Read(io, 100, &status), whole_.substr(whole_.size() - back));
    }
    // The loop's last read went up to the end, so there is nothing left here. Only a read that
    // gets no bytes at all is expected to report the end of the data.
    EXPECT_EQ(Read(io, 1, &status), "");
    EXPECT_EQ(status, HOSTIO_END_OF_DATA);
    EXPECT_NE(io->IOSeek64(io, HOSTIO_SEEK_END, -25), 0) << "before the start";
    // This counts on the refused seek above having left the position at 24: three back is 21, and
    // the last three bytes follow.
    ASSERT_EQ(io->IOSeek64(io, HOSTIO_SEEK_CUR, -3), 0);
    EXPECT_EQ(Read(io, 100, &status), whole_.substr(whole_.size() - 3));
}

TEST_F(VolumeStreamTest, ManyVolumesReadBackwardsAndAVolumeReplacedFails) {
    // More volumes than the stream keeps open, read from the last to the
    // first, so that each is opened again.
    std::string whole;
    std::vector<std::string> paths;
    for (int i = 1; i <= 40; ++i) {
        const std::string bytes = NoiseBytes(10, static_cast<uint32_t>(100 + i));
        WriteFile(dir_ / Volume("many", i), bytes);
        paths.push_back((dir_ / Volume("many", i)).string());
        whole += bytes;
    }
    std::string error;
    refhost::StreamPtr set = refhost::OpenVolumeStream(paths, &error);
    ASSERT_TRUE(set) << error;
    HostIO* io = set.get();
    int32_t status = 0;
    // Forty volumes of 10 bytes make 400, so the offsets run 385, 375, down to 5. Each read
    // therefore starts in the middle of one volume and ends in the middle of the next, needing two
    // files for its 10 bytes.
    for (int64_t at = static_cast<int64_t>(whole.size()) - 15; at >= 0; at -= 10) {
        ASSERT_EQ(io->IOSeek64(io, HOSTIO_SEEK_SET, at), 0);
        ASSERT_EQ(Read(io, 10, &status), whole.substr(static_cast<size_t>(at), 10)) << at;
    }

    // A closed volume that another file of the same size has replaced
    // since is not read.
    WriteFile(dir_ / "replacement", std::string(10, 'x'));
    // Index 20 is volume 21, which holds offsets 200 to 209, so the seek to 205 lands in its
    // middle. The loop above finished on volumes 1 and 2, long after it left this one. As the size
    // is the same, the size alone cannot give the replacement away.
    fs::rename(dir_ / "replacement", paths[20]);
    // The seek itself still succeeds; it is the read that has to notice the change.
    ASSERT_EQ(io->IOSeek64(io, HOSTIO_SEEK_SET, 205), 0);
    const auto context = refhost::ContextOf(io);
    ASSERT_TRUE(context);
    // The scope is set up before the read so that the failure's message can be looked up in it
    // afterwards; the status alone does not say which volume was at fault.
    refhost::ReportScope reports(context.get());
    const std::string got = Read(io, 10, &status);
    EXPECT_EQ(status, refhost::kErrIo);
    EXPECT_EQ(got, "") << "nothing of the replacement";
    EXPECT_NE(reports.failure().message.find(Volume("many", 21) + ": changed since the set was opened"),
              std::string::npos)
        << reports.failure().message;
}

TEST_F(VolumeStreamTest, LaterVolumesAreRegularFilesInTheFirstsFolder) {
    fs::create_directories(dir_ / "elsewhere");
    WriteFile(dir_ / "elsewhere" / "target", "abc");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "elsewhere" / "target", dir_ / "link");
    // Each of these is tried as the second volume after a good first one, so the error can only be
    // about it. "link" and "elsewhere/target" lead to the same ordinary file: the one is refused
    // for being a link, the other for its folder.
    const struct {
        const char* volume;
        const char* says;
    } cases[] = {
        {"link", "is a link, which is not followed"},
        {"fifo", "not a regular file"},
        {"elsewhere", "is a folder"},
        {"elsewhere/target", "is not in the first volume's folder"},
        {"absent", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        const std::string path = (dir_ / c.volume).string();
        std::string error;
        EXPECT_FALSE(refhost::OpenVolumeStream({paths_[0], path}, &error));
        EXPECT_EQ(error, "volume " + path + ": " + c.says);
    }

    // The volume named first may be a link: it is opened as the user named it.
    fs::create_symlink(paths_[0], dir_ / "first");
    std::string error;
    // Both the link and the second volume stand in `dir_`, so the rule about the first volume's
    // folder is met. The expected 12 bytes are the 5 and 7 of the first two volumes.
    refhost::StreamPtr set = refhost::OpenVolumeStream({(dir_ / "first").string(), paths_[1]}, &error);
    ASSERT_TRUE(set) << error;
    int32_t status = 0;
    EXPECT_EQ(Read(set.get(), 100, &status), whole_.substr(0, 12));
}

// A set that 7zz splits: ~100 KB of noise and a few small files.
class VolumeSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so without 7zz each test of
        // this fixture fails here with a clear reason.
        ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
        // Noise does not compress, which makes the number of volumes predictable: 100000 bytes
        // need ten volumes of 10k (10240 bytes) or four of 30k (30720 bytes). The tests below rely
        // on both counts.
        WriteFile(dir_ / "src" / "noise.bin", NoiseBytes(100000, 7));
        WriteFile(dir_ / "src" / "a.txt", TextBytes(3000, 1));
        WriteFile(dir_ / "src" / "sub" / "b.txt", "b\n");
        WriteFile(dir_ / "small" / "c.txt", "just one volume\n");
    }
    // Makes the set `name` of `what` in `volume`-sized pieces; the count of volumes.
    int Make(const std::string& name, const std::string& volume, const std::string& what) {
        // The check is a non-fatal one because a fatal assertion cannot be used in a function that
        // returns a value. If 7zz fails, the count the caller then asserts on shows it too.
        EXPECT_EQ(RunTool({"7zz", "a", "-bso0", "-v" + volume, name, what}, dir_.path()).exitCode, 0);
        // Counting stops at the first number with no file, so the result is the length of the
        // unbroken run from .001, and 0 if there is none.
        int count = 0;
        while (fs::exists(dir_ / Volume(name, count + 1))) ++count;
        return count;
    }
    // The arguments are taken by value so that the command can be put in front of them. It runs
    // inside `dir_`, which is why the tests pass bare names such as "x.7z.001".
    RunResult Arcfilter(std::vector<std::string> args) {
        args.insert(args.begin(), Command());
        return RunTool(args, dir_.path());
    }
    // The set listed and extracted through the command, against 7zz.
    void ExpectReadAs7zzReadsIt(const std::string& first) {
        // Rows are compared by position, so the command has to list the entries in 7zz's order. A
        // fatal assertion in this helper ends only the helper, and the calling test goes on.
        const std::vector<ToolEntry> listing = SevenZipListing(dir_ / first);
        const RunResult list = Arcfilter({"list", "--json", first});
        ASSERT_EQ(list.exitCode, 0) << list.err;
        std::istringstream lines(list.out);
        size_t count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            // Guards the indexing below when the command prints more rows than 7zz; the count
            // after the loop catches the opposite case.
            ASSERT_LT(count, listing.size());
            const nlohmann::json row = nlohmann::json::parse(line);
            std::string sent = listing[count].path;
            // The command's JSON has backslashes between folders where 7zz's listing has slashes,
            // so "src/a.txt" is turned into "src\a.txt" before comparing.
            for (char& c : sent) c = c == '/' ? '\\' : c;
            EXPECT_EQ(row["path"], sent);
            EXPECT_EQ(row["size"], listing[count].size);
        }
        EXPECT_EQ(count, listing.size());

        // Both folders are cleared first, so that files left by an earlier run cannot make up for
        // ones not extracted now.
        fs::remove_all(dir_ / "out");
        fs::remove_all(dir_ / "ref");
        const RunResult run = Arcfilter({"extract", first, "--all", "-d", "out"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        ASSERT_EQ(RunTool({"7zz", "x", "-bso0", "-oref", first}, dir_.path()).exitCode, 0);
        // Without this, two empty trees would count as equal.
        EXPECT_FALSE(TreeFiles(dir_ / "ref").empty());
        EXPECT_EQ(TreeFiles(dir_ / "out"), TreeFiles(dir_ / "ref"));
    }
    ScratchDir dir_;
};

TEST_F(VolumeSetTest, ListsAndExtractsAsOneArchiveFromTheFirstVolume) {
    ASSERT_GE(Make("x.7z", "10k", "src"), 10);
    ExpectReadAs7zzReadsIt("x.7z.001");

    // One entry through -o, its bytes spread over most of the volumes.
    const std::vector<ToolEntry> listing = SevenZipListing(dir_ / "x.7z.001");
    // The place in 7zz's listing counts from 0 and the command's entry numbers from 1, hence the
    // `number + 1` below.
    size_t number = 0;
    while (number < listing.size() && listing[number].path != "src/noise.bin") ++number;
    ASSERT_LT(number, listing.size());
    const RunResult run = Arcfilter({"extract", "x.7z.001", std::to_string(number + 1), "-o", "noise"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(dir_ / "noise"), NoiseBytes(100000, 7));
}

TEST_F(VolumeSetTest, ASetOfOneVolume) {
    ASSERT_EQ(Make("one.7z", "10k", "small"), 1);
    ExpectReadAs7zzReadsIt("one.7z.001");
}

// An entry stored without a name is named after the set, as 7zz names it:
// vol.7z.001 holds "vol".
TEST_F(VolumeSetTest, AnUnnamedEntryIsNamedAfterTheSet) {
    const std::string bytes = NoiseBytes(30000, 3);
    WriteFile(dir_ / "in.bin", bytes);
    // The shell is needed for the redirection: 7zz reads the content from standard input and so
    // has no file name to store.
    ASSERT_EQ(RunTool({"sh", "-c", "7zz a -bso0 -si -v10k vol.7z < in.bin"}, dir_.path()).exitCode, 0);
    const RunResult list = Arcfilter({"list", "--json", "vol.7z.001"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // The whole output is parsed as one JSON value, so this also requires that there is exactly
    // one row.
    EXPECT_EQ(nlohmann::json::parse(list.out)["path"], "vol");
    const RunResult run = Arcfilter({"extract", "vol.7z.001", "--all", "-d", "out"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 30000 bytes of noise.
    EXPECT_TRUE(ReadFile(dir_ / "out" / "vol") == bytes);
}

TEST_F(VolumeSetTest, ASetPastVolume999) {
    // 7zz numbers on from .999 to .1000; more volumes than the stream
    // keeps open at once.
    WriteFile(dir_ / "big" / "noise.bin", NoiseBytes(1030 * 1024, 9));
    ASSERT_GT(Make("big.7z", "1k", "big"), 1000);
    ASSERT_TRUE(fs::exists(dir_ / "big.7z.1000"));
    ExpectReadAs7zzReadsIt("big.7z.001");
}

TEST_F(VolumeSetTest, AMissingVolumeIsNamed) {
    const int volumes = Make("x.7z", "10k", "src");
    ASSERT_GE(volumes, 10);
    // A volume missing from the middle leaves a gap before the later files, but with the last one
    // gone nothing follows to show it, so that case depends on what the archive itself says it
    // needs.
    const struct {
        int removed;  // a volume taken away
        int missing;  // the volume the message names
    } cases[] = {
        {3, 3},
        {volumes, volumes},
        {2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.removed);
        const fs::path removed = dir_ / Volume("x.7z", c.removed);
        // The volume is moved aside rather than deleted and put back at the end of each round, so
        // every case starts from a whole set with just one volume missing.
        fs::rename(removed, dir_ / "aside");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"list", "x.7z.001"},
              std::vector<std::string>{"extract", "x.7z.001", "--all", "-d", "out"}}) {
            const RunResult run = Arcfilter(args);
            EXPECT_EQ(run.exitCode, 3) << run.err;
            EXPECT_NE(run.err.find("x.7z.001: cannot open: volume " + Volume("x.7z", c.missing) + " is missing"),
                      std::string::npos)
                << run.err;
        }
        fs::rename(dir_ / "aside", removed);
    }
    EXPECT_EQ(Arcfilter({"list", "x.7z.001"}).exitCode, 0) << "the set is whole again";
}

// A volume cut short is named with its size and what the archive needs of
// it, not as a volume missing after the last.
TEST_F(VolumeSetTest, AShortVolumeIsNamedBySize) {
    const int volumes = Make("x.7z", "30k", "src");
    ASSERT_EQ(volumes, 4);
    // The last volume is usually shorter than the others, so the size expected of it is its own
    // original one and not the 30k of the set. For a full volume the halves work out as 15360
    // bytes held where 30720 are needed.
    for (const int cut : {2, 1, volumes}) {
        SCOPED_TRACE(cut);
        const fs::path path = dir_ / Volume("x.7z", cut);
        const std::string whole = ReadFile(path);
        WriteFile(path, whole.substr(0, whole.size() / 2));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"list", "x.7z.001"},
              std::vector<std::string>{"extract", "x.7z.001", "--all", "-d", "out"}}) {
            const RunResult run = Arcfilter(args);
            // A cut volume has its own exit code, 5, apart from the 3 of a missing one.
            EXPECT_EQ(run.exitCode, 5) << run.err;
            EXPECT_NE(run.err.find("x.7z.001: cannot open: volume " + Volume("x.7z", cut) + " is cut short: it holds " +
                                   std::to_string(whole.size() / 2) + " bytes where the archive needs " +
                                   std::to_string(whole.size())),
                      std::string::npos)
                << run.err;
        }
        // The extraction has to fail at opening, before it creates anything of the archive in the
        // output folder.
        EXPECT_FALSE(fs::exists(dir_ / "out" / "src"));
        WriteFile(path, whole);
    }
    EXPECT_EQ(Arcfilter({"list", "x.7z.001"}).exitCode, 0) << "the set is whole again";
}

TEST_F(VolumeSetTest, ALaterVolumeNamedDirectlyNamesTheFirst) {
    ASSERT_GE(Make("x.7z", "10k", "src"), 10);
    for (const char* later : {"x.7z.002", "x.7z.010"}) {
        SCOPED_TRACE(later);
        const RunResult run = Arcfilter({"list", later});
        EXPECT_EQ(run.exitCode, 4) << run.err;
        EXPECT_NE(run.err.find(std::string(later) + ": a later volume of a split set: open its first volume, x.7z.001"),
                  std::string::npos)
            << run.err;
    }
}

TEST_F(VolumeSetTest, LaterVolumesAreNotFollowedThroughLinks) {
    SKIP_WHERE_THE_COMMAND_CANNOT();
    ASSERT_GE(Make("x.7z", "10k", "src"), 10);
    fs::rename(dir_ / "x.7z.004", dir_ / "real.004");
    // The link's target is relative to the folder the link stands in, and it holds the volume's
    // intact bytes. The set would read correctly if the link were followed, so only the refusal
    // can make the command fail.
    fs::create_symlink("real.004", dir_ / "x.7z.004");
    const RunResult run = Arcfilter({"list", "x.7z.001"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("volume x.7z.004: is a link, which is not followed"), std::string::npos) << run.err;
}

TEST_F(VolumeSetTest, ScanReadsASetOnceFromItsFirstVolume) {
    fs::create_directories(dir_ / "tree");
    ASSERT_GE(Make("tree/x.7z", "10k", "src"), 10);
    ASSERT_EQ(Make("tree/one.7z", "10k", "small"), 1);
    // The expected total comes from 7zz's listings of the two sets, each read through its first
    // volume.
    const size_t entries =
        SevenZipListing(dir_ / "tree" / "x.7z.001").size() + SevenZipListing(dir_ / "tree" / "one.7z.001").size();
    const RunResult run = Arcfilter({"scan", "tree"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The tree holds at least eleven files but only two archives; counting later volumes by
    // themselves would raise this number. The newline in each searched text keeps "2" from
    // matching the start of "21".
    EXPECT_NE(run.out.find("archives: 2\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("entries: " + std::to_string(entries) + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failures: 0\n"), std::string::npos) << run.out;
    // Later volumes must be passed over silently, without the message that naming one directly
    // brings.
    EXPECT_EQ(run.err, "");
}

// A fifo with no writer is refused at once, not waited on; so is one that
// stands where a later volume would be.
TEST(NotRegularFile, FifoIsRefusedWithoutWaiting) {
    ASSERT_TRUE(Have("timeout")) << "timeout is not installed";
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    WriteFile(dir / "src" / "noise.bin", NoiseBytes(30000, 3));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-v10k", "x.7z", "src"}, dir.path()).exitCode, 0);
    // The fifo takes the place of a volume the set really has: 30000 bytes of noise at 10k a
    // volume make at least two.
    fs::remove(dir / "x.7z.002");
    ASSERT_EQ(::mkfifo((dir / "x.7z.002").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"list", "fifo"}, "fifo: cannot open: not a regular file"},
        {{"extract", "fifo", "--all", "-d", "out"}, "fifo: cannot open: not a regular file"},
        {{"extract", "fifo", "1", "-o", "one"}, "fifo: cannot open: not a regular file"},
        {{"list", "x.7z.001"}, "volume x.7z.002: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        // If the command did block on opening the fifo, `timeout` would end it after 10 seconds
        // and exit with 124, so the test fails instead of hanging.
        std::vector<std::string> args = {"timeout", "10", Command()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = RunTool(args, dir.path());
        EXPECT_NE(run.exitCode, 124) << "still waiting on the fifo";
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace rt
