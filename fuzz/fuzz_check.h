// The fuzz targets' check: a failed one ends the run with the line and the
// condition, which libFuzzer records as a crash with its input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define Check(ok) CheckAt((ok), #ok, __LINE__)
inline void CheckAt(bool ok, const char* what, int line) {
    if (ok) return;
    std::fprintf(stderr, "check failed at line %d: %s\n", line, what);
    std::abort();
}
