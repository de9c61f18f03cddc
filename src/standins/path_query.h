// The info id by which the stand-in IOFillDPathNameW asks an entry stream
// for its path, as this project's C++ code names it; the id and its record
// are published in arcfilter/host_libs.h for hosts to answer.
#pragma once

#include <cstdint>

#include "arcfilter/host_libs.h"

inline constexpr uint32_t kInfoEntryPathUtf16 = ARCFILTER_INFO_ENTRY_PATH_UTF16;
