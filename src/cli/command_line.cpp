#include "cli/command_line.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cli/commands/exit_codes.h"
#include "platform/environment.h"

namespace cli {

namespace {

constexpr const char* kSubcommands[] = {"list", "extract", "info", "scan"};

// Whether `word` may ask for help: --help, or -h alone or among short
// flags written together (-rh).
bool AsksForHelp(const char* word) {
    if (std::strncmp(word, "--help", 6) == 0) return true;
    return word[0] == '-' && word[1] != '-' && std::strchr(word, 'h') != nullptr;
}

// The subcommand named when exactly one word of argv is a subcommand's
// name and no word may ask for help; null otherwise. A second such word
// may be a file, an option's value or a second subcommand, which the
// parser takes as it does only when it knows every subcommand.
const char* OnlySubcommandNamed(int argc, char** argv) {
    const char* named = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (AsksForHelp(argv[i])) return nullptr;
        for (const char* name : kSubcommands) {
            if (std::strcmp(argv[i], name) != 0) continue;
            if (named != nullptr) return nullptr;
            named = name;
        }
    }
    return named;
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

// A size in bytes: a whole number, or one with K, M or G after it (KiB,
// MiB, GiB; "KiB" and the like are taken too). Empty with `*bytes` set,
// or the problem.
std::string ParseByteSize(const std::string& word, uint64_t* bytes) {
    const size_t digits = word.find_first_not_of("0123456789");
    const std::string number = word.substr(0, digits);
    std::string unit = digits == std::string::npos ? "" : word.substr(digits);
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (unit.size() == 3 && unit.compare(1, 2, "IB") == 0) unit.resize(1);
    const std::string wrong =
        fmt::format("a size is a whole number of bytes, or one with K, M or G after it (not '{}')", word);
    if (number.empty()) return wrong;
    unsigned shift = 0;
    if (unit == "K") {
        shift = 10;
    } else if (unit == "M") {
        shift = 20;
    } else if (unit == "G") {
        shift = 30;
    } else if (!unit.empty()) {
        return wrong;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(number.c_str(), nullptr, 10);
    if (errno == ERANGE || value > (UINT64_MAX >> shift))
        return fmt::format("the size '{}' is larger than this machine can count", word);
    if (value == 0) return fmt::format("the size must be more than 0 (not '{}')", word);
    *bytes = uint64_t{value} << shift;
    return {};
}

}  // namespace

std::unique_ptr<CommandLine> CommandLine::Parse(int argc, char** argv) {
    // The choice is made before anything is built: CLI11 orders an option's
    // "Excludes" list, and picks which of two conflicting options a message
    // names, by where the options lie in memory, and a parser built after a
    // first one had parsed would lie elsewhere than before.
    std::unique_ptr<CommandLine> line(new CommandLine(OnlySubcommandNamed(argc, argv)));
    try {
        line->app_->parse(argc, argv);
    } catch (const CLI::RequiredError& e) {
        // The parser's own words name the argument's variable ("files is
        // required"); the help's name it and say what it is.
        const std::string missing = line->MissingArgument();
        if (missing.empty()) {
            line->app_->exit(e);
        } else {
            Report({kExitUsage, missing});
        }
        line->finished = kExitUsage;
        return line;
    } catch (const CLI::ParseError& e) {
        const int code = line->app_->exit(e);
        line->finished = code == 0 ? 0 : kExitUsage;
        return line;
    }
    line->Finish();
    return line;
}

CommandLine::CommandLine(const char* only)
    : app_(std::make_unique<CLI::App>(
          "Lists and extracts Microsoft Cabinet, 7z and self-extracting 7z files through the arcfilter "
          "filter library.")) {
    // The subcommand is checked after parsing, so that --version needs none
    // and an unknown word is named.
    app_->require_subcommand(0, 1);
    // Options begin with '-' on every system: a Windows build of the parser
    // would take a word such as "/data/a.7z" for an option. The setting
    // goes to each subcommand as it is added.
    app_->allow_windows_style_options(false);
    app_->add_flag("--version", version, "Show the command's version and the filter library's build stamp");
    app_->add_option("--filter-library", libraryOption,
                     "Path of libarcfilter.so (default: $ARCFILTER_LIBRARY, else beside this program)");
    app_->add_option("--memory", memoryWord_,
                     "Memory an archive's data may take while it is decoded on several threads, such as 512M or 2G "
                     "(default 1G)")
        ->check(CLI::Validator(
            [](std::string& word) {
                uint64_t bytes = 0;
                return ParseByteSize(word, &bytes);
            },
            "SIZE"));
    // In the order --help lists them.
    const auto wanted = [only](const char* name) { return only == nullptr || std::strcmp(only, name) == 0; };
    if (wanted("list")) AddList();
    if (wanted("extract")) AddExtract();
    if (wanted("info")) AddInfo();
    if (wanted("scan")) AddScan();
    // Words the subcommands do not take are left to the caller's check.
    app_->allow_extras();
}

CommandLine::~CommandLine() = default;

std::string CommandLine::MissingArgument() const {
    for (const CLI::App* sub : {listCmd_, extractCmd_, infoCmd_, scanCmd_}) {
        if (!Parsed(sub)) continue;
        for (const CLI::Option* option : sub->get_options()) {
            if (!option->get_positional() || !option->get_required() || option->count() > 0) continue;
            std::string what = option->get_description();
            if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
            return fmt::format("{} needs {} ({}): see arcfilter {} --help", sub->get_name(), option->get_name(), what,
                               sub->get_name());
        }
    }
    return {};
}

bool CommandLine::SubcommandNamed() const { return !app_->get_subcommands().empty(); }

std::vector<std::string> CommandLine::Extras() const { return app_->remaining(); }

bool CommandLine::Parsed(const CLI::App* sub) { return sub != nullptr && sub->parsed(); }

void CommandLine::Finish() {
    // An inner archive's bytes beyond memory, and a folder's bytes decoded
    // ahead beyond the budget, go where temporary files go.
    if (const std::string folder = platform::EnvironmentVariable("TMPDIR"); !folder.empty()) {
        for (NestLimits* limits : {&list.limits, &extract.limits, &scan.limits}) limits->spoolFolder = folder;
        scratchFolder = folder;
    }
    if (!memoryWord_.empty()) {
        uint64_t bytes = 0;
        if (ParseByteSize(memoryWord_, &bytes).empty()) memory = bytes;
    }
    extract.fileId = fileId_;
    list.fileId = fileId_;
    list.format = json_ ? ListFormat::kJson : csv_ ? ListFormat::kCsv : ListFormat::kTable;
}

void CommandLine::AddFileId(CLI::App* sub) {
    sub->add_option_function<uint16_t>(
           "--file-id", [this](const uint16_t& id) { fileId_ = id; },
           "Treat the file as this file ID: 1820 Cabinet, 1826 7z, 1827 self-extracting 7z")
        ->check(CLI::IsMember({1820, 1826, 1827}));
}

void CommandLine::AddPasswordFile(CLI::App* sub) {
    sub->add_option("--password-file", passwordFile,
                    "Read the password of encrypted archives from this file's first line (default: "
                    "$ARCFILTER_PASSWORD, else a prompt when standard input is a terminal)");
}

// Archives inside archives, and the limits that keep a bomb or a loop from
// running away.
void CommandLine::AddNesting(CLI::App* sub, bool* recursive, NestLimits* limits, bool lookingInside) {
    CLI::Option* recursiveFlag = sub->add_flag(
        "-r,--recursive", *recursive, "Look inside entries that are archives the filter reads, at every level");
    const size_t before = sub->get_options().size();
    sub->add_option("--max-depth", limits->maxDepth, "Archives nested deeper than this are not entered (default 8)")
        ->check(CLI::Range(1u, 64u));
    sub->add_option("--max-inner-bytes", limits->maxHeldBytes,
                    "Bytes held for inner archives, per file named (default 4 GiB)");
    sub->add_option("--max-entries", limits->maxEntries,
                    "Entries listed, all levels, per file named (default 1000000)");
    // Extraction writes every entry it decodes: this bounds only a walk
    // that decodes to look inside entries.
    if (lookingInside)
        sub->add_option("--max-decoded-bytes", limits->maxDecodedBytes,
                        "Bytes decoded to look inside entries, all levels, per file named (default 16 GiB)");
    sub->add_option(
        "--inner-memory", limits->memoryBytes,
        "An inner archive's bytes kept in memory up to this, beyond it in a temporary file (default 64 MiB)");
    // Each option after the flag bounds the walk it asks for, and means
    // nothing without it.
    const std::vector<CLI::Option*> options = sub->get_options();
    for (size_t i = before; i < options.size(); ++i) options[i]->needs(recursiveFlag);
}

void CommandLine::AddList() {
    listCmd_ = app_->add_subcommand("list", "List the entries of each archive");
    listCmd_->add_option("files", list.files, "Archive files")->required();
    auto* jsonFlag = listCmd_->add_flag("--json", json_, "One JSON object per line and entry");
    listCmd_->add_flag("--csv", csv_, "Comma-separated values with a header line")->excludes(jsonFlag);
    AddFileId(listCmd_);
    AddPasswordFile(listCmd_);
    AddNesting(listCmd_, &list.recursive, &list.limits, true);
}

void CommandLine::AddExtract() {
    extractCmd_ = app_->add_subcommand("extract", "Extract entries by number (as list shows them)");
    extractCmd_->add_option("file", extract.file, "Archive file")->required();
    extractCmd_->add_option("numbers", extract.numbers, "Entry numbers, from 1")
        ->check(CLI::Validator([](std::string& word) { return EntryNumberProblem(word); }, "NUMBER"));
    auto* allFlag = extractCmd_->add_flag("--all", extract.all, "Every entry");
    auto* outOpt = extractCmd_->add_option("-o,--output", extract.output, "Write the one entry to this file")
                       ->check(CLI::Validator(
                           [](const std::string& path) {
                               return path.empty() ? std::string("needs a file name, not an empty one") : std::string();
                           },
                           ""));
    auto* stdoutFlag = extractCmd_->add_flag("--stdout", extract.toStdout, "Write the one entry to standard output");
    auto* dirOpt = extractCmd_->add_option("-d,--directory", extract.folder,
                                           "Write entries below this folder (default: the current one)");
    outOpt->excludes(stdoutFlag)->excludes(dirOpt);
    stdoutFlag->excludes(dirOpt);
    allFlag->excludes(outOpt)->excludes(stdoutFlag);
    extractCmd_->add_flag("-f,--force", extract.force, "Replace files that exist");
    extractCmd_->add_flag("-q,--quiet", extract.quiet, "No progress bar");
    // A writer a core, at most 8: each one past that gains less (writers in
    // one file system share its locks), and a run would take most of a
    // shared machine; --jobs asks for more.
    extract.jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    extractCmd_
        ->add_option("-j,--jobs", extract.jobs,
                     "Threads that write files below the folder at once (default: the cores, at most 8; 1 writes "
                     "each file in turn)")
        ->check(CLI::Range(1u, 64u));
    AddFileId(extractCmd_);
    AddPasswordFile(extractCmd_);
    AddNesting(extractCmd_, &extract.recursive, &extract.limits, false);
}

void CommandLine::AddInfo() { infoCmd_ = app_->add_subcommand("info", "Show the filter's file IDs and build stamp"); }

void CommandLine::AddScan() {
    scan.jobs = std::max(1u, std::thread::hardware_concurrency());
    scanCmd_ = app_->add_subcommand("scan", "List every archive below a folder, in parallel");
    auto* folderArg = scanCmd_->add_option("folder", scan.folder, "Folder to scan");
    scanCmd_
        ->add_option("--files-from", scan.filesFrom,
                     "Scan the files this file lists, one path a line (- for standard input), instead of a folder")
        ->excludes(folderArg);
    scanCmd_->add_option("-j,--jobs", scan.jobs, "Archives listed at once")->check(CLI::Range(1u, 1024u));
    AddPasswordFile(scanCmd_);
    auto* scanJson =
        scanCmd_->add_flag("--json", scan.json, "One JSON object per line and entry, and per file that failed");
    scanCmd_->add_flag("-v,--verbose", scan.verbose, "One line per archive")->excludes(scanJson);
    AddNesting(scanCmd_, &scan.recursive, &scan.limits, true);
}

}  // namespace cli
