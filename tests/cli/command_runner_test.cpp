// How the suites start the command: the arguments reach it word for word
// through whatever runs it.
#include <gtest/gtest.h>

#include <string>

#include "command_under_test.h"
#include "tools.h"

namespace rt {
namespace {

TEST(CommandRunner, ArgumentsReachTheCommandWordForWord) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    WriteFile(dir / "a.txt", "the bytes");
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "t.7z", "a.txt"}, dir.path()).exitCode, 0);
    // Characters a shell would take apart, and ones beyond ASCII; none is
    // kept out of a Windows file name.
    const std::string name = "it's  a $HOME `x` ;&(1) \xc3\xbc\xe2\x82\xac.txt";
    const RunResult run = RunTool({Command(), "extract", "t.7z", "1", "-o", name}, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(TreeFiles(dir.path()).count(name), 1u) << "files: " << [&] {
        std::string names;
        for (const auto& [path, bytes] : TreeFiles(dir.path())) names += "[" + path + "] ";
        return names;
    }();
    EXPECT_EQ(ReadFile(dir / name), "the bytes");
    // The exit status is the command's own.
    EXPECT_EQ(RunTool({Command(), "list", "missing.7z"}, dir.path()).exitCode, 3);
}

}  // namespace
}  // namespace rt
