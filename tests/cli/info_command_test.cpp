// arcfilter info against a filter library that declares more file IDs
// than the real one.
#include <gtest/gtest.h>

#include <string>

#include "stub_filter.h"
#include "tools.h"

namespace {

// Runs the tool with the stub as its filter library, then rebuilds the expected listing from the
// same stub constants and looks for it in the captured output.
TEST(InfoCommand, PrintsEveryFileIdTheLibraryDeclares) {
    const rt::RunResult run = rt::RunTool({(rt::BinDir() / "arcfilter").string(), "--filter-library",
                                           (rt::BinDir() / STUB_FILTER_FILE).string(), "info"});
    EXPECT_EQ(run.signal, 0) << run.err;
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // The list is searched for as one string, so a missing ID, a changed order or a stray line in
    // between fails the test.
    std::string ids = "file IDs:\n";
    for (uint16_t i = 0; i < stub::kFileIdCount; ++i) {
        const uint16_t id = static_cast<uint16_t>(stub::kFirstFileId + i);
        // IDs other than these three must still be listed, under the fallback name.
        const char* name = id == 1820   ? "Microsoft Cabinet"
                           : id == 1826 ? "7z archive"
                           : id == 1827 ? "7z archive appended to a PE executable"
                                        : "unknown format";
        ids += "   " + std::to_string(id) + "  " + name + "\n";
    }
    EXPECT_NE(run.out.find(ids), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string("filter built: ") + stub::kBuildDate + " " + stub::kBuildTime + "\n"),
              std::string::npos)
        << run.out;
}

}  // namespace
