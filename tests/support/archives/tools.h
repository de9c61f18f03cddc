// Running the real archive tools and the arcfilter command from tests, in
// scratch folders that go away with the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rt {

namespace fs = std::filesystem;

struct RunResult {
    int exitCode = -1;  // -1 when the program did not exit normally
    int signal = 0;     // the signal that ended it, if any
    std::string out;
    std::string err;
};

// Runs `argv` without a shell, in `cwd`, with TZ=UTC, standard input empty.
RunResult RunTool(const std::vector<std::string>& argv, const fs::path& cwd = fs::current_path(),
                  const std::optional<fs::path>& stdoutFile = std::nullopt);

// Whether a program is on the PATH.
bool Have(const std::string& program);

// The folder holding this test program (and the filter library, the command).
fs::path BinDir();

// A fresh folder under the system's temporary folder, removed on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& bytes);
std::string ReadFile(const fs::path& path);
// Deterministic bytes: text that compresses well, or noise that does not.
std::string TextBytes(size_t size, uint32_t seed);
std::string NoiseBytes(size_t size, uint32_t seed);

// One entry as a reference tool lists it.
struct ToolEntry {
    std::string path;  // '/' between folders
    uint64_t size = 0;
    bool folder = false;
    std::optional<std::string> modified;  // "YYYY-MM-DD HH:MM:SS[.fraction]", UTC
    std::string method;
};

// `7zz l -slt` of an archive, entries in the archive's order.
std::vector<ToolEntry> SevenZipListing(const fs::path& archive);
// `cabextract -l` of a cabinet.
std::vector<ToolEntry> CabextractListing(const fs::path& archive);

// Every regular file below `root`, by path relative to it, with its bytes.
std::map<std::string, std::string> TreeFiles(const fs::path& root);

// The DOS stamp the filter makes for a "YYYY-MM-DD HH:MM:SS" UTC time,
// as "YYYY-MM-DDTHH:MM:SS": seconds rounded down to even, times before
// 1980 clamped to its first second, none outside 1970 to 2106.
std::optional<std::string> ExpectedStamp(const std::optional<std::string>& modified);

}  // namespace rt
