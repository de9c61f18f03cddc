// Readers of the tables a loader binds by: the dynamic symbols and needed
// libraries of a 64-bit ELF shared object, and the export and import
// directories of a PE32+ DLL. Plain byte parsing, so either format can be
// read on either system; a malformed file throws std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace bt {

std::vector<uint8_t> ReadFile(const std::filesystem::path& path);

struct ElfDynamic {
    std::set<std::string> defined;    // dynamic symbols with a definition, global or weak
    std::set<std::string> undefined;  // dynamic symbols the loader must bind elsewhere
    std::vector<std::string> needed;  // DT_NEEDED, in order
    bool symbolic = false;            // DT_SYMBOLIC or DF_SYMBOLIC: own definitions first
};
ElfDynamic ReadElfDynamic(const std::vector<uint8_t>& image);

struct PeTables {
    bool isDll = false;
    uint32_t entryPoint = 0;                               // RVA, 0 when none
    uint32_t exportedFunctions = 0;                        // NumberOfFunctions, named or not
    std::set<std::string> exports;                         // names in the export directory
    std::map<std::string, std::set<std::string>> imports;  // DLL name (lower case) -> imported names
};
PeTables ReadPeTables(const std::vector<uint8_t>& image);

// The folder of the running test program, where the build puts every artifact.
std::filesystem::path ProgramFolder();

}  // namespace bt
