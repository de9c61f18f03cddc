/*
 * Loads a filter library and wraps its table of routine slots in typed calls. Load opens the
 * host's libraries, then the filter, has VwGetRtns fill the table, and returns an object only if
 * each required slot is filled. The wrappers rely on that check and call straight through their
 * slots. Most of them pass on a FilterProc, which AllocProc supplies and FreeProc takes back.
 */
#include "refhost/driver/filter_library.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace refhost {

namespace {

using GetRtnsFn = void (*)(FilterRtns*, uint16_t);
using GetInfoFn = uint16_t (*)(void*, uint16_t);
using AllocProcFn = FilterProc* (*)();
using FreeProcFn = void (*)(FilterProc*);
using LocalUpFn = void (*)(uintptr_t, uintptr_t*, FilterProc*);
using SetSoRtnFn = void (*)(int16_t, void*, FilterProc*);
using SetUserFn = void (*)(SoUser, SoUser, FilterProc*);
using DataFn = void (*)(void*, FilterProc*);
using SetDataFn = void (*)(const void*, FilterProc*);
using StreamOpenFn = uint16_t (*)(HostIO*, uint16_t, void*, OpenInfo*, FilterProc*);
using StreamCloseFn = void (*)(void*, FilterProc*);
using StreamStepFn = uint16_t (*)(void*, FilterProc*);
using DoSpecialFn = uint16_t (*)(void*, ExtractRequest*, void*, void*, uint16_t*, void*, FilterProc*);

// The slots a host of this kind cannot do without.
constexpr int kRequiredSlots[] = {
    FILTER_SLOT_STREAM_OPEN, FILTER_SLOT_STREAM_SECTION, FILTER_SLOT_STREAM_READ, FILTER_SLOT_GET_INFO,
    FILTER_SLOT_GET_DATA,    FILTER_SLOT_SET_DATA,       FILTER_SLOT_LOCAL_UP,    FILTER_SLOT_ALLOC_PROC,
    FILTER_SLOT_FREE_PROC,   FILTER_SLOT_SET_USER,       FILTER_SLOT_SET_SO_RTN,  FILTER_SLOT_STREAM_CLOSE,
    FILTER_SLOT_DO_SPECIAL,
};

// The host's libraries the filter imports from, each after those it needs
// (the process heap's stand-in is there only where the system has none).
constexpr std::initializer_list<const char*> kHostLibraries = {"winplat", "hostcore", "hostutil"};

}  // namespace

std::string FilterLibraryFileName() { return platform::LibraryFileName("arcfilter"); }

// Returns null on failure, with the reason in `error` unless the caller passed null for it. The
// routine table is filled by code inside the library, so the object has to keep that library open
// as long as its slots may be called.
std::unique_ptr<FilterLibrary> FilterLibrary::Load(const std::string& path, std::string* error) {
    // Opened before the filter, whose imports need them. Being declared first, they are also
    // destroyed after `library` when a failed open or lookup returns early.
    std::vector<std::unique_ptr<platform::Library>> hostLibraries = platform::OpenLibrariesBeside(path, kHostLibraries);
    std::string reason;
    std::unique_ptr<platform::Library> library = platform::Library::Open(path, &reason);
    if (!library) {
        if (error != nullptr) *error = std::move(reason);
        return nullptr;
    }
    auto getRtns = reinterpret_cast<GetRtnsFn>(library->Find("VwGetRtns"));
    if (getRtns == nullptr) {
        if (error != nullptr) *error = path + " has no VwGetRtns";
        return nullptr;
    }
    // From here the new object owns the libraries, so a return for an empty slot closes them
    // through its destructor, in the order that keeps.
    std::unique_ptr<FilterLibrary> filter(new FilterLibrary(std::move(library), path, std::move(hostLibraries)));
    getRtns(&filter->rtns_, kInterfaceVersion);
    // A wrapper added below needs its slot in kRequiredSlots too, or a filter without that routine
    // would load and fail only at the call.
    for (int slot : kRequiredSlots) {
        if (filter->rtns_.slot[slot] == nullptr) {
            if (error != nullptr) *error = path + ": routine table slot " + std::to_string(slot) + " is empty";
            return nullptr;
        }
    }
    return filter;
}

// The filter closes first, then the host's libraries, the last opened first.
FilterLibrary::~FilterLibrary() {
    // Reset by hand because the filter's code may still use the host's libraries while it unloads.
    // The loop then pops from the back, since a vector's own destruction does not promise that
    // order.
    library_.reset();
    while (!hostLibraries_.empty()) hostLibraries_.pop_back();
}

uint16_t FilterLibrary::GetInfo(void* buffer, uint16_t id) const {
    return Slot<GetInfoFn>(FILTER_SLOT_GET_INFO)(buffer, id);
}
FilterProc* FilterLibrary::AllocProc() const { return Slot<AllocProcFn>(FILTER_SLOT_ALLOC_PROC)(); }
void FilterLibrary::FreeProc(FilterProc* proc) const { Slot<FreeProcFn>(FILTER_SLOT_FREE_PROC)(proc); }
// The routine wants somewhere to write a value; it gets a local that is dropped on return, so
// callers see only what changes through `proc`.
void FilterLibrary::LocalUp(FilterProc* proc) const {
    uintptr_t unused = 0;
    Slot<LocalUpFn>(FILTER_SLOT_LOCAL_UP)(0, &unused, proc);
}
// `routine` travels as an untyped pointer, so the compiler cannot check that its signature suits
// `id`.
void FilterLibrary::SetSoRtn(int16_t id, void* routine, FilterProc* proc) const {
    Slot<SetSoRtnFn>(FILTER_SLOT_SET_SO_RTN)(id, routine, proc);
}
void FilterLibrary::SetUser(SoUser user1, SoUser user2, FilterProc* proc) const {
    Slot<SetUserFn>(FILTER_SLOT_SET_USER)(user1, user2, proc);
}
void FilterLibrary::GetData(void* data, FilterProc* proc) const { Slot<DataFn>(FILTER_SLOT_GET_DATA)(data, proc); }
void FilterLibrary::SetData(const void* data, FilterProc* proc) const {
    Slot<SetDataFn>(FILTER_SLOT_SET_DATA)(data, proc);
}
uint16_t FilterLibrary::StreamOpen(HostIO* stream, uint16_t fileId, OpenInfo* info, FilterProc* proc) const {
    return Slot<StreamOpenFn>(FILTER_SLOT_STREAM_OPEN)(stream, fileId, nullptr, info, proc);
}
void FilterLibrary::StreamClose(FilterProc* proc) const {
    Slot<StreamCloseFn>(FILTER_SLOT_STREAM_CLOSE)(nullptr, proc);
}
uint16_t FilterLibrary::StreamSection(FilterProc* proc) const {
    return Slot<StreamStepFn>(FILTER_SLOT_STREAM_SECTION)(nullptr, proc);
}
uint16_t FilterLibrary::StreamRead(FilterProc* proc) const {
    return Slot<StreamStepFn>(FILTER_SLOT_STREAM_READ)(nullptr, proc);
}
// The four null arguments are parameters this host does not use. The outcome comes back in two
// places, the returned code and `*result`.
uint16_t FilterLibrary::DoSpecial(ExtractRequest* request, uint16_t* result, FilterProc* proc) const {
    return Slot<DoSpecialFn>(FILTER_SLOT_DO_SPECIAL)(nullptr, request, nullptr, nullptr, result, nullptr, proc);
}

}  // namespace refhost
