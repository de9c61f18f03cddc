// Started with one word, "é日本😀" in UTF-8: exits 0 when that word
// reaches the program's words intact and the program knows its own file;
// else says what arrived and exits 1.
#include <cstdio>
#include <string>

#include "platform/program_args.h"

namespace {

constexpr char kExpected[] = "\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80";

std::string Hex(const std::string& text) {
    std::string hex;
    char byte[4];
    for (const unsigned char c : text) {
        std::snprintf(byte, sizeof byte, "%02x ", c);
        hex += byte;
    }
    return hex;
}

}  // namespace

int main(int argc, char** argv) {
    platform::PrepareStandardStreams();
    platform::ProgramArgs args(argc, argv);
    int failures = 0;
    if (args.count() != 2 || args.words()[2] != nullptr) {
        std::fprintf(stderr, "expected one word, got %d\n", args.count() - 1);
        return 1;
    }
    if (std::string(args.words()[1]) != kExpected) {
        std::fprintf(stderr, "the word arrived as %s, not %s\n", Hex(args.words()[1]).c_str(), Hex(kExpected).c_str());
        ++failures;
    }
    const std::string self = platform::ProgramPath();
    if (self.find("platform_args_probe") == std::string::npos) {
        std::fprintf(stderr, "the program's own path is '%s'\n", self.c_str());
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
