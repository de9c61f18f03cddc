#include "platform/thread_placement.h"

namespace platform {

// Windows gives a process's threads their ideal processors in turn, so a
// new thread is not, as a rule, started on its creator's: nothing is
// moved.
int CurrentProcessor() { return -1; }

void LeaveProcessor(int) {}

}  // namespace platform
