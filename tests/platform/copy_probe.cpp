// Copies standard input to standard output through the C library's
// streams, once the standard streams are readied for the command.
#include <cstdio>

#include "platform/program_args.h"

int main() {
    platform::PrepareStandardStreams();
    char buffer[4096];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
        if (got > 0 && std::fwrite(buffer, 1, got, stdout) != got) return 1;
        if (got < sizeof buffer) break;
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdin) ? 0 : 1;
}
