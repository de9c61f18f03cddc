#include "platform/terminal.h"

#include <windows.h>

#include <iterator>
#include <string>

#include "platform/windows/wide_text.h"

namespace platform {

namespace {

// The console's input while the prompt has echo off: a console event that
// ends the process (Ctrl-C, Ctrl-Break, the console closing) turns echo
// back on first, then passes the event on to the handlers installed
// before the prompt (the command's cleanup, or the default that ends it).
struct QuietConsole {
    HANDLE input = INVALID_HANDLE_VALUE;
    DWORD normal = 0;
};

QuietConsole gQuiet;

BOOL WINAPI RestoreAndPassOn(DWORD) {
    ::SetConsoleMode(gQuiet.input, gQuiet.normal);
    return FALSE;
}

HANDLE StandardHandle(StandardStream stream) {
    switch (stream) {
        case StandardStream::kInput: return ::GetStdHandle(STD_INPUT_HANDLE);
        case StandardStream::kOutput: return ::GetStdHandle(STD_OUTPUT_HANDLE);
        case StandardStream::kError: return ::GetStdHandle(STD_ERROR_HANDLE);
    }
    return INVALID_HANDLE_VALUE;
}

HANDLE OpenConsole(const wchar_t* name) {
    return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
}

void Show(HANDLE output, const std::wstring& text) {
    DWORD written = 0;
    if (output != INVALID_HANDLE_VALUE)
        ::WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

// A console, not any character device: the NUL device is one of those too.
bool IsTerminal(StandardStream stream) {
    const HANDLE handle = StandardHandle(stream);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

HiddenLine ReadHiddenLine(const char* prompt, size_t maxBytes, std::string* line) {
    line->clear();
    if (!IsTerminal(StandardStream::kInput)) return HiddenLine::kNoTerminal;
    // Room for the longest line kept, taken before anything is typed, so
    // that no block holding part of it is freed unwiped on the way.
    std::wstring typed;
    typed.reserve(maxBytes + 1);
    line->reserve(3 * (maxBytes + 1));
    const HANDLE input = OpenConsole(L"CONIN$");
    if (input == INVALID_HANDLE_VALUE) return HiddenLine::kNoTerminal;
    const HANDLE output = OpenConsole(L"CONOUT$");
    DWORD normal = 0;
    const bool quieted = ::GetConsoleMode(input, &normal) != 0;
    if (quieted) {
        gQuiet.input = input;
        gQuiet.normal = normal;
        ::SetConsoleCtrlHandler(RestoreAndPassOn, TRUE);
        // Line input (the typing can be corrected before Enter), Ctrl-C an
        // event as usual, no echo.
        ::SetConsoleMode(input, (normal | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT});
    }
    Show(output, windows::Wide(prompt));
    // Read as UTF-16, so that any character typed arrives whole.
    wchar_t chunk[256];
    bool ended = false;
    while (!ended) {
        DWORD got = 0;
        if (!::ReadConsoleW(input, chunk, static_cast<DWORD>(std::size(chunk)), &got, nullptr) || got == 0) break;
        for (DWORD i = 0; i < got; ++i) {
            if (chunk[i] == L'\r' || chunk[i] == L'\n') {
                ended = true;
                break;
            }
            // A unit makes at least one byte: past `maxBytes` units the
            // line is too long whatever they are.
            if (typed.size() <= maxBytes) typed.push_back(chunk[i]);
        }
    }
    ::SecureZeroMemory(chunk, sizeof chunk);
    if (quieted) {
        ::SetConsoleMode(input, normal);
        ::SetConsoleCtrlHandler(RestoreAndPassOn, FALSE);
        // The line end typed was not echoed with the rest.
        Show(output, L"\r\n");
    }
    windows::Utf8(typed.data(), typed.size(), line);
    ::SecureZeroMemory(typed.data(), typed.capacity() * sizeof(wchar_t));
    const bool tooLong = line->size() > maxBytes;
    if (tooLong) {
        ::SecureZeroMemory(line->data(), line->capacity());
        line->clear();
    }
    if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
    ::CloseHandle(input);
    return tooLong ? HiddenLine::kTooLong : HiddenLine::kRead;
}

}  // namespace platform
