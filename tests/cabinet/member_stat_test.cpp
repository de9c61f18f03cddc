// A set member whose file cannot be examined once it is open is refused,
// never joined as a file of no size and no identity. fstat is interposed
// for this program: armed, it fails the Nth call on a file of one name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "cabinet_tools.h"
#include "filter_harness.h"

namespace {

std::atomic<const char*> g_failName{nullptr};
std::atomic<int> g_failCall{0};  // the call on that file that fails, counting from 1
std::atomic<int> g_calls{0};

bool NamesFile(int fd, const char* name) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* base = std::strrchr(target, '/');
    return std::strcmp(base != nullptr ? base + 1 : target, name) == 0;
}

}  // namespace

extern "C" int fstat(int fd, struct stat* st) {
    using Fn = int (*)(int, struct stat*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fstat"));
    const char* name = g_failName.load();
    if (name != nullptr && NamesFile(fd, name) && ++g_calls == g_failCall.load()) {
        errno = EIO;
        return -1;
    }
    return real(fd, st);
}

namespace cabtest {
namespace {

struct Armed {
    Armed(const char* name, int call) {
        g_calls = 0;
        g_failCall = call;
        g_failName = name;
    }
    ~Armed() { g_failName = nullptr; }
};

TEST(SetMemberIdentity, AMemberThatCannotBeExaminedIsRefusedNotJoinedEmpty) {
    SetLayout layout;
    layout.names = kRecordedNames;
    const std::vector<std::string> members = WriteCabinets(ChainedSet(), layout);
    rt::ScratchDir dir;
    const std::vector<fs::path> paths = WriteMembers(dir.path(), members);
    const std::string second = paths[1].filename().string();

    // The member's first examination (is it a regular file?) passes; the
    // one that gives its identity and size fails.
    Armed armed(second.c_str(), 2);
    rt::OpenedFile opened(paths[0]);
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    const refhost::Diagnostic note = opened.failure();
    EXPECT_EQ(note.kind, refhost::ErrorKind::kDamaged);
    EXPECT_NE(note.message.find("member '" + kRecordedNames[1] + "'"), std::string::npos) << note.message;
    EXPECT_NE(note.message.find("cannot be examined"), std::string::npos) << note.message;
    EXPECT_EQ(g_calls.load(), 2) << "the member was examined twice, as the test expects";
}

}  // namespace
}  // namespace cabtest
