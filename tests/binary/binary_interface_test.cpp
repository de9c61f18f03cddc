// The filter library as a loader sees it: exactly the 21 routines exported
// under their plain names, the six functions it imports left for other
// libraries to supply, and no dependency beyond the system, its C runtime
// and the host's libraries. Reads the artifacts beside this program.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "binary_tables.h"

namespace {

// Compared as a whole set, so an extra export fails just as a missing one does; a routine added to
// the filter must be added here too.
const std::set<std::string> kRoutines = {
    "VwGetRtns",           "VwGetInfo",          "VwAllocProc",  "VwFreeProc",
    "VwGetData",           "VwSetData",          "VwSetUser",    "VwLocalUp",
    "VwLocalDown",         "VwSetSoRtn",         "SODummy",      "VwStreamOpen",
    "VwStreamClose",       "VwStreamSection",    "VwStreamRead", "VwStreamTell",
    "VwStreamSeek",        "VwStreamReadRecord", "VwDoSpecial",  "VwGetSectionDataFunc",
    "VwSetSectionDataFunc"};

// Each function the filter imports and the library that supplies it.
struct Import {
    const char* name;
    const char* linuxLibrary;
    const char* windowsLibrary;  // lower case, as the reader gives import names
};
// The tests for both platforms walk this table: the function names are shared and only the
// supplying library differs.
constexpr Import kImports[] = {
    {"GetProcessHeap", "libwinplat.so", "kernel32.dll"},
    {"HeapAlloc", "libwinplat.so", "kernel32.dll"},
    {"HeapFree", "libwinplat.so", "kernel32.dll"},
    {"RaiseException", "libwinplat.so", "kernel32.dll"},
    {"IOFillDPathNameW", "libhostutil.so", "hostutil.dll"},
    {"Win32VGetUseNewSBOHandler", "libhostcore.so", "hostcore.dll"},
};

#ifndef _WIN32

// Looks beside the test program, not in the working directory. A file that is absent or not 64-bit
// ELF throws, which fails the test.
bt::ElfDynamic Load(const std::string& name) { return bt::ReadElfDynamic(bt::ReadFile(bt::ProgramFolder() / name)); }

TEST(SharedObject, DefinesExactlyTheRoutines) {
    const auto filter = Load("libarcfilter.so");
    // The reader counts global and weak symbols as defined, so a helper left visible in the
    // library would show up here.
    EXPECT_EQ(filter.defined, kRoutines);
    for (const auto& routine : kRoutines) EXPECT_EQ(filter.undefined.count(routine), 0u) << routine;
}

TEST(SharedObject, LeavesEachImportToTheLibraryThatSuppliesIt) {
    const auto filter = Load("libarcfilter.so");
    // Bound to the filter's own definitions first, a host could not interpose.
    EXPECT_FALSE(filter.symbolic);
    // Three things must hold for each import: the filter asks for it, does not define it itself,
    // and the library named in the table does define it.
    for (const auto& import : kImports) {
        EXPECT_EQ(filter.undefined.count(import.name), 1u) << import.name << " is not imported";
        EXPECT_EQ(filter.defined.count(import.name), 0u) << import.name << " is defined by the filter";
        EXPECT_EQ(Load(import.linuxLibrary).defined.count(import.name), 1u)
            << import.linuxLibrary << " does not define " << import.name;
    }
}

TEST(SharedObject, NeedsTheStandInsAndNoCxxRuntime) {
    const auto needed = Load("libarcfilter.so").needed;
    // Names are compared in full, so a needed entry with a version suffix would not match.
    for (const char* library : {"libwinplat.so", "libhostutil.so", "libhostcore.so"}) {
        EXPECT_TRUE(std::find(needed.begin(), needed.end(), library) != needed.end()) << library << " is not needed";
    }
    for (const auto& library : needed) {
        // Searching back from position 0 can match only at the start, so this catches the library
        // under any suffix, such as libstdc++.so.6.
        EXPECT_NE(library.rfind("libstdc++", 0), 0u) << "needs " << library;
        EXPECT_NE(library.rfind("libgcc_s", 0), 0u) << "needs " << library;
    }
}

#else

bt::PeTables Load(const std::string& name) { return bt::ReadPeTables(bt::ReadFile(bt::ProgramFolder() / name)); }

TEST(Dll, ExportsExactlyTheRoutinesByName) {
    const auto filter = Load("arcfilter.dll");
    EXPECT_TRUE(filter.isDll);
    // A zero entry point would mean the library has no start routine for the loader to call.
    EXPECT_NE(filter.entryPoint, 0u);
    EXPECT_EQ(filter.exports, kRoutines);
    // The set above holds names only. A function exported by ordinal alone would leave it
    // unchanged but raise this count.
    EXPECT_EQ(filter.exportedFunctions, kRoutines.size()) << "exports without a name";
}

TEST(Dll, ImportsOnlyFromTheSystemAndTheHostLibraries) {
    struct Case {
        const char* dll;
        // An upper limit: a library listed here may go unused, but one outside the list fails.
        std::set<std::string> allowed;
    };
    const Case cases[] = {
        {"arcfilter.dll", {"kernel32.dll", "msvcrt.dll", "hostutil.dll", "hostcore.dll"}},
        {"hostutil.dll", {"kernel32.dll", "msvcrt.dll"}},
        {"hostcore.dll", {"kernel32.dll", "msvcrt.dll"}},
    };
    for (const auto& c : cases) {
        const auto tables = Load(c.dll);
        // With an empty import table the loop below would pass without checking anything.
        EXPECT_FALSE(tables.imports.empty()) << c.dll;
        for (const auto& [library, names] : tables.imports) {
            EXPECT_EQ(c.allowed.count(library), 1u) << c.dll << " imports from " << library;
        }
    }
}

TEST(Dll, TakesEachImportFromItsLibrary) {
    const auto filter = Load("arcfilter.dll");
    for (const auto& import : kImports) {
        const auto it = filter.imports.find(import.windowsLibrary);
        // Must stop the test rather than just record the failure, as the iterator is dereferenced
        // next.
        ASSERT_TRUE(it != filter.imports.end()) << "nothing imported from " << import.windowsLibrary;
        EXPECT_EQ(it->second.count(import.name), 1u) << import.name << " from " << import.windowsLibrary;
        // Load reads only from this program's folder, and kernel32.dll belongs to the system, so
        // only the host's libraries have their exports checked.
        if (std::string(import.windowsLibrary) != "kernel32.dll") {
            EXPECT_EQ(Load(import.windowsLibrary).exports.count(import.name), 1u)
                << import.windowsLibrary << " does not export " << import.name;
        }
    }
}

#endif

}  // namespace
