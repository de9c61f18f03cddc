#include "platform/library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/program_args.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;

using AnswerFn = int (*)(int);

// The test library, built beside this program.
fs::path ProbeLibrary() {
    return platform::PathOfUtf8(platform::ProgramPath()).parent_path() / platform::LibraryFileName("platform_probe");
}

// A folder of its own for a test, removed after it; its name holds
// characters of no single code page.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        folder_ =
            fs::temp_directory_path() /
            platform::PathOfUtf8("platform-biblioth\xC3\xA8que-\xE6\x97\xA5\xE6\x9C\xAC-" + std::to_string(random()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    // The test library copied into the folder as `name`.
    std::string Place(const std::string& name) {
        const fs::path target = folder_ / platform::PathOfUtf8(name);
        fs::copy_file(ProbeLibrary(), target, fs::copy_options::overwrite_existing);
        return platform::Utf8OfPath(target);
    }

    fs::path folder_;
};

TEST_F(LibraryTest, OpensByUtf8PathAndFindsItsRoutine) {
    ASSERT_TRUE(fs::exists(ProbeLibrary())) << ProbeLibrary();
    const std::string path = Place(platform::LibraryFileName("probe-\xC3\xA9t\xC3\xA9"));
    std::string error;
    const std::unique_ptr<platform::Library> library = platform::Library::Open(path, &error);
    ASSERT_TRUE(library) << error;
    const auto answer = reinterpret_cast<AnswerFn>(library->Find("PlatformProbeAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(20), 41);
    EXPECT_EQ(library->Find("NoSuchRoutine"), nullptr);
}

TEST_F(LibraryTest, WhatCannotBeOpenedSaysWhy) {
    const std::string missing =
        platform::Utf8OfPath(folder_ / platform::PathOfUtf8(platform::LibraryFileName("absent")));
    std::string error;
    EXPECT_FALSE(platform::Library::Open(missing, &error));
    EXPECT_FALSE(error.empty());

    // A file that is not a library.
    const fs::path text = folder_ / platform::PathOfUtf8(platform::LibraryFileName("text"));
    std::ofstream(text, std::ios::binary) << "not a library\n";
    ASSERT_TRUE(fs::exists(text));
    error.clear();
    EXPECT_FALSE(platform::Library::Open(platform::Utf8OfPath(text), &error));
    EXPECT_FALSE(error.empty());
}

// Of the libraries named, those in the folder of the one to load are
// opened, in their order; one not there is passed over.
TEST_F(LibraryTest, OpensTheLibrariesBesideAnother) {
    Place(platform::LibraryFileName("beside"));
    const std::string loaded = Place(platform::LibraryFileName("loaded"));
    const auto libraries = platform::OpenLibrariesBeside(loaded, {"absent", "beside"});
#ifndef _WIN32
    if (const char* searchedFirst = std::getenv("LD_LIBRARY_PATH");
        searchedFirst != nullptr && *searchedFirst != '\0') {
        // The loader searches LD_LIBRARY_PATH first: nothing is opened.
        EXPECT_TRUE(libraries.empty());
        return;
    }
#endif
    ASSERT_EQ(libraries.size(), 1u);
    const auto answer = reinterpret_cast<AnswerFn>(libraries[0]->Find("PlatformProbeAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(1), 3);
    EXPECT_TRUE(platform::OpenLibrariesBeside(platform::LibraryFileName("loaded"), {"beside"}).empty())
        << "a path of no folder has nothing beside it";
}

}  // namespace
