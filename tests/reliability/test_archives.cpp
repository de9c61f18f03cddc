/*
 * Makes the sample archives that the reliability tests read, by running the real archivers over a
 * small source tree. Each archive is returned together with the map of paths and bytes that went
 * into it, so a test can compare what it extracts with what was packed. Tool failures surface as
 * exceptions, so no half-made set is returned.
 */
#include "test_archives.h"

#include <stdexcept>

#include "arcfilter/filter.h"
#include "crafted_archives.h"
#include "refhost/utf.h"

namespace rel {

namespace {

constexpr const char* kMinGw = "x86_64-w64-mingw32-gcc-posix";

void Run(const std::vector<std::string>& argv, const fs::path& cwd) {
    const rt::RunResult run = rt::RunTool(argv, cwd);
    if (run.exitCode != 0) throw std::runtime_error(argv.front() + " failed: " + run.err + run.out);
}

}  // namespace

bool HaveArchivers() { return rt::Have("7zz") && rt::Have("gcab"); }

// Uses a linked program when the MinGW compiler is there and bare generated headers otherwise, so
// callers need no compiler. Building leaves stub.c and stub.exe in dir.
std::string PeImage(const fs::path& dir) {
    if (rt::Have(kMinGw)) {
        // The smallest program MinGW links: no C runtime, one empty routine.
        rt::WriteFile(dir / "stub.c", "void start(void) {}\n");
        Run({kMinGw, "-Os", "-s", "-nostdlib", "-nostartfiles", "-Wl,-e,start", "-o", "stub.exe", "stub.c"}, dir);
        return rt::ReadFile(dir / "stub.exe");
    }
    return PeHeaders(0x200, 0x200, 0x400);
}

// The variant changes seeds, some lengths and the file names, so several sets can share one
// directory. Variant 1, for example, gives a 70001-byte readme.txt, the letter 'b' in one.txt, and
// solid1.7z.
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
    auto add = [&](const std::string& name, const std::string& file, uint16_t fileId) {
        out.push_back({name, dir / file, fileId, files});
    };

    // Entries are named as stored: '.' keeps the tree's own paths.
    Run({"7zz", "a", "-bso0", "-bsp0", "-m0=LZMA2", "-ms=on", (dir / ("solid" + tag + ".7z")).string(), "."}, src);
    add("7z_solid", "solid" + tag + ".7z", ARCFILTER_FILE_ID_7Z);
    Run({"7zz", "a", "-bso0", "-bsp0", "-m0=LZMA", "-ms=off", (dir / ("nonsolid" + tag + ".7z")).string(), "."}, src);
    add("7z_non_solid", "nonsolid" + tag + ".7z", ARCFILTER_FILE_ID_7Z);

    std::vector<std::string> cab = {"gcab", "-cz", (dir / ("cabinet" + tag + ".cab")).string()};
    // gcab is given each path by name, relative to src, where 7zz takes the whole tree as '.'.
    for (const auto& [path, bytes] : files) cab.push_back(path);
    Run(cab, src);
    add("cabinet", "cabinet" + tag + ".cab", ARCFILTER_FILE_ID_CAB);

    // The solid archive must already be on disk here: its bytes are appended to the program image
    // unchanged, so both hold the same files.
    rt::WriteFile(dir / ("sfx" + tag + ".exe"), PeImage(dir) + rt::ReadFile(dir / ("solid" + tag + ".7z")));
    add("sfx", "sfx" + tag + ".exe", ARCFILTER_FILE_ID_7Z_SFX);
    return out;
}

std::string RowKey(const std::u16string& path) {
    std::string key = refhost::Utf16ToUtf8(path);
    for (char& c : key) {
        // Turns "docs\readme.txt" into "docs/readme.txt", the form the file maps use. Working byte
        // by byte cannot damage other characters, as every byte of a multi-byte UTF-8 sequence is
        // 0x80 or above.
        if (c == '\\') c = '/';
    }
    return key;
}

}  // namespace rel
