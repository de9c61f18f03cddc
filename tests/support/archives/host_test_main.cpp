// The main of the suites over the reference host's streams: it gives the
// host its open types, as the command does at its start, and runs the tests.
#include <gtest/gtest.h>

#include "refhost/formats/stream_types.h"

int main(int argc, char** argv) {
    refhost::RegisterStreamTypes(refhost::HostStreamTypes());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
