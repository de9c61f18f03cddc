// arcfilter: lists and extracts Cabinet, 7z and self-extracting 7z files
// through the filter library, loaded at run time as a host loads it.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "cli/command_line.h"
#include "cli/commands/commands.h"
#include "cli/commands/exit_codes.h"
#include "cli/commands/listing_output.h"
#include "cli/commands/password_input.h"
#include "platform/environment.h"
#include "platform/program_args.h"
#include "platform/termination.h"
#include "platform/utf8_path.h"
#include "refhost/driver/filter_library.h"
#include "refhost/formats/stream_types.h"
#include "refhost/sevenzip/parallel_folder.h"

namespace {

// The filter library: --filter-library, else ARCFILTER_LIBRARY, else the
// one beside this executable (a build folder), else the installed one in
// the library folder of the command's installation.
std::string FilterLibraryPath(const std::string& option) {
    if (!option.empty()) return option;
    if (std::string env = platform::EnvironmentVariable("ARCFILTER_LIBRARY"); !env.empty()) return env;
    const std::string program = platform::ProgramPath();
    if (program.empty()) return refhost::FilterLibraryFileName();
    std::error_code error;
    const std::filesystem::path self = platform::PathOfUtf8(program);
    const std::filesystem::path beside = self.parent_path() / refhost::FilterLibraryFileName();
    const std::filesystem::path installed = self.parent_path() / ARCFILTER_INSTALLED_FILTER;
    if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error))
        return platform::Utf8OfPath(installed.lexically_normal());
    return platform::Utf8OfPath(beside);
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

// Whether `path` names something that exists and is not a folder (a link
// is followed, as scan follows the folder it is given).
bool NamesAFileNotAFolder(const std::string& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(platform::PathOfUtf8(path), error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace

int main(int argc, char** argv) {
    // Bytes out as they are written; a closed pipe on standard output is a
    // write error, not a signal.
    platform::PrepareStandardStreams();
    platform::ProgramArgs args(argc, argv);
    // What is still buffered for standard output at the end (info, help,
    // the version) goes out before the process ends: a reader that went
    // away ends it as it ends a listing.
    std::atexit([] {
        if (std::fflush(stdout) != 0 && platform::ReaderWentAway(errno)) cli::EndForClosedPipe();
    });

    const std::unique_ptr<cli::CommandLine> line = cli::CommandLine::Parse(args.count(), args.words());
    if (line->finished) return *line->finished;
    const bool version = line->version;
    cli::ExtractOptions& extract = line->extract;

    cli::Failure usage;
    const std::vector<std::string> extras = line->Extras();
    if (!extras.empty()) {
        const std::string& word = extras.front();
        // Subcommands take no words they do not know, so a stray word is
        // where a subcommand goes.
        usage = {cli::kExitUsage,
                 !word.empty() && word[0] == '-'
                     ? fmt::format("unknown option '{}'", word)
                     : fmt::format("unknown subcommand '{}' (the subcommands are list, extract, info and scan)", word)};
    } else if (!version && !line->SubcommandNamed()) {
        usage = {cli::kExitUsage, "a subcommand is required: list, extract, info or scan (or --help)"};
    } else if (line->ScanNamed() && line->scan.folder.empty() && line->scan.filesFrom.empty()) {
        usage = {cli::kExitUsage, "scan needs a folder or --files-from FILE"};
    } else if (line->ScanNamed() && !line->scan.folder.empty() && NamesAFileNotAFolder(line->scan.folder)) {
        usage = {cli::kExitUsage, fmt::format("{}: scan takes a folder, and this is not one (list FILE lists one "
                                              "archive; scan --files-from LIST scans the files LIST names)",
                                              line->scan.folder)};
    }
    if (usage) {
        cli::Report(usage);
        return usage.code;
    }

    if (line->ExtractNamed() && !version) {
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

    try {
        const std::string path = FilterLibraryPath(line->libraryOption);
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
        // The host the subcommands open their streams in, and the password
        // it asks for when an archive is encrypted.
        refhost::RegisterStreamTypes(refhost::HostStreamTypes());
        if (line->memory) refhost::SetFolderMemory(*line->memory);
        if (!line->scratchFolder.empty()) refhost::SetFolderSpill(line->scratchFolder);
        if (!line->InfoNamed()) {
            refhost::PasswordSource source;
            if (const cli::Failure failure = cli::MakePasswordSource(line->passwordFile, &source)) {
                cli::Report(failure);
                return failure.code;
            }
            refhost::SetPasswordSource(std::move(source));
        }
        int code = cli::kExitUsage;
        if (line->ListNamed()) code = cli::RunList(*library, line->list);
        if (line->ExtractNamed()) code = cli::RunExtract(*library, extract);
        if (line->InfoNamed()) code = cli::RunInfo(*library);
        if (line->ScanNamed()) code = cli::RunScan(*library, line->scan);
        if (const cli::Failure refused = cli::RefusedPrompt()) return refused.code;
        return code;
    } catch (const std::exception& e) {
        cli::Report({cli::kExitFailure, e.what()});
        return cli::kExitFailure;
    }
}
