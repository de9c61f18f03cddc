#include "cli/nesting/nested_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "refhost/backend/catalogue.h"
#include "refhost/formats/file_identity.h"
#include "refhost/stream/decode_meter.h"
#include "refhost/stream/spool_stream.h"
#include "refhost/text/printable.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

// Each row to the sink, and each entry's bytes copied into a spool for the
// walk to look at; what fails or hits a limit reported and counted.
class Listing : public NestVisitor {
public:
    Listing(const NestLimits& limits, const NestedRowSink& sink, NestedTotals* totals, const NestHooks& hooks,
            const NestedFailureSink& failed)
        : limits_(limits),
          sink_(sink),
          totals_(totals),
          hooks_(hooks),
          failed_(failed),
          meter_(std::make_shared<refhost::DecodeMeter>(limits.maxDecodedBytes)) {}

    void Start(NestedWalk* walk) { walk_ = walk; }

    // The meter every archive of the walk counts its decoding on.
    const std::shared_ptr<refhost::DecodeMeter>& meter() const { return meter_; }

    std::optional<InnerBytes> Entry(OpenArchive& archive, const refhost::Row& row,
                                    const std::vector<std::string>& container) override {
        ++totals_->rows;
        sink_(row, container);
        return Spool(archive, row, container);
    }
    bool WalksRowsOfAFailedListing() const override { return true; }
    bool Descend(const OpenArchive&, const OpenArchive&) override {
        ++totals_->archives;
        return true;
    }
    void Ascend() override {}
    void Failed(const Failure& failure, const std::vector<std::string>& chain) override {
        Report(failure);
        Count(failure, chain);
    }
    void LimitHit(const std::string& message, const std::vector<std::string>& chain) override {
        Warn(message);
        Count({kExitLimit, message}, chain);
    }

private:
    void Count(const Failure& failure, const std::vector<std::string>& chain) {
        ++totals_->failures;
        if (totals_->exitCode == 0) totals_->exitCode = failure.code;
        if (failed_) failed_(failure, chain);
    }
    // The decoding limit, once for the walk; nothing is read after it.
    void DecodedBytesHit(const OpenArchive& archive, const std::string& path,
                         const std::vector<std::string>& container) {
        if (decodeCapped_) return;
        decodeCapped_ = true;
        walk_->Hit(NestLimit::kDecodedBytes, archive.path + " > " + path, container, &path);
    }
    // Entry `row` of `archive` read into a spool, when it may be an archive.
    std::optional<InnerBytes> Spool(OpenArchive& archive, const refhost::Row& row,
                                    const std::vector<std::string>& container);

    const NestLimits& limits_;
    const NestedRowSink& sink_;
    NestedTotals* totals_;
    const NestHooks& hooks_;
    const NestedFailureSink& failed_;
    std::shared_ptr<refhost::DecodeMeter> meter_;
    NestedWalk* walk_ = nullptr;
    bool decodeCapped_ = false;
};

std::optional<InnerBytes> Listing::Spool(OpenArchive& archive, const refhost::Row& row,
                                         const std::vector<std::string>& container) {
    refhost::EntryFacts facts;
    if (archive.entries.Facts(row.number - 1, &facts) &&
        (facts.kind == refhost::EntryKind::kDirectory || facts.kind == refhost::EntryKind::kSymlink))
        return std::nullopt;
    if (row.size && *row.size == 0) return std::nullopt;
    const std::string path = refhost::Utf16ToUtf8(row.path);
    if (decodeCapped_) return std::nullopt;
    if (meter_->Spent()) {
        DecodedBytesHit(archive, path, container);
        return std::nullopt;
    }
    // The container with this entry, for the failures that name it.
    const auto here = [&] {
        std::vector<std::string> entry = container;
        entry.push_back(path);
        return entry;
    };

    refhost::SpoolLimits spoolLimits;
    spoolLimits.memoryBytes = limits_.memoryBytes;
    spoolLimits.maxBytes = walk_->RoomLeft();
    spoolLimits.folder = limits_.spoolFolder;
    spoolLimits.keep = &refhost::MayBeArchive;
    // Where a copy stopped part way has the folder decoded again, the
    // entries after this one in its folder cost less decoded through.
    spoolLimits.refuseDropped = archive.format == nullptr || !archive.format->stoppedCopyRedecodes;
    refhost::StreamPtr spool = refhost::OpenSpoolStream(spoolLimits);
    HostIO* const destination = hooks_.wrap ? hooks_.wrap(spool.get(), true) : spool.get();
    const refhost::ExtractResult extracted =
        archive.session->Extract(row.number, destination, refhost::ContextOf(spool.get()).get());
    const uint16_t code = extracted.code;
    refhost::SpoolState state;
    refhost::SpoolStateOf(spool.get(), &state);
    // Its first bytes cannot begin an archive: nothing of it was kept.
    if (state.dropped) return std::nullopt;
    if (state.overLimit) {
        walk_->Hit(NestLimit::kHeldBytes, archive.path + " > " + path, container, &path);
        return std::nullopt;
    }
    if (code != 0) {
        if (meter_->Spent()) {
            DecodedBytesHit(archive, path, container);
            return std::nullopt;
        }
        const std::string what = "cannot read entry '" + refhost::Printable(path) + "'";
        const refhost::Diagnostic& held = extracted.writeFailure;
        if (held.kind == refhost::ErrorKind::kDiskFull || held.kind == refhost::ErrorKind::kIo) {
            const int exit = held.kind == refhost::ErrorKind::kDiskFull ? kExitDiskFull : kExitWriteFailed;
            Failed({exit, fmt::format("{}: {}: {}", refhost::Printable(archive.path), what, held.message)}, here());
            return std::nullopt;
        }
        Failed(HostFailure(archive, extracted.failure, what, kExitFailure,
                           fmt::format("the filter answered {} ({})", code, refhost::FilterResultName(code))),
               here());
        return std::nullopt;
    }
    return InnerBytes{std::move(spool), state.size, state.digest};
}

}  // namespace

std::string ContainerPrefix(const std::vector<std::string>& container) {
    std::string prefix;
    for (const std::string& path : container) prefix += path + " > ";
    return prefix;
}

Failure ListNested(const refhost::FilterLibrary& library, OpenArchive& top, const NestLimits& limits,
                   const NestedRowSink& sink, NestedTotals* totals, const NestHooks& hooks,
                   const NestedFailureSink& failed) {
    Listing listing(limits, sink, totals, hooks, failed);
    NestedWalk walk(library, limits, listing, hooks, listing.meter());
    listing.Start(&walk);
    // Decoding the top-level archive's entries is the walk's too.
    top.context->SetDecodeMeter(listing.meter());
    return walk.Walk(top);
}

}  // namespace cli
