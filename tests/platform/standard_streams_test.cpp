// What the command's streams are prepared for: on POSIX, a write that the
// system refuses fails as a write, never ending the process by a signal.
#include <gtest/gtest.h>

#include "platform/program_args.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Past the process's file size limit (ulimit -f) a write fails with EFBIG,
// as one to a full disk fails, rather than SIGXFSZ ending the process: a
// scratch file that meets the limit then falls back as a full one does,
// and a file extracted past it is a write failure with its reason.
TEST(StandardStreams, AWritePastTheFileSizeLimitFailsRatherThanEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path path = fs::temp_directory_path() / ("platform-size-limit-" + std::to_string(::getpid()));
    EXPECT_EXIT(
        {
            platform::PrepareStandardStreams();
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 4096;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
            char bytes[8192] = {};
            const ssize_t first = ::write(fd, bytes, sizeof bytes);  // up to the limit
            const ssize_t second = ::write(fd, bytes, sizeof bytes);
            const bool failed = second < 0 && errno == EFBIG;
            ::_exit(fd >= 0 && first == 4096 && failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    fs::remove(path);
}

}  // namespace
#endif
