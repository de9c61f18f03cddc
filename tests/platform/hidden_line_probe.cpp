// Asks for a hidden line on the terminal and prints what it read, in hex,
// for the test that types at it through a pseudo-terminal.
#include <cstdio>
#include <string>

#include "platform/terminal.h"

int main() {
    std::string line;
    const bool asked = platform::ReadHiddenLine("probe password: ", 64, &line);
    std::string hex;
    char byte[3];
    for (const unsigned char c : line) {
        std::snprintf(byte, sizeof byte, "%02x", c);
        hex += byte;
    }
    std::printf("asked=%d,line=%s.\n", asked ? 1 : 0, hex.c_str());
    return 0;
}
