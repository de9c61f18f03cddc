// Positioning adapters for the host stream: the 64-bit operations when the
// stream offers them, else the 32-bit ones.
#pragma once

#include "arcfilter/host_io.h"

int32_t Seek64Adapter(HostIO* stream, uint16_t mode, int64_t offset);
int32_t Tell64Adapter(HostIO* stream, uint64_t* position);
int32_t Seek32Adapter(HostIO* stream, uint16_t mode, int64_t offset);
int32_t Tell32Adapter(HostIO* stream, uint64_t* position);
