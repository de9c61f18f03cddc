/*
 * Tells the calling thread's processor and narrows that thread's affinity mask to leave one.
 */
#include "platform/thread_placement.h"

#include <sched.h>

namespace platform {

int CurrentProcessor() { return ::sched_getcpu(); }

void LeaveProcessor(int processor) {
    cpu_set_t allowed;
    if (processor < 0 || processor >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    CPU_CLR(processor, &allowed);
    // The exclusion outlasts this call; an emptied mask is not set.
    if (CPU_COUNT(&allowed) > 0) ::sched_setaffinity(0, sizeof allowed, &allowed);
}

}  // namespace platform
