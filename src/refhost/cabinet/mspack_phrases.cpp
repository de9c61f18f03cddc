/*
 * Matches the collected messages against one table of phrases, stopping at the first hit; the span
 * handed out views that same static table.
 */
#include "refhost/cabinet/mspack_phrases.h"

namespace refhost {

namespace {

constexpr const char* kSetIncomplete[] = {"set is incomplete", "ran out of cabinets"};

}  // namespace

std::span<const char* const> SetIncompletePhrases() { return kSetIncomplete; }

bool SaysSetIncomplete(const MspackMessages& messages) {
    for (const char* phrase : kSetIncomplete) {
        if (messages.Contains(phrase)) return true;
    }
    return false;
}

}  // namespace refhost
