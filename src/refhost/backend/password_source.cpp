/*
 * Keeps one password answer for the whole process behind a mutex: the first request asks the
 * source and stores the result as UTF-16LE, later ones get a copy, and setting a source starts
 * over.
 */
#include "refhost/backend/password_source.h"

#include <mutex>
#include <utility>

#include "refhost/text/utf.h"

namespace refhost {

namespace {

struct Kept {
    std::mutex mutex;
    PasswordSource source;
    bool asked = false;
    bool given = false;
    SecretBytes utf16le;
};

Kept& TheKept() {
    static Kept kept;
    return kept;
}

SecretBytes AsUtf16le(const std::string& utf8) {
    std::u16string units = Utf8ToUtf16(utf8);
    SecretBytes bytes(units.size() * 2);
    for (size_t i = 0; i < units.size(); ++i) {
        // Low byte first, whatever the machine's byte order: 'A' (0x0041) becomes 41 00.
        bytes.data()[2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
        bytes.data()[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
    Wipe(units.data(), units.size() * sizeof(char16_t));
    return bytes;
}

}  // namespace

void SetPasswordSource(PasswordSource source) {
    Kept& kept = TheKept();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    kept.source = std::move(source);
    kept.asked = false;
    kept.given = false;
    kept.utf16le.Clear();
}

bool ArchivePassword(SecretBytes* utf16le) {
    Kept& kept = TheKept();
    // Held while the source runs, so that other threads wait for the one answer; a source that
    // called back into this function would deadlock.
    const std::lock_guard<std::mutex> lock(kept.mutex);
    if (!kept.asked) {
        // Set before asking, so that a refusal counts as an answer too.
        kept.asked = true;
        std::string password;
        if (kept.source && kept.source(&password)) {
            kept.given = true;
            kept.utf16le = AsUtf16le(password);
        }
        Wipe(&password);
    }
    *utf16le = kept.given ? kept.utf16le : SecretBytes();
    return kept.given;
}

}  // namespace refhost
