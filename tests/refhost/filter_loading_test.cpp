// How the command loads the filter: the host's libraries beside the filter
// taken without the loader searching for them, wherever the command and
// the filter are installed, and the loader's own order where
// LD_LIBRARY_PATH asks for another. The loader's trace (LD_DEBUG=libs)
// shows what it searched for and which files it started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools.h"

namespace rt {
namespace {

const std::vector<std::string> kHostLibraries = {"libwinplat.so", "libhostcore.so", "libhostutil.so"};

// Copies `names` from beside this test into `folder`.
void CopyIn(const fs::path& folder, const std::vector<std::string>& names) {
    fs::create_directories(folder);
    for (const std::string& name : names) fs::copy_file(BinDir() / name, folder / name);
}

// The command with the filter and the host's libraries beside it, in `folder`.
void InstallCommandIn(const fs::path& folder) {
    std::vector<std::string> names = kHostLibraries;
    names.push_back("arcfilter");
    names.push_back("libarcfilter.so");
    CopyIn(folder, names);
}

// Runs the command with the loader's trace on standard error, with
// LD_LIBRARY_PATH as given (unset when empty).
RunResult TracedRun(const fs::path& command, const std::vector<std::string>& args,
                    const std::string& libraryPath = "") {
    std::vector<std::string> argv = {"env", "-u", "LD_LIBRARY_PATH", "LD_DEBUG=libs"};
    if (!libraryPath.empty()) argv.push_back("LD_LIBRARY_PATH=" + libraryPath);
    argv.push_back(command.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
}

bool Searched(const RunResult& run, const std::string& library) {
    return run.err.find("find library=" + library + " ") != std::string::npos;
}

bool Started(const RunResult& run, const fs::path& library) {
    return run.err.find("calling init: " + library.string() + "\n") != std::string::npos;
}

TEST(FilterLoading, HostLibrariesBesideTheFilterAreTakenWithoutASearch) {
    ScratchDir scratch;
    // As the command finds itself, and the loader names what it starts.
    const fs::path dir = fs::canonical(scratch.path());
    // The command installed elsewhere, with the filter beside it; and a
    // second filter that --filter-library names, with libraries of its own.
    InstallCommandIn(dir / "bin");
    std::vector<std::string> second = kHostLibraries;
    second.push_back("libarcfilter.so");
    CopyIn(dir / "other", second);

    const struct {
        std::vector<std::string> args;
        fs::path folder;  // of the filter and the host's libraries it runs with
    } cases[] = {
        {{"info"}, dir / "bin"},
        {{"--filter-library", (dir / "other" / "libarcfilter.so").string(), "info"}, dir / "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        const RunResult run = TracedRun(dir / "bin" / "arcfilter", c.args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("filter library: " + (c.folder / "libarcfilter.so").string() + "\n"), std::string::npos)
            << run.out;
        EXPECT_TRUE(Started(run, c.folder / "libarcfilter.so")) << run.err;
        for (const std::string& library : kHostLibraries) {
            EXPECT_FALSE(Searched(run, library)) << library << "\n" << run.err;
            EXPECT_TRUE(Started(run, c.folder / library)) << library << "\n" << run.err;
        }
        EXPECT_EQ(run.err.find("glibc-hwcaps"), std::string::npos) << run.err;
    }
}

TEST(FilterLoading, LibraryPathAndMissingLibrariesAreTheLoadersAffair) {
    ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    InstallCommandIn(dir / "bin");
    CopyIn(dir / "path", kHostLibraries);
    CopyIn(dir / "alone", {"libarcfilter.so"});

    // LD_LIBRARY_PATH comes before the filter's folder, as the loader has it.
    const RunResult run = TracedRun(dir / "bin" / "arcfilter", {"info"}, (dir / "path").string());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const std::string& library : kHostLibraries) {
        EXPECT_TRUE(Started(run, dir / "path" / library)) << library << "\n" << run.err;
        EXPECT_FALSE(Started(run, dir / "bin" / library)) << library << "\n" << run.err;
    }

    // A filter without the libraries beside it: the loader's search and its message.
    const RunResult alone = TracedRun(dir / "bin" / "arcfilter",
                                      {"--filter-library", (dir / "alone" / "libarcfilter.so").string(), "info"});
    EXPECT_EQ(alone.exitCode, 10) << alone.err;
    EXPECT_TRUE(Searched(alone, "libhostutil.so")) << alone.err;
    EXPECT_NE(
        alone.err.find("arcfilter: cannot load the filter library: libhostutil.so: cannot open shared object file"),
        std::string::npos)
        << alone.err;
}

}  // namespace
}  // namespace rt
