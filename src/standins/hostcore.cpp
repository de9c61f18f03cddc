#include "standins/hostcore.h"

#include <atomic>

#include "standins/hostlib_export.h"

namespace {
std::atomic<int32_t> g_useNewHandler{1};
std::atomic<uint32_t> g_queries{0};
}  // namespace

HOSTLIB_EXPORT int32_t Win32VGetUseNewSBOHandler(void) {
    g_queries.fetch_add(1);
    return g_useNewHandler.load();
}

HOSTLIB_EXPORT void HostCoreSetUseNewSBOHandler(int32_t value) { g_useNewHandler.store(value); }

HOSTLIB_EXPORT uint32_t HostCoreSwitchQueries(void) { return g_queries.load(); }
