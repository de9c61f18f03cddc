// Stand-in for the host's core library: the switch of the stack-overrun
// policy, which a host or a test sets.
#pragma once

#include <cstdint>

extern "C" {
int32_t Win32VGetUseNewSBOHandler(void);
// Sets the value the switch answers from now on (default 1).
void HostCoreSetUseNewSBOHandler(int32_t value);
// How many times the switch has been asked.
uint32_t HostCoreSwitchQueries(void);
}
