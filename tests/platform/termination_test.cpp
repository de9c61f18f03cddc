// A temporary name does not outlive a process that is ended from outside:
// on POSIX the cleanup runs on a terminating signal, which then ends the
// process as it would have; on Windows a file made to be placed vanishes
// with the process however it ends.
#include "platform/termination.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/file_system.h"
#include "platform/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

namespace fs = std::filesystem;

// The folder is named in the environment, which a death test's child
// inherits whether it is forked or started again.
constexpr const char* kFolderVariable = "PLATFORM_TERMINATION_TEST_FOLDER";

int folderFd = -1;

int OpenNamedFolder() {
    const char* folder = std::getenv(kFolderVariable);
    return folder == nullptr || *folder == '\0' ? -1 : platform::OpenFolder(platform::kCurrentFolder, folder, true);
}

class TerminationTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A death test's child, started again, uses its parent's folder.
        if (const char* parent = std::getenv(kFolderVariable); parent != nullptr && *parent != '\0') {
            dir_ = platform::PathOfUtf8(parent);
            return;
        }
        dir_ = fs::temp_directory_path() / ("termination-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        SetFolderVariable(platform::Utf8OfPath(dir_).c_str());
    }
    void TearDown() override {
        SetFolderVariable(nullptr);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    static void SetFolderVariable(const char* value) {
#ifdef _WIN32
        ::_putenv_s(kFolderVariable, value != nullptr ? value : "");
#else
        if (value != nullptr) {
            ::setenv(kFolderVariable, value, 1);
        } else {
            ::unsetenv(kFolderVariable);
        }
#endif
    }
    fs::path dir_;
};

#ifndef _WIN32
TEST_F(TerminationTest, TheCleanupRunsAndTheSignalEndsTheProcess) {
    EXPECT_EXIT(
        {
            folderFd = OpenNamedFolder();
            platform::File made(platform::CreateNew(folderFd, ".armed", 0644));
            if (!made) std::_Exit(1);
            platform::OnTermination([] { platform::RemoveName(folderFd, ".armed"); });
            {
                // Held off until the hold ends.
                const platform::HeldTermination held;
                ::raise(SIGTERM);
                if (!fs::exists(fs::path(std::getenv(kFolderVariable)) / ".armed")) std::_Exit(2);
            }
            platform::AwaitTheEnd();
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(fs::exists(dir_ / ".armed"));
}
#else
TEST_F(TerminationTest, AFileNotPlacedVanishesWithTheProcess) {
    EXPECT_EXIT(
        {
            folderFd = OpenNamedFolder();
            platform::File made(platform::CreateNew(folderFd, ".armed", 0644));
            if (!made || platform::Write(made.get(), "part", 4) != 4) std::_Exit(1);
            // Ended as a task manager ends it: no handler runs.
            ::TerminateProcess(::GetCurrentProcess(), 3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_FALSE(fs::exists(dir_ / ".armed"));
}
#endif

}  // namespace
