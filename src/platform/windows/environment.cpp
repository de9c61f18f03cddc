#include "platform/environment.h"

#include "platform/windows/wide_text.h"

namespace platform {

// From the process's own wide environment block, which the C runtime's
// _putenv and _wputenv also keep current.
std::string EnvironmentVariable(const char* name) {
    const std::wstring wideName = windows::Wide(name);
    if (wideName.empty()) return {};
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length =
            ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return {};
        if (length < value.size()) {
            value.resize(length);
            return windows::Utf8(value);
        }
        value.resize(length);  // the size it needs, its null included
    }
}

}  // namespace platform
