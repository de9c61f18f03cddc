/*
 * Builds the input archives for the suites from bytes generated in memory, so the expected
 * contents come from the generators and not from an unpacker. MakeTestArchives writes a source
 * tree, runs the archivers over it through Run, and records for each result its path, its file id
 * and the map of expected bytes. The self-extracting program is made from the solid 7z, which
 * therefore has to exist first. File names carry the variant number, so several variants fit in
 * one folder. RowKey turns a reported path into the form of the map's keys.
 */
#include "test_archives.h"

#include <stdexcept>

#include "arcfilter/filter.h"
#include "cab_writer.h"
#include "crafted_archives.h"
#include "refhost/text/utf.h"

namespace rel {

namespace {

constexpr const char* kMinGw = "x86_64-w64-mingw32-gcc-posix";

// Turns a failed tool into an exception that carries both of its output streams. A tool that could
// not be started or that died from a signal keeps exit code -1, so it ends here too.
void Run(const std::vector<std::string>& argv, const fs::path& cwd) {
    const rt::RunResult run = rt::RunTool(argv, cwd);
    if (run.exitCode != 0) throw std::runtime_error(argv.front() + " failed: " + run.err + run.out);
}

}  // namespace

bool HaveArchivers() { return rt::Have("7zz") && rt::Have("gcab"); }

std::string PeImage(const fs::path& dir) {
    if (rt::Have(kMinGw)) {
        // The smallest program MinGW links: no C runtime, one empty routine.
        rt::WriteFile(dir / "stub.c", "void start(void) {}\n");
        // The entry point has to be named, because -nostartfiles leaves out the startup code that
        // would normally supply it.
        Run({kMinGw, "-Os", "-s", "-nostdlib", "-nostartfiles", "-Wl,-e,start", "-o", "stub.exe", "stub.c"}, dir);
        return rt::ReadFile(dir / "stub.exe");
    }
    return PeHeaders(0x200, 0x200, 0x400);
}

std::vector<TestArchive> MakeTestArchives(const fs::path& dir, uint32_t variant) {
    const fs::path src = dir / ("src" + std::to_string(variant));
    // Three copy chunks and a short tail, noise, one byte, nothing, and a
    // name beyond ASCII.
    const std::map<std::string, std::string> files = {
        {"docs/readme.txt", rt::TextBytes(70000 + variant, 10 + variant)},
        {"docs/noise.bin", rt::NoiseBytes(5000, 20 + variant)},
        {"one.txt", std::string(1, static_cast<char>('a' + variant % 26))},
        {"empty.txt", ""},
        {"caf\xC3\xA9.txt", rt::TextBytes(300, 30 + variant)},
    };
    for (const auto& [path, bytes] : files) rt::WriteFile(src / path, bytes);

    const std::string tag = std::to_string(variant);
    std::vector<TestArchive> out;
    // For archives of the shared tree: each gets its own copy of the `files` map. Archives with
    // other contents are pushed directly further down.
    auto add = [&](const std::string& name, const std::string& file, uint16_t fileId) {
        out.push_back({name, dir / file, fileId, files, {}});
    };

    // Entries are named as stored: '.' keeps the tree's own paths.
    Run({"7zz", "a", "-bso0", "-bsp0", "-m0=LZMA2", "-ms=on", (dir / ("solid" + tag + ".7z")).string(), "."}, src);
    add("7z_solid", "solid" + tag + ".7z", ARCFILTER_FILE_ID_7Z);
    Run({"7zz", "a", "-bso0", "-bsp0", "-m0=LZMA", "-ms=off", (dir / ("nonsolid" + tag + ".7z")).string(), "."}, src);
    add("7z_non_solid", "nonsolid" + tag + ".7z", ARCFILTER_FILE_ID_7Z);

    std::vector<std::string> cab = {"gcab", "-cz", (dir / ("cabinet" + tag + ".cab")).string()};
    // The names are relative and gcab runs inside the tree, so it is given exactly the keys of the
    // map.
    for (const auto& [path, bytes] : files) cab.push_back(path);
    Run(cab, src);
    add("cabinet", "cabinet" + tag + ".cab", ARCFILTER_FILE_ID_CAB);

    // Plain concatenation: the archive starts where the image ends, so its offset in the file is
    // the length of the image.
    rt::WriteFile(dir / ("sfx" + tag + ".exe"), PeImage(dir) + rt::ReadFile(dir / ("solid" + tag + ".7z")));
    add("sfx", "sfx" + tag + ".exe", ARCFILTER_FILE_ID_7Z_SFX);

    // Over the decoder's 256 KiB ring; MSZIP, so a fault sweep stays short.
    const fs::path large = dir / ("large" + tag);
    // 300 * 1024 is 307200 bytes, 45056 more than the ring's 262144.
    const std::map<std::string, std::string> largeFiles = {{"large.bin", rt::TextBytes(300 * 1024, 40 + variant)},
                                                           {"small.txt", rt::TextBytes(2000, 50 + variant)}};
    std::vector<std::string> gcab = {"gcab", "-cz", (dir / ("cabinet_large" + tag + ".cab")).string()};
    for (const auto& [path, bytes] : largeFiles) {
        rt::WriteFile(large / path, bytes);
        gcab.push_back(path);
    }
    Run(gcab, large);
    out.push_back({"cabinet_large", dir / ("cabinet_large" + tag + ".cab"), ARCFILTER_FILE_ID_CAB, largeFiles, {}});

    // Three members, a stored and an MSZIP folder: one file runs from the
    // first member into the second, one from the second into the third.
    std::vector<cabtest::CabFolder> folders(2);
    folders[0].files = {{"s1.txt", rt::TextBytes(20000, 60 + variant)},
                        {"s2.bin", rt::NoiseBytes(60000, 61 + variant)}};
    // s2.bin covers bytes 20000 to 80000 of its folder, so a break at 50000 falls inside it. In
    // the second folder z2.txt starts at 30000, and the break at 45000 falls inside that one.
    folders[0].breaks = {50000};
    folders[1].method = cabtest::Method::kMszip;
    folders[1].files = {{"z1.txt", rt::TextBytes(30000, 62 + variant)}, {"z2.txt", rt::TextBytes(50000, 63 + variant)}};
    folders[1].breaks = {45000};
    cabtest::SetLayout layout;
    for (int m = 1; m <= 3; ++m) layout.names.push_back("split" + tag + "_" + std::to_string(m) + ".cab");
    const std::vector<std::string> members = cabtest::WriteCabinets(folders, layout);
    // One break in each of two folders gives three members. With any other count the names in the
    // layout would not pair up with the contents.
    if (members.size() != 3)
        throw std::runtime_error("the split set has " + std::to_string(members.size()) + " members");
    TestArchive split{"cabinet_split", dir / layout.names[0], ARCFILTER_FILE_ID_CAB, {}, {}};
    for (size_t m = 0; m < members.size(); ++m) {
        rt::WriteFile(dir / layout.names[m], members[m]);
        if (m > 0) split.companions.push_back(dir / layout.names[m]);
    }
    // Both folders go into one map, which works because the four file names differ.
    for (const cabtest::CabFolder& folder : folders) {
        for (const cabtest::CabFile& file : folder.files) split.files[file.name] = file.data;
    }
    out.push_back(std::move(split));
    return out;
}

// For example docs\readme.txt becomes docs/readme.txt. Replacing single bytes after the conversion
// is sound, because in UTF-8 the backslash byte does not occur inside a longer sequence.
std::string RowKey(const std::u16string& path) {
    std::string key = refhost::Utf16ToUtf8(path);
    for (char& c : key) {
        if (c == '\\') c = '/';
    }
    return key;
}

}  // namespace rel
