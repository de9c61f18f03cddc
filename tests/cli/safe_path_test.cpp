// Entry paths as archives carry them, made safe or refused.
#include "cli/files/safe_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cli::files::MakeSafePath;
using cli::files::SafePath;

// Two tables of paths are run through MakeSafePath, one it must accept and one it must refuse.
// Accepted paths are checked by their components and by the notes on what was dropped, refused
// ones by a fragment of the reason.
const char kDrive[] = "drive letter 'C:' dropped";
const char kLeading[] = "leading separator dropped";

// Both separators split, and empty or '.' components vanish without a note. A drive letter counts
// only at the very start: 'C:\win\c.txt' gives win and c.txt, with the drive note before the
// separator note, while 'a/C:/x' keeps 'C:' as a component.
TEST(MakeSafePath, KeepsOnlyComponentsBelowTheTarget) {
    const struct {
        const char* path;
        std::vector<std::string> components;
        std::vector<std::string> notes;
    } cases[] = {
        {"a/b/c.txt", {"a", "b", "c.txt"}, {}},
        {"a\\b\\c.txt", {"a", "b", "c.txt"}, {}},
        {"a\\b/c.txt", {"a", "b", "c.txt"}, {}},
        {"./ok/./e.txt", {"ok", "e.txt"}, {}},
        {"a//b\\\\/c/", {"a", "b", "c"}, {}},
        {"...", {"..."}, {}},
        {"..a/b..", {"..a", "b.."}, {}},
        {"/abs/b.txt", {"abs", "b.txt"}, {kLeading}},
        {"\\\\server\\share\\f", {"server", "share", "f"}, {kLeading}},
        {"C:\\win\\c.txt", {"win", "c.txt"}, {kDrive, kLeading}},
        {"C:c.txt", {"c.txt"}, {kDrive}},
        {"c:/x", {"x"}, {"drive letter 'c:' dropped", kLeading}},
        {"1:/x", {"1:", "x"}, {}},
        {"a/C:/x", {"a", "C:", "x"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SafePath safe;
        std::string why;
        ASSERT_TRUE(MakeSafePath(c.path, &safe, &why)) << why;
        EXPECT_EQ(safe.components, c.components);
        EXPECT_EQ(safe.notes, c.notes);
    }
}

// A '..' is refused even where it would not leave the target, as in 'a/..', and is still found
// behind a drive prefix. 'C:' is refused because nothing remains once the drive is dropped.
TEST(MakeSafePath, RefusesClimbingOutAndNamingNothing) {
    const struct {
        const char* path;
        const char* why;
    } cases[] = {
        {"../escape.txt", "'..'"}, {"a/../../escape.txt", "'..'"},
        {"a\\..\\b", "'..'"},      {"a/..", "'..'"},
        {"C:..\\x", "'..'"},       {"", "names no file"},
        {"/", "names no file"},    {"\\/\\//", "names no file"},
        {"./.", "names no file"},  {"C:", "names no file"},
        {"C:\\", "names no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SafePath safe;
        std::string why;
        EXPECT_FALSE(MakeSafePath(c.path, &safe, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

}  // namespace
