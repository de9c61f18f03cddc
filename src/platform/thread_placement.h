// Which processor a thread runs on, where the system's placement of a new
// thread calls for the thread to move.
#pragma once

namespace platform {

// The processor the calling thread runs on; -1 where it is not asked (see
// LeaveProcessor).
int CurrentProcessor();

// Moves the calling thread off `processor`, where Linux starts a new
// thread beside its creator and leaves one that runs a few milliseconds:
// there the two would take turns. Nothing when `processor` is -1 or the
// only one the thread may use.
void LeaveProcessor(int processor);

}  // namespace platform
