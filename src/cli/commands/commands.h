// The command's subcommands. Each returns the process exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/nesting/nest_limits.h"
#include "refhost/driver/filter_library.h"
#include "refhost/text/printable.h"

namespace cli {

enum class ListFormat { kTable, kJson, kCsv };

struct ListOptions {
    std::vector<std::string> files;
    ListFormat format = ListFormat::kTable;
    std::optional<uint16_t> fileId;
    bool recursive = false;  // the rows of archives inside archives too
    NestLimits limits;
};

struct ExtractOptions {
    std::string file;
    std::vector<uint32_t> numbers;
    bool all = false;
    std::string output;     // -o
    bool toStdout = false;  // --stdout
    std::string folder;     // -d
    bool force = false;
    bool quiet = false;
    std::optional<uint16_t> fileId;
    bool recursive = false;  // each inner archive's entries below NAME.d beside it
    NestLimits limits;
    // Files written at once below a folder: small entries go to this many
    // writer threads; 1 writes each file on the thread that reads the archive.
    unsigned jobs = 1;
};

struct ScanOptions {
    std::string folder;     // walked for archives, or
    std::string filesFrom;  // --files-from: a list of files, "-" for standard input
    unsigned jobs = 1;
    bool verbose = false;
    bool json = false;       // one JSON line per entry and per failure, no summary
    bool recursive = false;  // archives inside archives too
    NestLimits limits;
};

int RunList(const refhost::FilterLibrary& library, const ListOptions& options);
int RunExtract(const refhost::FilterLibrary& library, const ExtractOptions& options);
int RunInfo(const refhost::FilterLibrary& library);
int RunScan(const refhost::FilterLibrary& library, const ScanOptions& options);

using refhost::Printable;

}  // namespace cli
