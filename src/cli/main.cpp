// arcfilter: lists and extracts Cabinet, 7z and self-extracting 7z files
// through the filter library, loaded at run time as a host loads it.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "refhost/driver/filter_library.h"

namespace {

// The filter library: --filter-library, else ARCFILTER_LIBRARY, else the
// one beside this executable.
std::string FilterLibraryPath(const std::string& option) {
    if (!option.empty()) return option;
    if (const char* env = std::getenv("ARCFILTER_LIBRARY"); env != nullptr && *env != '\0') return env;
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return (self.parent_path() / refhost::FilterLibraryFileName()).string();
    return refhost::FilterLibraryFileName();
}

// Entry numbers are checked as words, so that "abc", "0" or "-1" get a
// message about entry numbers rather than the parser's about its types.
std::string EntryNumberProblem(const std::string& word) {
    const bool digits = !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || word.find_first_not_of('0') == std::string::npos)
        return fmt::format("entry numbers are whole numbers from 1 (not '{}')", word);
    const std::string significant = word.substr(word.find_first_not_of('0'));
    const std::string largest = std::to_string(UINT32_MAX);
    if (significant.size() > largest.size() || (significant.size() == largest.size() && significant > largest))
        return fmt::format("entry numbers are whole numbers from 1 to {} (not '{}')", largest, word);
    return {};
}

// --version: the command's own version, and the build stamp the loaded
// filter library reports (info 8, the date, and 9, the time).
void PrintVersion(const refhost::FilterLibrary* library) {
    fmt::print("arcfilter {}\n", ARCFILTER_COMMAND_VERSION);
    if (library == nullptr) return;
    char date[16] = {};
    char time[16] = {};
    library->GetInfo(date, 8);
    library->GetInfo(time, 9);
    date[sizeof date - 1] = '\0';
    time[sizeof time - 1] = '\0';
    fmt::print("filter library {}, built {} {}\n", library->path(), date, time);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe on standard output is a write error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);

    CLI::App app{
        "Lists and extracts Microsoft Cabinet, 7z and self-extracting 7z files through the arcfilter "
        "filter library."};
    // The subcommand is checked after parsing, so that --version needs none
    // and an unknown word is named.
    app.require_subcommand(0, 1);
    bool version = false;
    app.add_flag("--version", version, "Show the command's version and the filter library's build stamp");
    std::string libraryOption;
    app.add_option("--filter-library", libraryOption,
                   "Path of libarcfilter.so (default: $ARCFILTER_LIBRARY, else beside this program)");

    std::optional<uint16_t> fileId;
    auto addFileId = [&fileId](CLI::App* sub) {
        sub->add_option_function<uint16_t>(
               "--file-id", [&fileId](const uint16_t& id) { fileId = id; },
               "Treat the file as this file ID: 1820 Cabinet, 1826 7z, 1827 self-extracting 7z")
            ->check(CLI::IsMember({1820, 1826, 1827}));
    };

    // Archives inside archives, and the limits that keep a bomb or a loop
    // from running away.
    auto addNesting = [](CLI::App* sub, bool* recursive, cli::NestLimits* limits) {
        sub->add_flag("-r,--recursive", *recursive,
                      "Look inside entries that are archives the filter reads, at every level");
        sub->add_option("--max-depth", limits->maxDepth, "Archives nested deeper than this are not entered (default 8)")
            ->check(CLI::Range(1u, 64u));
        sub->add_option("--max-inner-bytes", limits->maxHeldBytes,
                        "Bytes held for inner archives, per file named (default 4 GiB)");
        sub->add_option("--max-entries", limits->maxEntries,
                        "Entries listed, all levels, per file named (default 1000000)");
        sub->add_option(
            "--inner-memory", limits->memoryBytes,
            "An inner archive's bytes kept in memory up to this, beyond it in a temporary file (default 64 MiB)");
    };

    cli::ListOptions list;
    CLI::App* listCmd = app.add_subcommand("list", "List the entries of each archive");
    listCmd->add_option("files", list.files, "Archive files")->required();
    bool json = false, csv = false;
    auto* jsonFlag = listCmd->add_flag("--json", json, "One JSON object per line and entry");
    listCmd->add_flag("--csv", csv, "Comma-separated values with a header line")->excludes(jsonFlag);
    addFileId(listCmd);
    addNesting(listCmd, &list.recursive, &list.limits);

    cli::ExtractOptions extract;
    CLI::App* extractCmd = app.add_subcommand("extract", "Extract entries by number (as list shows them)");
    extractCmd->add_option("file", extract.file, "Archive file")->required();
    extractCmd->add_option("numbers", extract.numbers, "Entry numbers, from 1")
        ->check(CLI::Validator([](std::string& word) { return EntryNumberProblem(word); }, "NUMBER"));
    auto* allFlag = extractCmd->add_flag("--all", extract.all, "Every entry");
    auto* outOpt = extractCmd->add_option("-o,--output", extract.output, "Write the one entry to this file");
    auto* stdoutFlag = extractCmd->add_flag("--stdout", extract.toStdout, "Write the one entry to standard output");
    auto* dirOpt = extractCmd->add_option("-d,--directory", extract.folder,
                                          "Write entries below this folder (default: the current one)");
    outOpt->excludes(stdoutFlag)->excludes(dirOpt);
    stdoutFlag->excludes(dirOpt);
    allFlag->excludes(outOpt)->excludes(stdoutFlag);
    extractCmd->add_flag("-f,--force", extract.force, "Replace files that exist");
    extractCmd->add_flag("-q,--quiet", extract.quiet, "No progress bar");
    // A writer a core, at most 8: each one past that gains less (writers in
    // one file system share its locks), and a run would take most of a
    // shared machine; --jobs asks for more.
    extract.jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    extractCmd
        ->add_option("-j,--jobs", extract.jobs,
                     "Threads that write files below the folder at once (default: the cores, at most 8; 1 writes "
                     "each file in turn)")
        ->check(CLI::Range(1u, 64u));
    addFileId(extractCmd);
    addNesting(extractCmd, &extract.recursive, &extract.limits);

    CLI::App* infoCmd = app.add_subcommand("info", "Show the filter's file IDs and build stamp");

    cli::ScanOptions scan;
    scan.jobs = std::max(1u, std::thread::hardware_concurrency());
    CLI::App* scanCmd = app.add_subcommand("scan", "List every archive below a folder, in parallel");
    auto* folderArg = scanCmd->add_option("folder", scan.folder, "Folder to scan");
    scanCmd
        ->add_option("--files-from", scan.filesFrom,
                     "Scan the files this file lists, one path a line (- for standard input), instead of a folder")
        ->excludes(folderArg);
    scanCmd->add_option("-j,--jobs", scan.jobs, "Archives listed at once")->check(CLI::Range(1u, 1024u));
    auto* scanJson =
        scanCmd->add_flag("--json", scan.json, "One JSON object per line and entry, and per file that failed");
    scanCmd->add_flag("-v,--verbose", scan.verbose, "One line per archive")->excludes(scanJson);
    addNesting(scanCmd, &scan.recursive, &scan.limits);
    // Words the subcommands do not take are left to the check below.
    app.allow_extras();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : cli::kExitUsage;
    }

    cli::Failure usage;
    const std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
        const std::string& word = extras.front();
        // Subcommands take no words they do not know, so a stray word is
        // where a subcommand goes.
        usage = {cli::kExitUsage,
                 !word.empty() && word[0] == '-'
                     ? fmt::format("unknown option '{}'", word)
                     : fmt::format("unknown subcommand '{}' (the subcommands are list, extract, info and scan)", word)};
    } else if (!version && app.get_subcommands().empty()) {
        usage = {cli::kExitUsage, "a subcommand is required: list, extract, info or scan (or --help)"};
    } else if (scanCmd->parsed() && scan.folder.empty() && scan.filesFrom.empty()) {
        usage = {cli::kExitUsage, "scan needs a folder or --files-from FILE"};
    }
    if (usage) {
        cli::Report(usage);
        return usage.code;
    }

    if (extractCmd->parsed() && !version) {
        const bool single = !extract.output.empty() || extract.toStdout;
        // Entries go below the current folder unless -d names another, as
        // bsdtar, 7zz and cabextract do.
        if (!single && extract.folder.empty() && (extract.all || !extract.numbers.empty())) extract.folder = ".";
        if (single && extract.numbers.size() != 1)
            usage = {cli::kExitUsage, "-o and --stdout take exactly one entry number"};
        else if (single && extract.recursive)
            usage = {cli::kExitUsage, "--recursive extracts below a folder, not to -o or --stdout"};
        else if (!single && !extract.all && extract.numbers.empty())
            usage = {cli::kExitUsage, "name entry numbers or --all"};
        else if (extract.all && !extract.numbers.empty())
            usage = {cli::kExitUsage, "--all takes no entry numbers"};
        if (usage) {
            cli::Report(usage);
            return usage.code;
        }
    }
    extract.fileId = fileId;
    list.fileId = fileId;
    list.format = json ? cli::ListFormat::kJson : csv ? cli::ListFormat::kCsv : cli::ListFormat::kTable;

    try {
        const std::string path = FilterLibraryPath(libraryOption);
        std::string error;
        const std::unique_ptr<refhost::FilterLibrary> library = refhost::FilterLibrary::Load(path, &error);
        if (!library) {
            if (version) PrintVersion(nullptr);
            cli::Report({cli::kExitFilter, fmt::format("cannot load the filter library: {}", error)});
            return cli::kExitFilter;
        }
        if (version) {
            PrintVersion(library.get());
            return cli::kExitOk;
        }
        if (listCmd->parsed()) return cli::RunList(*library, list);
        if (extractCmd->parsed()) return cli::RunExtract(*library, extract);
        if (infoCmd->parsed()) return cli::RunInfo(*library);
        if (scanCmd->parsed()) return cli::RunScan(*library, scan);
    } catch (const std::exception& e) {
        cli::Report({cli::kExitFailure, e.what()});
        return cli::kExitFailure;
    }
    return cli::kExitUsage;
}
