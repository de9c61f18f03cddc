// One archive driven through the filter's routine table: an instance with
// this host's output routines, the stream open, the listing, extraction,
// and the close, in the order a host makes them. Each call returns what the
// host's streams reported while it ran, and only that.
#pragma once

#include <cstdint>
#include <memory>

#include "refhost/driver/filter_library.h"
#include "refhost/driver/output_sink.h"
#include "refhost/stream/stream_context.h"

namespace refhost {

enum class ListEnd {
    kComplete,       // every entry listed, end reported
    kStopped,        // the row handler asked to stop; List continues
    kEntryFailed,    // an entry could not be opened; the rows end early
    kProtocolFault,  // the filter's calls broke the protocol: sink().fault()
};

// Each result carries the host's word on the call: the failure the
// archive's streams reported during it (kind kNone when they reported
// nothing). An open that succeeds may carry a note too, when it opened
// part of the archive.
struct OpenResult {
    uint16_t code = 0;  // VwStreamOpen's; 0 opens the archive
    Diagnostic failure;
};

struct ListResult {
    ListEnd end = ListEnd::kComplete;
    Diagnostic failure;
};

struct ExtractResult {
    uint16_t code = 0;  // VwDoSpecial's
    Diagnostic failure;
    // What the stream the entry was written into reported.
    Diagnostic writeFailure;
};

class FilterSession {
public:
    explicit FilterSession(const FilterLibrary& library);
    ~FilterSession();
    FilterSession(const FilterSession&) = delete;
    FilterSession& operator=(const FilterSession&) = delete;

    // False when the filter could not allocate an instance.
    bool valid() const { return proc_ != nullptr; }

    // VwStreamOpen of `stream`. The failures of this call and of the later
    // ones are those reported on `reports`, the context of the host's
    // stream `stream` reads (a test may give the filter a wrapper of it);
    // without one, that of `stream`.
    OpenResult Open(HostIO* stream, uint16_t fileId, std::shared_ptr<StreamContext> reports = nullptr);
    // Declares the section (once per open), then sends rows to `handler`.
    ListResult List(const OutputSink::RowHandler& handler);
    // VwDoSpecial by entry number into `dest`. The write failure is the
    // one reported on `destReports`, without it on the context of `dest`.
    ExtractResult Extract(uint32_t number, HostIO* dest, StreamContext* destReports = nullptr);
    void Close();

    const OutputSink& sink() const { return sink_; }
    FilterProc* proc() const { return proc_; }

private:
    ListEnd ListOnce(const OutputSink::RowHandler& handler);

    const FilterLibrary& library_;
    FilterProc* proc_ = nullptr;
    OutputSink sink_;
    std::shared_ptr<StreamContext> reports_;
    bool open_ = false;
    bool declared_ = false;
};

// The filter's result codes in words.
const char* FilterResultName(uint16_t code);

}  // namespace refhost
