// Asks for hidden lines of at most 64 bytes on the terminal, as many as its
// argument says (one without), and prints what it read of each, in hex, for
// the test that types at it through a pseudo-terminal: asked=1 for a line
// read, 0 for no terminal, too-long for one refused.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/terminal.h"

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int i = 0; i < lines; ++i) {
        std::string line;
        const platform::HiddenLine asked = platform::ReadHiddenLine("probe password: ", 64, &line);
        std::string hex;
        char byte[3];
        for (const unsigned char c : line) {
            std::snprintf(byte, sizeof byte, "%02x", c);
            hex += byte;
        }
        const char* outcome = asked == platform::HiddenLine::kRead         ? "1"
                              : asked == platform::HiddenLine::kNoTerminal ? "0"
                                                                           : "too-long";
        std::printf("asked=%s,line=%s.\n", outcome, hex.c_str());
        std::fflush(stdout);
    }
    return 0;
}
