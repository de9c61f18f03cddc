// One archive driven through the filter's routine table: an instance with
// this host's output routines, the stream open, the listing, extraction,
// and the close, in the order a host makes them.
#pragma once

#include <cstdint>

#include "refhost/driver/filter_library.h"
#include "refhost/driver/output_sink.h"

namespace refhost {

enum class ListEnd {
    kComplete,       // every entry listed, end reported
    kStopped,        // the row handler asked to stop; List continues
    kEntryFailed,    // an entry could not be opened; the rows end early
    kProtocolFault,  // the filter's calls broke the protocol: sink().fault()
};

class FilterSession {
public:
    explicit FilterSession(const FilterLibrary& library);
    ~FilterSession();
    FilterSession(const FilterSession&) = delete;
    FilterSession& operator=(const FilterSession&) = delete;

    // False when the filter could not allocate an instance.
    bool valid() const { return proc_ != nullptr; }

    // VwStreamOpen's result code; 0 opens the archive.
    uint16_t Open(HostIO* stream, uint16_t fileId);
    // Declares the section (once per open), then sends rows to `handler`.
    ListEnd List(const OutputSink::RowHandler& handler);
    // VwDoSpecial by entry number into `dest`; its result code.
    uint16_t Extract(uint32_t number, HostIO* dest);
    void Close();

    const OutputSink& sink() const { return sink_; }
    FilterProc* proc() const { return proc_; }

private:
    const FilterLibrary& library_;
    FilterProc* proc_ = nullptr;
    OutputSink sink_;
    bool open_ = false;
    bool declared_ = false;
};

// The filter's result codes in words.
const char* FilterResultName(uint16_t code);

}  // namespace refhost
