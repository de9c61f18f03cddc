/*
 * Drives one filter instance through the calls of FilterLibrary, with sink_ taking what the
 * instance sends back. The constructor allocates the instance and installs the sink; Open then
 * gives it a stream, List makes it declare its section and send rows, and Extract asks for one
 * entry. reports_, chosen by Open, is where these calls collect the failures they return. Callers
 * check valid() first, since Open, List and Extract pass proc_ on unchecked.
 */
#include "refhost/driver/filter_session.h"

#include <utility>

#include "refhost/stream/host_stream.h"
#include "refhost/stream/streams.h"

namespace refhost {

namespace {
constexpr uint32_t kOpenedSectionAttr = 0x14B00000u;
}

FilterSession::FilterSession(const FilterLibrary& library) : library_(library) {
    proc_ = library_.AllocProc();
    if (proc_ == nullptr) return;
    library_.LocalUp(proc_);
    sink_.Install(library_, proc_);
}

FilterSession::~FilterSession() {
    if (proc_ == nullptr) return;
    // StreamClose takes proc_, so the stream is closed while the instance still exists.
    Close();
    library_.FreeProc(proc_);
}

OpenResult FilterSession::Open(HostIO* stream, uint16_t fileId, std::shared_ptr<StreamContext> reports) {
    Close();
    // For a stream that is not this host's own, ContextOf answers null, so reports_ can stay null.
    reports_ = reports ? std::move(reports) : ContextOf(stream);
    ReportScope scope(reports_.get());
    OpenInfo info{};
    const uint16_t code = library_.StreamOpen(stream, fileId, &info, proc_);
    // A failed open may still leave streams for VwStreamClose to release.
    open_ = true;
    declared_ = false;
    if (code != 0) Close();
    return {code, scope.Take()};
}

ListResult FilterSession::List(const OutputSink::RowHandler& handler) {
    ReportScope scope(reports_.get());
    const ListEnd end = ListOnce(handler);
    return {end, scope.Take()};
}

ListEnd FilterSession::ListOnce(const OutputSink::RowHandler& handler) {
    sink_.SetRowHandler(handler);
    // declared() holds only at step 19: a declaration that stops after 18 calls is a protocol
    // fault even while fault() is empty.
    if (!declared_) {
        sink_.ExpectDeclaration(kOpenedSectionAttr);
        library_.StreamSection(proc_);
        declared_ = true;
        if (!sink_.fault().empty() || !sink_.declared()) return ListEnd::kProtocolFault;
    }
    if (sink_.ended()) return ListEnd::kComplete;
    // Clears the stop left by an earlier List; otherwise an entry that fails to open now would be
    // answered as kStopped.
    sink_.BeginRead();
    library_.StreamRead(proc_);
    // Tested before ended(), so a listing that reaches its end after breaking the protocol still
    // counts as a fault.
    if (!sink_.fault().empty()) return ListEnd::kProtocolFault;
    if (sink_.ended()) return ListEnd::kComplete;
    // Short of the end, a call stops at the handler's request or at an
    // entry open that failed; calling again would try the same entry again.
    return sink_.stoppedByHandler() ? ListEnd::kStopped : ListEnd::kEntryFailed;
}

ExtractResult FilterSession::Extract(uint32_t number, HostIO* dest, StreamContext* destReports) {
    if (destReports == nullptr) {
        const HostStream* const stream = HostStream::From(dest);
        if (stream != nullptr) destReports = stream->context().get();
    }
    ReportScope written(destReports);
    ReportScope scope(reports_.get());
    ExtractRequest request{};
    request.dest = dest;
    request.kind = EXTRACT_BY_NUMBER;
    request.number = number;
    uint16_t result = 0;
    const uint16_t code = library_.DoSpecial(&request, &result, proc_);
    // A braced list is evaluated left to right, so scope, made last, is taken before written.
    return {code, scope.Take(), written.Take()};
}

// Does nothing unless a stream is open, so Open, the destructor and callers may all call it.
// Clearing declared_ makes List declare the section again after the next open.
void FilterSession::Close() {
    if (!open_) return;
    library_.StreamClose(proc_);
    open_ = false;
    declared_ = false;
}

const char* FilterResultName(uint16_t code) {
    switch (code) {
        case ARCFILTER_OK: return "success";
        case ARCFILTER_E_FAILED: return "failed";
        case ARCFILTER_E_FLAG_01: return "the archive cannot be read";
        case ARCFILTER_E_STATUS_3: return "entry open refused";
        case ARCFILTER_E_FLAG_08: return "not an archive of this type";
        case ARCFILTER_E_NO_REQUEST: return "no request";
        case ARCFILTER_E_OPEN_OTHER: return "the entry cannot be opened";
        case ARCFILTER_E_NO_ENTRY: return "no such entry";
        case ARCFILTER_E_FLAG_04_08: return "the entry is not available";
        default: return "unknown result";
    }
}

}  // namespace refhost
