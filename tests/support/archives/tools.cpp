/*
 * Starts outside programs, collects what they print, and turns listings and file trees into plain
 * values that tests can compare. RunTool spawns a program, lets Drain read both pipes to their end
 * and then waits for the exit; the two listing functions call it and parse the captured text.
 * Child instead leaves its process running, so that a test can signal it and ask for its status
 * later. The other functions provide scratch folders, repeatable file contents and the time stamp
 * to expect for a listed time.
 */
#include "tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace rt {

namespace {

// Reads both pipes as data arrives. Reading one to its end first could hang: a tool that fills the
// other pipe blocks in its write and never closes the first. A descriptor is closed here once its
// read returns nothing or fails, so the caller must not close it again.
void Drain(int outFd, int errFd, std::string* out, std::string* err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = (outFd >= 0) + (errFd >= 0);
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A writer that has gone can raise POLLHUP without POLLIN. That has to lead to a read
            // as well, since the read returning 0 is what ends this pipe.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? out : err)->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor, so this takes the finished pipe
                // out of the wait.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

RunResult RunTool(const std::vector<std::string>& argv, const fs::path& cwd,
                  const std::optional<fs::path>& stdoutFile) {
    RunResult result;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these descriptors out of the tool and of programs spawned at the same
    // time, where a leftover write end would hold back end of file. The copies made at 1 and 2 do
    // not carry the flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited TZ is dropped, not merely followed by a second one, because it is not
        // settled which of two equal names a program would find.
        if (std::strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
    }
    env.emplace_back("TZ=UTC");
    // The pointers are taken once the strings are all in place, as a growing vector would move
    // them. The arguments are copied because the spawn call wants writable char pointers.
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& a : argCopy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With a file given, the tool has no copy of the output pipe. Drain then sees its end at once
    // and `out` stays empty.
    if (stdoutFile) {
        posix_spawn_file_actions_addopen(&actions, 1, stdoutFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // File actions run in the order they were added. The folder changes last, so a relative
    // stdoutFile is resolved against the caller's folder and not against `cwd`.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    // The parent's own write ends have to be closed before Drain runs, or the pipes would never
    // report end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // A failed start is reported in `err` with exitCode still -1, not thrown. The spawn call
    // returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        result.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    // Draining comes before waiting, because a tool with more output than a pipe holds cannot exit
    // until someone reads it.
    Drain(outPipe[0], errPipe[0], &result.out, &result.err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

bool Have(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // Empty PATH elements, which a shell takes as the current folder, are passed over.
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Linux keeps the path of the running binary in this link, whatever the current folder or argv[0]
// say.
fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "refhost-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so `pattern` holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The overload with an error code is used so that a failed removal does not throw out of a
    // destructor.
    std::error_code error;
    fs::remove_all(path_, error);
}

// Missing parent folders are created and an existing file is replaced.
void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, not an exception.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Uses the generator's raw output, whose sequence for a seed is fixed by the C++ standard, while
// the library's distributions may differ between implementations. The last word is cut to reach
// exactly `size` bytes.
std::string TextBytes(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"archive ", "entry ", "stream ", "filter ", "host ", "section ", "row\n"};
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size) out += kWords[random() % 7];
    out.resize(size);
    return out;
}

std::string NoiseBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

// Lines before the row of ten dashes describe the archive as a whole and are skipped. After it, a
// Path line starts an entry and the keys that follow fill it in, so Path has to come first in its
// block.
std::vector<ToolEntry> SevenZipListing(const fs::path& archive) {
    const RunResult run = RunTool({"7zz", "l", "-slt", "-sccUTF-8", archive.string()});
    if (run.exitCode != 0) throw std::runtime_error("7zz l failed: " + run.err + run.out);
    std::vector<ToolEntry> entries;
    std::istringstream lines(run.out);
    std::string line;
    bool inEntries = false;
    ToolEntry* current = nullptr;
    while (std::getline(lines, line)) {
        if (line == "----------") {
            inEntries = true;
            continue;
        }
        if (!inEntries) continue;
        // Splitting at the first separator keeps a value that contains one whole: "Path = a = b"
        // gives the value "a = b".
        const auto eq = line.find(" = ");
        const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 3);
        if (key == "Path") {
            entries.emplace_back();
            // Taken anew for every entry, because growing the vector may move the earlier ones.
            current = &entries.back();
            current->path = value;
        } else if (current == nullptr) {
            continue;
        } else if (key == "Size") {
            current->size = value.empty() ? 0 : std::stoull(value);
        } else if (key == "Attributes") {
            current->folder = !value.empty() && value[0] == 'D';
        } else if (key == "Modified" && !value.empty()) {
            current->modified = value;
        } else if (key == "Method") {
            current->method = value;
        }
    }
    return entries;
}

std::vector<ToolEntry> CabextractListing(const fs::path& archive) {
    const RunResult run = RunTool({"cabextract", "-l", archive.string()});
    if (run.exitCode != 0) throw std::runtime_error("cabextract -l failed: " + run.err);
    std::vector<ToolEntry> entries;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        // "      size | DD.MM.YYYY HH:MM:SS | name"
        const auto bar1 = line.find(" | ");
        if (bar1 == std::string::npos) continue;
        const auto bar2 = line.find(" | ", bar1 + 3);
        if (bar2 == std::string::npos) continue;
        const std::string size = line.substr(0, bar1);
        // The heading row has the same two bars and would make stoull throw, so it is recognised
        // by its text and skipped.
        if (size.find_first_not_of(' ') == std::string::npos || size.find("File size") != std::string::npos) continue;
        const std::string when = line.substr(bar1 + 3, bar2 - bar1 - 3);
        ToolEntry entry;
        entry.size = std::stoull(size);
        entry.path = line.substr(bar2 + 3);
        // Day, month, year and time start at offsets 0, 3, 6 and 11. They are put in the
        // year-first order that ToolEntry uses for both tools.
        entry.modified =
            when.substr(6, 4) + "-" + when.substr(3, 2) + "-" + when.substr(0, 2) + " " + when.substr(11, 8);
        entries.push_back(entry);
    }
    return entries;
}

std::map<std::string, std::string> TreeFiles(const fs::path& root) {
    std::map<std::string, std::string> files;
    // A root that does not exist counts as an empty tree, where the iterator would throw.
    if (!fs::exists(root)) return files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) files[fs::relative(item.path(), root).string()] = ReadFile(item.path());
    }
    return files;
}

// The range check comes before the clamp, so a time in 1969 gives none while one in 1975 gives the
// first second of 1980. A fraction after the seconds is ignored, because reading the sixth number
// stops at the dot. Text that does not yield six numbers gives none.
std::optional<std::string> ExpectedStamp(const std::optional<std::string>& modified) {
    if (!modified) return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(modified->c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6)
        return std::nullopt;
    // The host reports no time outside the unsigned 32-bit seconds range.
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const int64_t seconds = timegm(&fields);
    if (seconds < 0 || seconds > int64_t{0xFFFFFFFF}) return std::nullopt;
    if (year < 1980) return std::string("1980-01-01T00:00:00");
    char text[64];
    // Integer division drops the odd second: 37 / 2 * 2 is 36.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second / 2 * 2);
    return std::string(text);
}

fs::path NullDevice(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path own = folder / "null";
    // Major 1, minor 3 is the null device on Linux. The call also fails when the name is already
    // taken, and the system's device is used then too.
    if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return own;
    return "/dev/null";
}

std::set<std::string> TemporaryNamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".arcfilter-")) names.insert(name);
    }
    return names;
}

Child::Child(const std::vector<std::string>& argv, const fs::path& cwd) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& arg : copy) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals survive an exec, so both are undone here. The empty set becomes
    // the child's mask, and the same variable is then filled with the signals to put back to
    // default.
    sigset_t signals;
    ::sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    ::sigaddset(&signals, SIGINT);
    ::sigaddset(&signals, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // No PATH search is made, so argv[0] has to be a path. After a failed start pid_ is -1, Ended
    // answers true and the status stays 0.
    if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
    // The guard matters: kill with 0 would hit the test's own process group, and with -1 every
    // process it may signal. Waiting after the kill keeps a zombie from being left behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Wait();
    }
}

// Does not block. Once the process is reaped, pid_ becomes 0, so its number, which the system may
// hand out again, is not signalled later.
bool Child::Ended() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = 0;
    return pid_ <= 0;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its relatives. When the
// process was reaped earlier, the kept status comes back without another wait.
int Child::Wait() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) pid_ = 0;
    return status_;
}

}  // namespace rt
