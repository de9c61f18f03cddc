// Running the real archive tools and the arcfilter command from tests, in
// scratch folders that go away with the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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

// A program started apart for a test to signal: standard input, output
// and error on /dev/null, SIGINT and SIGTERM at their default action
// whatever the test runner ignores or blocks. Killed when it goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& cwd);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Whether the process has ended; its status is kept.
    bool Ended();
    // Waits for the end; the wait status.
    int Wait();
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// A character device to write into whose replacement would do no harm: a
// null device made in `folder` where that is allowed (as root), else the
// system's own, which only root could replace.
fs::path NullDevice(const fs::path& folder);

// The names in `folder` that look like the file commit's temporary names.
std::set<std::string> TemporaryNamesIn(const fs::path& folder);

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
