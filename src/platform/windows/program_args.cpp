#include "platform/program_args.h"

// clang-format off
#include <windows.h>  // first: shellapi.h needs its types
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/windows/wide_text.h"

namespace platform {

// The words as Windows splits the wide command line, the rules the C
// runtime follows for argv; main's argv when that fails.
ProgramArgs::ProgramArgs(int argc, char** argv) {
    int wideCount = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &wideCount);
    if (wide != nullptr) {
        for (int i = 0; i < wideCount; ++i) words_.push_back(windows::Utf8(std::wstring(wide[i])));
        ::LocalFree(wide);
    } else {
        for (int i = 0; i < argc; ++i) words_.emplace_back(argv[i]);
    }
    for (std::string& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
}

namespace {

UINT gConsoleCodePage = 0;

}  // namespace

// Binary: text mode would write CR LF for each LF and end input at a
// Ctrl-Z byte. A console shows UTF-8 once its output code page is UTF-8;
// the one it had is restored when the process ends, since the console
// outlives it. A closed pipe already makes a write fail (EPIPE or EINVAL)
// with no signal.
void PrepareStandardStreams() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    const UINT current = ::GetConsoleOutputCP();
    if (current != 0 && current != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
        gConsoleCodePage = current;
        std::atexit([] { ::SetConsoleOutputCP(gConsoleCodePage); });
    }
}

std::string ProgramPath() {
    std::wstring path(512, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return windows::Utf8(path);
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

}  // namespace platform
