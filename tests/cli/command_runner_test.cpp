// How the suites start the command: the arguments reach it word for word
// through whatever runs it, and the table of tests a Windows command
// cannot run names only tests there are.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

TEST(CommandRunner, TheTableNamesOnlyTestsThereAre) {
    std::vector<std::string> registered;
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < tests.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *tests.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j)
            registered.push_back(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
    }
    const std::vector<std::string> named = TestsTheCommandCannotRunSomewhere();
    EXPECT_FALSE(named.empty());
    for (const std::string& test : named) {
        EXPECT_NE(std::find(registered.begin(), registered.end(), test), registered.end())
            << test << " is in the table but is no test of the command's suites";
    }
}

}  // namespace
}  // namespace rt
