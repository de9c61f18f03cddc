// The command's arguments: the options of the command and of its four
// subcommands, parsed by CLI11.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/commands.h"

// CLI11 stays out of this header: each file that includes it constructs
// the validators and the streams it declares at start.
namespace CLI {
class App;
}

namespace cli {

// What a command line asks for, and the parser that read it. When one word
// names a subcommand and none asks for help, only that subcommand is set
// up: setting up all four costs more than the rest of a small listing's
// start. Its messages are those of the whole command line, whose other
// subcommands take no part in parsing the words it is given.
class CommandLine {
public:
    // Parses argv; the parser's help and messages are printed here.
    static std::unique_ptr<CommandLine> Parse(int argc, char** argv);

    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Set when parsing ended the run (help shown, or the parser's message):
    // the exit code.
    std::optional<int> finished;

    bool version = false;
    std::string libraryOption;       // --filter-library
    std::optional<uint64_t> memory;  // --memory, in bytes
    std::string scratchFolder;       // TMPDIR, when set: where bytes beyond memory go
    std::string passwordFile;        // --password-file, of list, extract and scan
    ListOptions list;
    ExtractOptions extract;
    ScanOptions scan;

    bool ListNamed() const { return Parsed(listCmd_); }
    bool ExtractNamed() const { return Parsed(extractCmd_); }
    bool InfoNamed() const { return Parsed(infoCmd_); }
    bool ScanNamed() const { return Parsed(scanCmd_); }
    bool SubcommandNamed() const;
    // The words no option or subcommand took, in order.
    std::vector<std::string> Extras() const;

private:
    // `only` names the one subcommand to set up; null sets up all four.
    explicit CommandLine(const char* only);
    // Copies what several subcommands share into their options.
    void Finish();
    // A message naming the positional argument that the subcommand named
    // requires and did not get, as its help names it; empty when none.
    std::string MissingArgument() const;
    void AddList();
    void AddExtract();
    void AddInfo();
    void AddScan();
    void AddFileId(CLI::App* sub);
    void AddPasswordFile(CLI::App* sub);
    // `lookingInside`: the walk decodes entries only to look inside them.
    static void AddNesting(CLI::App* sub, bool* recursive, NestLimits* limits, bool lookingInside);
    static bool Parsed(const CLI::App* sub);

    const std::unique_ptr<CLI::App> app_;
    std::optional<uint16_t> fileId_;
    std::string memoryWord_;
    bool json_ = false;
    bool csv_ = false;
    CLI::App* listCmd_ = nullptr;
    CLI::App* extractCmd_ = nullptr;
    CLI::App* infoCmd_ = nullptr;
    CLI::App* scanCmd_ = nullptr;
};

}  // namespace cli
