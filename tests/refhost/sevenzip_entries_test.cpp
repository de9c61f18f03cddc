// What the 7z backend says of each entry beyond its bytes: names as the
// archive stores them (an unpaired surrogate replaced, nothing composed),
// a name for an entry the archive leaves unnamed, a link's target as its
// data, the stored permission bits; a payload far past a program's image;
// a catalogue that keeps what the filter can reach and counts the rest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "command_under_test.h"
#include "crafted_archives.h"
#include "filter_harness.h"
#include "refhost/text/utf.h"
#include "test_archives.h"

namespace rt {
namespace {

RunResult Arcfilter(const std::vector<std::string>& args, const fs::path& cwd,
                    const std::optional<fs::path>& stdoutFile = std::nullopt) {
    std::vector<std::string> argv = {Command()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, cwd, stdoutFile);
}

std::vector<refhost::Row> ListAll(OpenedFile& opened) {
    refhost::ListEnd end{};
    std::vector<refhost::Row> rows = opened.List(&end);
    EXPECT_EQ(end, refhost::ListEnd::kComplete);
    return rows;
}

// The property id the header of a 7z begins with: 0x01 for a plain header,
// 0x17 for a packed one.
int HeaderProperty(const std::string& archive) {
    uint64_t offset = 0;
    for (int i = 7; i >= 0; --i) offset = (offset << 8) | static_cast<unsigned char>(archive[12 + i]);
    return 32 + offset < archive.size() ? static_cast<unsigned char>(archive[32 + offset]) : -1;
}

struct StoredNameCase {
    const char* label;
    std::u16string stored;    // the units in the archive
    std::u16string expected;  // the name the filter sends and the file gets
};

void PrintTo(const StoredNameCase& c, std::ostream* os) { *os << c.label; }

std::vector<StoredNameCase> StoredNameCases() {
    return {
        {"lone_high_surrogate", u"half\xD800.txt", u"half\xFFFD.txt"},
        {"lone_low_surrogate", u"low\xDC00z", u"low\xFFFDz"},
        {"surrogates_reversed", u"rev\xDC00\xD800", u"rev\xFFFD\xFFFD"},
        {"high_surrogate_last", u"end\xDBFF", u"end\xFFFD"},
        {"lone_surrogate_in_folder", u"d\xD800/in.txt", u"d\xFFFD\\in.txt"},
        {"pair_kept", u"pair\xD83D\xDE00.txt", u"pair\xD83D\xDE00.txt"},
        {"decomposed_accent", u"cafe\x0301.txt", u"cafe\x0301.txt"},
        {"conjoining_jamo", u"\x1100\x1161.txt", u"\x1100\x1161.txt"},
        {"composed_accent", u"caf\x00E9.txt", u"caf\x00E9.txt"},
    };
}

class StoredNames : public ::testing::TestWithParam<StoredNameCase> {};

// Each archive holds the entry and a plain one after it, which keeps its
// own name and bytes whatever became of the first.
TEST_P(StoredNames, ListedAndWrittenAsStored) {
    const StoredNameCase& c = GetParam();
    ScratchDir dir;
    rel::WriteSevenZip(dir / "names.7z", {rel::File(c.stored, "named"), rel::File(u"plain.txt", "plain")});

    OpenedFile opened(dir / "names.7z");
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    const std::vector<refhost::Row> rows = ListAll(opened);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, c.expected);
    EXPECT_EQ(rows[1].path, u"plain.txt");
    std::string bytes;
    EXPECT_EQ(opened.Extract(1, &bytes), 0);
    EXPECT_EQ(bytes, "named");

    const RunResult run = Arcfilter({"extract", "names.7z", "--all", "-d", "out"}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::u16string onDisk = c.expected;
    for (char16_t& unit : onDisk) unit = unit == u'\\' ? u'/' : unit;
    EXPECT_EQ(TreeFiles(dir / "out"),
              (std::map<std::string, std::string>{{refhost::Utf16ToUtf8(onDisk), "named"}, {"plain.txt", "plain"}}));
}

INSTANTIATE_TEST_SUITE_P(Crafted, StoredNames, ::testing::ValuesIn(StoredNameCases()),
                         [](const ::testing::TestParamInfo<StoredNameCase>& param) {
                             return std::string(param.param.label);
                         });

// The same through archives 7zz wrote: a decomposed name from the file
// system, under a packed header and a plain one, and a lone surrogate
// patched into the plain one.
TEST(StoredNames, ArchivesOf7zzKeepTheirNames) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    const std::string decomposed = "re\xCC\x81sume\xCC\x81.txt";  // e and U+0301, twice
    WriteFile(dir / "src" / decomposed, "decomposed");
    WriteFile(dir / "src" / "halfX.txt", "half");
    for (const char* header : {"-mhc=on", "-mhc=off"}) {
        SCOPED_TRACE(header);
        fs::remove(dir / "names.7z");
        fs::remove_all(dir / "out");
        ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-m0=Copy", header, "names.7z", "src"}, dir.path()).exitCode, 0);
        ASSERT_EQ(HeaderProperty(ReadFile(dir / "names.7z")), header == std::string("-mhc=on") ? 0x17 : 0x01)
            << "7zz did not pack the header as asked";
        const std::vector<ToolEntry> listing = SevenZipListing(dir / "names.7z");
        OpenedFile opened(dir / "names.7z");
        ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
        ExpectSameListing(ListAll(opened), listing);
        const RunResult run = Arcfilter({"extract", "names.7z", "--all", "-d", "out"}, dir.path());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadFile(dir / "out" / "src" / decomposed), "decomposed");
    }

    std::string archive = ReadFile(dir / "names.7z");  // the plain header's
    ASSERT_TRUE(rel::ReplaceStoredName(&archive, u"halfX.txt", u"half\xD800.txt")) << "7zz's header is not as expected";
    WriteFile(dir / "patched.7z", archive);
    OpenedFile opened(dir / "patched.7z");
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    std::vector<std::string> paths;
    for (const refhost::Row& row : ListAll(opened)) paths.push_back(RowPath(row));
    EXPECT_NE(std::find(paths.begin(), paths.end(), "src\\half\xEF\xBF\xBD.txt"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "src\\" + decomposed), paths.end());
}

// An entry an archive made from standard input does not name is named
// after the archive's file, as 7zz names it.
struct UnnamedCase {
    const char* file;
    const char* name;
};

TEST(UnnamedEntries, NamedAfterTheArchiveFile) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const UnnamedCase cases[] = {
        {"github_14.7z", "github_14"},
        {"a.b.7z", "a.b"},
        {"noext", "noext~"},
        {".hidden.7z", ".hidden"},
    };
    ScratchDir dir;
    WriteFile(dir / "x.txt", "from standard input");
    ASSERT_EQ(RunTool({"sh", "-c", "7zz a -bso0 -si unnamed.7z < x.txt"}, dir.path()).exitCode, 0);
    for (const UnnamedCase& c : cases) {
        SCOPED_TRACE(c.file);
        fs::copy_file(dir / "unnamed.7z", dir / c.file, fs::copy_options::overwrite_existing);
        const std::vector<ToolEntry> listing = SevenZipListing(dir / c.file);
        ASSERT_EQ(listing.size(), 1u);
        EXPECT_EQ(listing[0].path, c.name) << "7zz names it otherwise";

        OpenedFile opened(dir / c.file);
        ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
        const std::vector<refhost::Row> rows = ListAll(opened);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(RowPath(rows[0]), c.name);

        const fs::path out = dir / ("out_" + std::string(c.file));
        const RunResult run = Arcfilter({"extract", c.file, "--all", "-d", out.string()}, dir.path());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(TreeFiles(out), (std::map<std::string, std::string>{{c.name, "from standard input"}}));
    }

    // A self-extracting program's payload: the program's file names it.
    ASSERT_TRUE(Have("x86_64-w64-mingw32-gcc-posix")) << "the MinGW compiler is not installed";
    WriteFile(dir / "setup.exe", rel::PeImage(dir.path()) + ReadFile(dir / "unnamed.7z"));
    OpenedFile sfx(dir / "setup.exe");
    ASSERT_EQ(sfx.fileId(), ARCFILTER_FILE_ID_7Z_SFX);
    ASSERT_EQ(sfx.openCode(), 0) << sfx.failure().message;
    const std::vector<refhost::Row> rows = ListAll(sfx);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(RowPath(rows[0]), "setup");
}

// A name stored empty is no name either, as 7zz reads it; an entry that
// has one keeps it beside it.
TEST(UnnamedEntries, AnEmptyStoredNameIsNoName) {
    ScratchDir dir;
    rel::WriteSevenZip(dir / "blank.7z", {rel::File(u"", "blank"), rel::File(u"named.txt", "named")});
    OpenedFile opened(dir / "blank.7z");
    ASSERT_EQ(opened.openCode(), 0);
    const std::vector<refhost::Row> rows = ListAll(opened);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(RowPath(rows[0]), "blank");
    EXPECT_EQ(RowPath(rows[1]), "named.txt");
}

// Links and a file archived by 7zz with `switches`, in `dir`: a link
// lists with its target's length and reads as its target's text, as 7zz
// lists it and writes it with -so.
void ExpectLinksReadAsTargets(const ScratchDir& dir, const std::vector<std::string>& switches) {
    WriteFile(dir / "src" / "target.txt", "the target's bytes\n");
    ASSERT_EQ(::symlink("target.txt", (dir / "src" / "link").c_str()), 0);
    ASSERT_EQ(::symlink("../nowhere/at/all", (dir / "src" / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink("cafe\xCC\x81", (dir / "src" / "decomposed").c_str()), 0);
    std::vector<std::string> args = {"7zz", "a", "-bso0", "-snl"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.insert(args.end(), {"links.7z", "src"});
    ASSERT_EQ(RunTool(args, dir.path()).exitCode, 0);
    const std::vector<ToolEntry> listing = SevenZipListing(dir / "links.7z");

    OpenedFile opened(dir / "links.7z");
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    const std::vector<refhost::Row> rows = ListAll(opened);
    ExpectSameListing(rows, listing);
    const std::map<std::string, std::string> targets = {
        {"src/link", "target.txt"}, {"src/dangling", "../nowhere/at/all"}, {"src/decomposed", "cafe\xCC\x81"}};
    size_t seen = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto it = targets.find(listing[i].path);
        if (it == targets.end()) continue;
        SCOPED_TRACE(it->first);
        ++seen;
        const RunResult tool = RunTool({"7zz", "x", "-so", "links.7z", it->first}, dir.path());
        EXPECT_EQ(tool.out, it->second) << "7zz writes it otherwise";
        std::string bytes;
        EXPECT_EQ(opened.Extract(rows[i].number, &bytes), 0);
        EXPECT_EQ(bytes, it->second);
        // Read twice: the second extraction gives it whole again.
        EXPECT_EQ(opened.Extract(rows[i].number, &bytes), 0);
        EXPECT_EQ(bytes, it->second);

        const std::string number = std::to_string(rows[i].number);
        const fs::path file = dir / ("link" + number);
        RunResult run = Arcfilter({"extract", "links.7z", number, "-o", file.string()}, dir.path());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadFile(file), it->second);
        run = Arcfilter({"extract", "links.7z", number, "--stdout"}, dir.path(), dir / "piped");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadFile(dir / "piped"), it->second);
    }
    EXPECT_EQ(seen, targets.size());

    // Extraction into a folder still makes no link, and the file after the
    // links comes out whole.
    const RunResult run = Arcfilter({"extract", "links.7z", "--all", "-d", "out"}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("symbolic links are not extracted"), std::string::npos) << run.err;
    EXPECT_EQ(TreeFiles(dir / "out"), (std::map<std::string, std::string>{{"src/target.txt", "the target's bytes\n"}}));
}

TEST(LinkEntries, ReadAsTheirTargetsText) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    ExpectLinksReadAsTargets(dir, {});
}

// The same in a folder whose coders libarchive cannot decode, which it
// fails on as it reads the link's target with the catalogue: the header's
// own record lists the archive, and this host decodes the links' data.
TEST(LinkEntries, ReadAsTargetsInFoldersOnlyThisHostDecodes) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    for (const char* method : {"-mf=ARM64", "-mf=RISCV", "-m0=Deflate64"}) {
        SCOPED_TRACE(method);
        ScratchDir dir;
        ExpectLinksReadAsTargets(dir, {method});
    }
}

// The regular files below `root` and its links' targets, each by path
// relative to it.
std::map<std::string, std::string> TreeLinks(const fs::path& root) {
    std::map<std::string, std::string> links;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_symlink())
            links[item.path().lexically_relative(root).string()] = fs::read_symlink(item.path()).string();
    }
    return links;
}

std::map<std::string, std::string> TreeFilesNotLinks(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_symlink() && item.is_regular_file())
            files[item.path().lexically_relative(root).string()] = ReadFile(item.path());
    }
    return files;
}

// Archives whose folders mix methods libarchive decodes with ones only
// this host decodes, links among their entries, as 7zz's updates add
// folders: every entry lists, and extracts as 7zz extracts it, files byte
// for byte and links as their target's text.
TEST(LinkEntries, ReadAsTargetsInArchivesMixingTheDecoders) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    struct Batch {
        std::vector<std::string> switches;
        std::string method;  // in 7zz's listing of each entry the batch adds
        std::vector<std::string> names;
    };
    const struct {
        const char* name;
        std::vector<Batch> batches;  // added in turn
    } cases[] = {
        // The links in a folder only this host decodes, which 7zz places
        // after libarchive's folders or before them.
        {"ppmd_then_arm64_links",
         {{{"-m0=PPMd"}, "PPMD", {"a.txt", "b.txt"}},
          {{"-mf=ARM64"}, "ARM64", {"prog", "link", "dangling"}},
          {{"-m0=BZip2"}, "BZip2", {"c.txt"}}}},
        {"deflate64_links_then_bzip2_and_ppmd",
         {{{"-m0=Deflate64"}, "Deflate64", {"prog", "link", "dangling"}},
          {{"-m0=BZip2"}, "BZip2", {"a.txt"}},
          {{"-m0=PPMd"}, "PPMD", {"b.txt", "c.txt"}}}},
        {"riscv_link_then_lzma",
         {{{"-mf=RISCV"}, "RISCV", {"prog", "link"}}, {{"-m0=LZMA"}, "LZMA", {"a.txt", "dangling"}}}},
        // The links in libarchive's folder, plain files in the other.
        {"arm64_files_then_ppmd_links",
         {{{"-mf=ARM64"}, "ARM64", {"prog", "b.txt"}}, {{"-m0=PPMd"}, "PPMD", {"a.txt", "link", "dangling"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        WriteFile(dir / "src" / "a.txt", TextBytes(30000, 1));
        WriteFile(dir / "src" / "b.txt", TextBytes(20000, 2));
        WriteFile(dir / "src" / "c.txt", TextBytes(10000, 3));
        WriteFile(dir / "src" / "prog", NoiseBytes(40000, 4));
        ASSERT_EQ(::symlink("a.txt", (dir / "src" / "link").c_str()), 0);
        // Inside the tree, where 7zz x makes it.
        ASSERT_EQ(::symlink("nowhere/at/all", (dir / "src" / "dangling").c_str()), 0);
        for (const Batch& batch : c.batches) {
            std::vector<std::string> args = {"7zz", "a", "-bso0", "-snl"};
            args.insert(args.end(), batch.switches.begin(), batch.switches.end());
            args.push_back("../mixed.7z");
            args.insert(args.end(), batch.names.begin(), batch.names.end());
            const RunResult made = RunTool(args, dir / "src");
            ASSERT_EQ(made.exitCode, 0) << made.err;
        }
        const std::vector<ToolEntry> listing = SevenZipListing(dir / "mixed.7z");
        for (const Batch& batch : c.batches) {
            for (const std::string& name : batch.names) {
                const auto it = std::find_if(listing.begin(), listing.end(),
                                             [&](const ToolEntry& entry) { return entry.path == name; });
                ASSERT_NE(it, listing.end()) << name;
                EXPECT_NE(it->method.find(batch.method), std::string::npos) << name << ": " << it->method;
            }
        }
        const RunResult tool = RunTool({"7zz", "x", "-bso0", "-bsp0", "-otool", "mixed.7z"}, dir.path());
        ASSERT_EQ(tool.exitCode, 0) << tool.err;
        const std::map<std::string, std::string> links = TreeLinks(dir / "tool");
        ASSERT_EQ(links.size(), 2u);

        OpenedFile opened(dir / "mixed.7z");
        ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
        const std::vector<refhost::Row> rows = ListAll(opened);
        ExpectSameListing(rows, listing);

        RunResult run = Arcfilter({"list", "mixed.7z"}, dir.path());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        for (const ToolEntry& entry : listing) EXPECT_NE(run.out.find(entry.path), std::string::npos) << entry.path;

        run = Arcfilter({"extract", "mixed.7z", "--all", "-d", "out"}, dir.path());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(TreeFiles(dir / "out") == TreeFilesNotLinks(dir / "tool"));
        size_t seen = 0;
        for (size_t i = 0; i < rows.size() && i < listing.size(); ++i) {
            const auto it = links.find(listing[i].path);
            if (it == links.end()) continue;
            SCOPED_TRACE(it->first);
            ++seen;
            std::string bytes;
            EXPECT_EQ(opened.Extract(rows[i].number, &bytes), 0);
            EXPECT_TRUE(bytes == it->second) << bytes.size() << " bytes";
            run = Arcfilter({"extract", "mixed.7z", std::to_string(rows[i].number), "--stdout"}, dir.path(),
                            dir / "piped");
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_TRUE(ReadFile(dir / "piped") == it->second) << ReadFile(dir / "piped").size() << " bytes";
        }
        EXPECT_EQ(seen, links.size());
    }
}

// A link in a folder with a coder no one decodes, in an archive of such
// folders only: the archive cannot be read, as an unsupported method.
TEST(LinkEntries, InFoldersNoOneDecodesTheArchiveFails) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> runs;  // 7zz's switches for each batch of files added
    } cases[] = {
        {"swap4", {{"-mf=SWAP4"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (size_t run = 0; run < c.runs.size(); ++run) {
            const std::string batch = "b" + std::to_string(run);
            WriteFile(dir / batch / "target.txt", "the target's bytes\n");
            ASSERT_EQ(::symlink("target.txt", (dir / batch / "link").c_str()), 0);
            std::vector<std::string> args = {"7zz", "a", "-bso0", "-snl"};
            args.insert(args.end(), c.runs[run].begin(), c.runs[run].end());
            args.insert(args.end(), {"links.7z", batch});
            ASSERT_EQ(RunTool(args, dir.path()).exitCode, 0);
        }
        OpenedFile opened(dir / "links.7z");
        EXPECT_NE(opened.openCode(), 0);
        EXPECT_EQ(opened.failure().kind, refhost::ErrorKind::kUnsupported) << opened.failure().message;
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"list", "links.7z"}, {"extract", "links.7z", "--all", "-d", "out"}}) {
            const RunResult run = Arcfilter(command, dir.path());
            EXPECT_EQ(run.exitCode, 7) << run.err;
            EXPECT_NE(run.err.find("unsupported method"), std::string::npos) << run.err;
        }
        EXPECT_FALSE(fs::exists(dir / "out" / "b0" / "target.txt"));
    }
}

// Such a folder beside one this host decodes: the archive lists, every
// entry outside it extracts, and each of its own fails as an unsupported
// method with nothing written under its name.
TEST(LinkEntries, BesideFoldersNoOneDecodesOnlyTheirEntriesFail) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    for (const auto& [batch, filter] : {std::pair{"b0", "-mf=ARM64"}, std::pair{"b1", "-mf=SWAP4"}}) {
        WriteFile(dir / batch / "target.txt", "the target's bytes\n");
        ASSERT_EQ(::symlink("target.txt", (dir / batch / "link").c_str()), 0);
        ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-snl", filter, "links.7z", batch}, dir.path()).exitCode, 0);
    }
    const std::vector<ToolEntry> listing = SevenZipListing(dir / "links.7z");
    OpenedFile opened(dir / "links.7z");
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    const std::vector<refhost::Row> rows = ListAll(opened);
    ExpectSameListing(rows, listing);
    ASSERT_EQ(rows.size(), listing.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        if (listing[i].folder) continue;
        SCOPED_TRACE(listing[i].path);
        const bool readable = listing[i].path.rfind("b0/", 0) == 0;
        const RunResult run =
            Arcfilter({"extract", "links.7z", std::to_string(rows[i].number), "--stdout"}, dir.path(), dir / "piped");
        if (readable) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(ReadFile(dir / "piped"), listing[i].path == "b0/link" ? "target.txt" : "the target's bytes\n");
        } else {
            EXPECT_EQ(run.exitCode, 7) << run.err;
            EXPECT_NE(run.err.find("unsupported method"), std::string::npos) << run.err;
        }
    }
    const RunResult run = Arcfilter({"extract", "links.7z", "--all", "-d", "out"}, dir.path());
    EXPECT_EQ(run.exitCode, 7) << run.err;
    EXPECT_NE(run.err.find("unsupported method"), std::string::npos) << run.err;
    EXPECT_EQ(TreeFiles(dir / "out"), (std::map<std::string, std::string>{{"b0/target.txt", "the target's bytes\n"}}));
}

// The permission bits 7zz stores from a Unix file system, files and
// folders alike, special bits included; among them the modes libarchive
// also makes up for an entry that stores none, which only the header
// tells apart.
TEST(StoredPermissions, FactsCarryTheStoredMode) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    const std::map<std::string, uint16_t> modes = {
        {"p/owner_only", 0600}, {"p/program", 0755},   {"p/group_reads", 0640}, {"p/setuid", 04755}, {"p/sub", 02750},
        {"p/all_write", 0666},  {"p/read_only", 0444}, {"p/open", 0777},        {"p/locked", 0555},
    };
    const std::set<std::string> folders = {"p/sub", "p/open", "p/locked"};
    for (const auto& [path, mode] : modes) {
        if (folders.count(path) != 0) {
            fs::create_directories(dir / path);
        } else {
            WriteFile(dir / path, path);
        }
        ASSERT_EQ(::chmod((dir / path).c_str(), mode), 0);
    }
    ASSERT_EQ(::chmod((dir / "p").c_str(), 0711), 0);
    for (const bool ambiguous : {false, true}) {
        SCOPED_TRACE(ambiguous ? "with modes libarchive makes up" : "without them");
        std::vector<std::string> args = {"7zz",           "a",        "-bso0", "modes.7z", "p/owner_only", "p/program",
                                         "p/group_reads", "p/setuid", "p/sub"};
        if (ambiguous) args.insert(args.end(), {"p/all_write", "p/read_only", "p/open", "p/locked"});
        fs::remove(dir / "modes.7z");
        ASSERT_EQ(RunTool(args, dir.path()).exitCode, 0);

        const std::vector<ToolEntry> listing = SevenZipListing(dir / "modes.7z");
        OpenedFile opened(dir / "modes.7z");
        ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
        const std::vector<refhost::Row> rows = ListAll(opened);
        ASSERT_EQ(rows.size(), ambiguous ? modes.size() : modes.size() - 4);
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(listing[i].path);
            refhost::EntryFacts facts;
            ASSERT_TRUE(opened.entries().Facts(rows[i].number - 1, &facts));
            EXPECT_TRUE(facts.hasPermissions);
            const auto it = modes.find(listing[i].path);
            ASSERT_NE(it, modes.end());
            EXPECT_EQ(facts.permissions, it->second);
        }
    }

    // Attributes without a Unix mode (read-only or not), with a mode of
    // all zeros, or none at all: no permissions, whatever libarchive makes up.
    const auto withAttributes = [](rel::CraftedEntry e, uint32_t attributes) {
        e.attributes = attributes;
        return e;
    };
    rel::CraftedEntry stored = rel::File(u"stored.txt", "x");
    stored.unixMode = 0100604;
    rel::WriteSevenZip(dir / "windows.7z", {
                                               rel::File(u"plain.txt", "x"),
                                               rel::Folder(u"folder"),
                                               withAttributes(rel::File(u"read_only.txt", "x"), 0x21),
                                               withAttributes(rel::Folder(u"read_only"), 0x11),
                                               withAttributes(rel::File(u"zero_mode.txt", "x"), 0x8020),
                                               stored,
                                           });
    rel::WriteSevenZip(dir / "bare.7z", {rel::File(u"plain.txt", "x")});
    const struct {
        const char* file;
        std::vector<std::optional<uint16_t>> expected;
    } crafted[] = {
        {"windows.7z", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0604}},
        {"bare.7z", {std::nullopt}},
    };
    for (const auto& c : crafted) {
        SCOPED_TRACE(c.file);
        OpenedFile archive(dir / c.file);
        ASSERT_EQ(archive.openCode(), 0);
        ASSERT_EQ(ListAll(archive).size(), c.expected.size());
        for (uint32_t i = 0; i < c.expected.size(); ++i) {
            refhost::EntryFacts facts;
            ASSERT_TRUE(archive.entries().Facts(i, &facts));
            EXPECT_EQ(facts.hasPermissions, c.expected[i].has_value()) << "entry " << i + 1;
            if (c.expected[i]) {
                EXPECT_EQ(facts.permissions, *c.expected[i]) << "entry " << i + 1;
            }
        }
    }
}

// A self-extracting program whose 7z begins far past its image, with the
// signature or the start header across the edge of a block the search
// reads, and after a bare signature in the bytes before it.
struct FarPayloadCase {
    const char* label;
    size_t filler;
    std::vector<size_t> bareSignaturesAt;  // within the filler
};

void PrintTo(const FarPayloadCase& c, std::ostream* os) { *os << c.label; }

class FarPayload : public ::testing::TestWithParam<FarPayloadCase> {};

TEST_P(FarPayload, FoundAndReadWhole) {
    ASSERT_TRUE(Have("7zz") && Have("x86_64-w64-mingw32-gcc-posix")) << "7zz or the MinGW compiler is not installed";
    const FarPayloadCase& c = GetParam();
    ScratchDir dir;
    WriteFile(dir / "src" / "a.txt", TextBytes(5000, 1));
    WriteFile(dir / "src" / "b.bin", NoiseBytes(3000, 2));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "payload.7z", "src"}, dir.path()).exitCode, 0);
    std::string filler = NoiseBytes(c.filler, 3);
    for (size_t at : c.bareSignaturesAt) filler.replace(at, 6, "7z\xBC\xAF\x27\x1C");
    WriteFile(dir / "sfx.exe", rel::PeImage(dir.path()) + filler + ReadFile(dir / "payload.7z"));

    const std::vector<ToolEntry> listing = SevenZipListing(dir / "payload.7z");
    OpenedFile opened(dir / "sfx.exe");
    ASSERT_EQ(opened.fileId(), ARCFILTER_FILE_ID_7Z_SFX);
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    const std::vector<refhost::Row> rows = ListAll(opened);
    ExpectSameListing(rows, listing);
    ASSERT_EQ(RunTool({"7zz", "x", "-bso0", "-bsp0", "-oout", "payload.7z"}, dir.path()).exitCode, 0);
    ExpectSameBytes(opened, rows, listing, dir / "out");
}

constexpr size_t kMiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(SelfExtracting, FarPayload,
                         ::testing::Values(FarPayloadCase{"three_mib_after_the_image", 3 * kMiB, {}},
                                           FarPayloadCase{"signature_across_a_block_edge", kMiB - 3, {}},
                                           FarPayloadCase{"start_header_across_a_block_edge", kMiB - 20, {}},
                                           FarPayloadCase{"after_bare_signatures", 3 * kMiB, {100, kMiB - 2}}),
                         [](const ::testing::TestParamInfo<FarPayloadCase>& param) {
                             return std::string(param.param.label);
                         });

// Past the 65,536 entries the filter's index reaches, the catalogue keeps
// no more and counts the rest.
TEST(Catalogue, KeepsWhatTheFilterReachesAndCountsTheRest) {
    ScratchDir dir;
    for (const uint32_t count : {65536u, 70000u}) {
        SCOPED_TRACE(std::to_string(count) + " entries");
        std::vector<rel::CraftedEntry> entries;
        for (uint32_t i = 1; i <= count; ++i) entries.push_back(rel::File(rel::Utf16("f" + std::to_string(i)), ""));
        rel::WriteSevenZip(dir / "many.7z", entries);
        OpenedFile opened(dir / "many.7z");
        ASSERT_EQ(opened.openCode(), 0);
        EXPECT_EQ(opened.entries().EntryCount(), count);
        refhost::EntryFacts facts;
        EXPECT_TRUE(opened.entries().Facts(65535, &facts));
        EXPECT_FALSE(opened.entries().Facts(65536, &facts)) << "an entry past the filter's reach is kept";
        EXPECT_EQ(ListAll(opened).size(), 65536u);
    }
}

}  // namespace
}  // namespace rt
