// Shared by a root stream and every stream derived from it: the path of the
// file the root stream reads, the record of the call in progress, what the
// archive opened last over it left there, and the meter its decoders count
// on. One context is used by one thread at a time, like the streams
// themselves.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "refhost/stream/decode_meter.h"
#include "refhost/stream/status.h"

namespace refhost {

// What the layer that opens archives leaves on the context of the root
// stream it opened one over, for whoever drives the filter there; the
// stream layer keeps it without knowing what it holds.
class ContextAttachment {
public:
    virtual ~ContextAttachment() = default;
};

class StreamContext {
public:
    StreamContext() = default;
    explicit StreamContext(std::string rootPath) : rootPath_(std::move(rootPath)) {}

    // The file the root stream reads; empty when the root is not a file.
    const std::string& RootPath() const { return rootPath_; }

    // Why an operation failed, into the record of the call in progress
    // (a later report replaces an earlier one); with no call recorded, the
    // report goes nowhere.
    void Report(ErrorKind kind, std::string message) {
        if (record_ != nullptr) *record_ = {kind, std::move(message)};
    }
    void Report(Diagnostic diagnostic) {
        if (record_ != nullptr) *record_ = std::move(diagnostic);
    }

    void Attach(std::shared_ptr<const ContextAttachment> attachment) { attachment_ = std::move(attachment); }
    const std::shared_ptr<const ContextAttachment>& attachment() const { return attachment_; }

    // The meter the decoders of archives over this root count their bytes
    // on; none (the default) counts nothing.
    void SetDecodeMeter(std::shared_ptr<DecodeMeter> meter) { meter_ = std::move(meter); }
    DecodeMeter* decodeMeter() const { return meter_.get(); }

private:
    friend class ReportScope;

    std::string rootPath_;
    Diagnostic* record_ = nullptr;
    std::shared_ptr<const ContextAttachment> attachment_;
    std::shared_ptr<DecodeMeter> meter_;
};

// The record of one call made over a context: what its streams report
// while the scope lives, and nothing from before it. A scope opened inside
// another takes the reports until it ends, then gives the context back.
class ReportScope {
public:
    // `context` may be null: the scope then records nothing.
    explicit ReportScope(StreamContext* context) : context_(context) {
        if (context_ == nullptr) return;
        outer_ = context_->record_;
        context_->record_ = &failure_;
    }
    ~ReportScope() {
        if (context_ != nullptr) context_->record_ = outer_;
    }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;

    // What was reported last in the scope; kind kNone when nothing was.
    const Diagnostic& failure() const { return failure_; }
    Diagnostic Take() { return std::exchange(failure_, {}); }

private:
    StreamContext* context_;
    Diagnostic* outer_ = nullptr;
    Diagnostic failure_;
};

}  // namespace refhost
