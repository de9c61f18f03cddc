// The progress line: a bar and a percentage only against a total that
// means something, and the entry's name never with a byte a terminal
// acts on.
#include "cli/commands/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr uint64_t kMib = 1024 * 1024;

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

bool HasControlByte(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

TEST(ProgressLine, ShowsATotalOnlyWhenOneIsKnownAndNotPassed) {
    const struct {
        const char* what;
        uint64_t done;
        uint64_t total;
        const char* starts;  // the line up to the name
    } cases[] = {
        {"half", 5 * kMib, 10 * kMib, "[###############               ]  50%  5.0 MiB / 10.0 MiB  "},
        {"all", 10 * kMib, 10 * kMib, "[##############################] 100%  10.0 MiB / 10.0 MiB  "},
        // A 4 GiB entry has no size in the filter's listing: no total.
        {"no total", 4694385254, 0, "4476.9 MiB  "},
        {"total passed", 11 * kMib, 10 * kMib, "11.0 MiB  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The name is padded to 30 columns.
        EXPECT_EQ(cli::ProgressLine(c.done, c.total, "big.bin"),
                  c.starts + std::string("big.bin") + std::string(23, ' '));
    }
}

TEST(ProgressLine, NameIsEscapedAndCutWhereACharacterStarts) {
    const struct {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"escape and bell", "a\x1b[2J\x07z.txt", "a?[2J?z.txt"},
        {"delete and newline", "a\x7f\nb", "a??b"},
        // 40 two-byte characters: the last 27 bytes would start inside one.
        {"long", Repeat("\xc3\xa9", 40), "..." + Repeat("\xc3\xa9", 13)},
        {"long with a control byte at the end", std::string(40, 'n') + "\x1b", "..." + std::string(26, 'n') + "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const uint64_t total : {uint64_t{0}, 10 * kMib}) {
            const std::string line = cli::ProgressLine(kMib, total, c.name);
            EXPECT_FALSE(HasControlByte(line)) << line;
            EXPECT_NE(line.find("  " + c.shown), std::string::npos) << line;
        }
    }
}

}  // namespace
