// UTF-8 to and from the UTF-16 of Windows' wide calls, for the Windows
// implementations of the platform layer.
#pragma once

#include <windows.h>

#include <string>

namespace platform::windows {

// `text` as UTF-16; empty when it is not valid UTF-8.
inline std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

// `length` UTF-16 units at `wide` as UTF-8; false when they are not valid
// UTF-16 (a lone surrogate).
inline bool Utf8(const wchar_t* wide, size_t length, std::string* text) {
    text->clear();
    if (length == 0) return true;
    const int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(length), nullptr, 0,
                                            nullptr, nullptr);
    if (bytes <= 0) return false;
    text->resize(static_cast<size_t>(bytes));
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(length), text->data(), bytes, nullptr,
                          nullptr);
    return true;
}

inline std::string Utf8(const std::wstring& wide) {
    std::string text;
    Utf8(wide.data(), wide.size(), &text);
    return text;
}

// The system's message for the error `code` (GetLastError's), as UTF-8.
inline std::string ErrorText(DWORD code) {
    wchar_t* message = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring wide = length > 0 && message != nullptr ? std::wstring(message, length) : std::wstring();
    if (message != nullptr) ::LocalFree(message);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) wide.pop_back();
    std::string text = Utf8(wide);
    return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace platform::windows
