#include "cli/nesting/nested_listing.h"

#include <fmt/format.h>

#include <optional>

#include "refhost/backend/catalogue.h"
#include "refhost/formats/file_identity.h"
#include "refhost/stream/decode_meter.h"
#include "refhost/stream/spool_stream.h"
#include "refhost/text/printable.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

// An archive on the way down, to tell an inner archive that repeats it.
struct Ancestor {
    uint64_t size = 0;
    std::optional<uint64_t> digest;  // known for inner archives; for the top one, reckoned when needed
    HostIO* stream = nullptr;
};

class Walker {
public:
    Walker(const refhost::FilterLibrary& library, const NestLimits& limits, const NestedRowSink& sink,
           NestedTotals* totals, const NestHooks& hooks, const NestedFailureSink& failed)
        : library_(library),
          limits_(limits),
          sink_(sink),
          totals_(totals),
          hooks_(hooks),
          failed_(failed),
          meter_(std::make_shared<refhost::DecodeMeter>(limits.maxDecodedBytes)) {}

    // The meter every archive of the walk counts its decoding on.
    const std::shared_ptr<refhost::DecodeMeter>& meter() const { return meter_; }

    Failure Walk(OpenArchive& archive, std::vector<std::string>& container, std::vector<Ancestor>& ancestors);

private:
    // `chain`: the container, with the entry that failed or was not entered.
    void InnerFailure(const Failure& failure, const std::vector<std::string>& chain) {
        Report(failure);
        Count(failure, chain);
    }
    void LimitHit(const std::string& message, const std::vector<std::string>& chain) {
        Warn(message);
        Count({kExitLimit, message}, chain);
    }
    void Count(const Failure& failure, const std::vector<std::string>& chain) {
        ++totals_->failures;
        if (totals_->exitCode == 0) totals_->exitCode = failure.code;
        if (failed_) failed_(failure, chain);
    }
    // The decoding limit, once for the walk; nothing is read after it.
    void DecodedBytesHit(const OpenArchive& archive, const std::string& path, std::vector<std::string>& container) {
        if (decodeCapped_) return;
        decodeCapped_ = true;
        container.push_back(path);
        LimitHit(LimitMessage(NestLimit::kDecodedBytes, archive.path + " > " + path, limits_), container);
        container.pop_back();
    }
    // Reads entry `row` of `archive` into a spool and, when it is an
    // archive the filter reads, lists it one level down.
    void Enter(OpenArchive& archive, const refhost::Row& row, std::vector<std::string>& container,
               std::vector<Ancestor>& ancestors);
    bool RepeatsAnAncestor(const refhost::SpoolState& spool, std::vector<Ancestor>& ancestors);

    const refhost::FilterLibrary& library_;
    const NestLimits& limits_;
    const NestedRowSink& sink_;
    NestedTotals* totals_;
    const NestHooks& hooks_;
    const NestedFailureSink& failed_;
    std::shared_ptr<refhost::DecodeMeter> meter_;
    uint64_t heldBytes_ = 0;
    bool entriesCapped_ = false;
    bool decodeCapped_ = false;
};

Failure Walker::Walk(OpenArchive& archive, std::vector<std::string>& container, std::vector<Ancestor>& ancestors) {
    std::vector<refhost::Row> rows;
    const Failure listed = CollectRows(archive, &rows);
    // The rows listed before a failure are shown, and their archives entered.
    for (const refhost::Row& row : rows) {
        if (totals_->rows >= limits_.maxEntries) {
            if (!entriesCapped_) {
                entriesCapped_ = true;
                LimitHit(LimitMessage(NestLimit::kEntries, archive.path, limits_), container);
            }
            return listed;
        }
        ++totals_->rows;
        sink_(row, container);
        Enter(archive, row, container, ancestors);
    }
    return listed;
}

bool Walker::RepeatsAnAncestor(const refhost::SpoolState& spool, std::vector<Ancestor>& ancestors) {
    for (Ancestor& ancestor : ancestors) {
        if (ancestor.size != spool.size) continue;
        // The top-level file's digest is taken only when an inner archive
        // has its size.
        if (!ancestor.digest && ancestor.stream != nullptr) ancestor.digest = StreamDigest(ancestor.stream);
        if (ancestor.digest && *ancestor.digest == spool.digest) return true;
    }
    return false;
}

void Walker::Enter(OpenArchive& archive, const refhost::Row& row, std::vector<std::string>& container,
                   std::vector<Ancestor>& ancestors) {
    refhost::EntryFacts facts;
    if (archive.entries.Facts(row.number - 1, &facts) &&
        (facts.kind == refhost::EntryKind::kDirectory || facts.kind == refhost::EntryKind::kSymlink))
        return;
    if (row.size && *row.size == 0) return;
    const std::string path = refhost::Utf16ToUtf8(row.path);
    if (decodeCapped_) return;
    if (meter_->Spent()) return DecodedBytesHit(archive, path, container);
    const std::string chain = archive.path + " > " + path;
    // The container with this entry, for the failures that name it.
    const auto here = [&] {
        std::vector<std::string> entry = container;
        entry.push_back(path);
        return entry;
    };

    refhost::SpoolLimits spoolLimits;
    spoolLimits.memoryBytes = limits_.memoryBytes;
    spoolLimits.maxBytes = limits_.maxHeldBytes - std::min(heldBytes_, limits_.maxHeldBytes);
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
    if (state.dropped) return;
    if (state.overLimit) return LimitHit(LimitMessage(NestLimit::kHeldBytes, chain, limits_), here());
    if (code != 0) {
        if (meter_->Spent()) return DecodedBytesHit(archive, path, container);
        const std::string what = "cannot read entry '" + refhost::Printable(path) + "'";
        const refhost::Diagnostic& held = extracted.writeFailure;
        if (held.kind == refhost::ErrorKind::kDiskFull || held.kind == refhost::ErrorKind::kIo) {
            const int exit = held.kind == refhost::ErrorKind::kDiskFull ? kExitDiskFull : kExitWriteFailed;
            return InnerFailure({exit, fmt::format("{}: {}: {}", refhost::Printable(archive.path), what, held.message)},
                                here());
        }
        return InnerFailure(
            HostFailure(archive, extracted.failure, what, kExitFailure,
                        fmt::format("the filter answered {} ({})", code, refhost::FilterResultName(code))),
            here());
    }

    OpenArchive inner;
    inner.path = chain;
    inner.file = std::move(spool);
    if (hooks_.wrap) inner.filterView = hooks_.wrap(inner.file.get(), false);
    const refhost::FileIdentity identity = refhost::IdentifyFile(inner.file.get());
    // A program without a payload held its bytes only to be looked at.
    if (identity.fileId == 0) return;
    heldBytes_ += state.size;
    if (container.size() + 1 > limits_.maxDepth)
        return LimitHit(LimitMessage(NestLimit::kDepth, chain, limits_), here());
    if (RepeatsAnAncestor(state, ancestors)) return LimitHit(LimitMessage(NestLimit::kRepeat, chain, limits_), here());
    if (const Failure lone = CheckLoneFirstVolume(inner)) return InnerFailure(lone, here());
    refhost::ContextOf(inner.file.get())->SetDecodeMeter(meter_);
    const Failure opened = OpenIdentified(library_, std::nullopt, identity, &inner);
    if (opened) return InnerFailure(opened, here());
    ++totals_->archives;
    container.push_back(path);
    ancestors.push_back({state.size, state.digest, nullptr});
    const Failure listed = Walk(inner, container, ancestors);
    ancestors.pop_back();
    container.pop_back();
    if (listed) InnerFailure(listed, here());
}

}  // namespace

std::string LimitMessage(NestLimit limit, const std::string& chain, const NestLimits& limits) {
    const std::string shown = refhost::Printable(chain);
    switch (limit) {
        case NestLimit::kDepth:
            return fmt::format("{}: not entered: it lies deeper than {} levels of archives (--max-depth)", shown,
                               limits.maxDepth);
        case NestLimit::kHeldBytes:
            return fmt::format(
                "{}: not entered: its bytes would pass the {} bytes held for inner archives "
                "(--max-inner-bytes)",
                shown, limits.maxHeldBytes);
        case NestLimit::kEntries:
            return fmt::format("{}: the walk stopped after {} entries (--max-entries)", shown, limits.maxEntries);
        case NestLimit::kRepeat:
            return fmt::format("{}: not entered: it holds the same bytes as an archive it is in", shown);
        case NestLimit::kDecodedBytes:
            return fmt::format(
                "{}: not read: the walk decoded the {} bytes it may (--max-decoded-bytes); "
                "no entry after it is looked inside",
                shown, limits.maxDecodedBytes);
    }
    return shown;
}

std::optional<uint64_t> StreamDigest(HostIO* stream) {
    if (stream->IOSeek64(stream, HOSTIO_SEEK_SET, 0) != 0) return std::nullopt;
    refhost::ByteDigest digest;
    std::vector<uint8_t> block(1 << 16);
    for (;;) {
        uint32_t got = 0;
        const int32_t status = stream->IORead(stream, block.data(), static_cast<uint32_t>(block.size()), &got);
        digest.Add(block.data(), got);
        if (status == HOSTIO_END_OF_DATA || (status == 0 && got == 0)) return digest.value();
        if (status != 0) return std::nullopt;
    }
}

std::string ContainerPrefix(const std::vector<std::string>& container) {
    std::string prefix;
    for (const std::string& path : container) prefix += path + " > ";
    return prefix;
}

Failure ListNested(const refhost::FilterLibrary& library, OpenArchive& top, const NestLimits& limits,
                   const NestedRowSink& sink, NestedTotals* totals, const NestHooks& hooks,
                   const NestedFailureSink& failed) {
    Walker walker(library, limits, sink, totals, hooks, failed);
    // Decoding the top-level archive's entries is the walk's too.
    top.context->SetDecodeMeter(walker.meter());
    std::vector<std::string> container;
    std::vector<Ancestor> ancestors;
    uint64_t size = 0;
    if (top.file->IOSeek64(top.file.get(), HOSTIO_SEEK_END, 0) == 0 && top.file->IOTell64(top.file.get(), &size) == 0)
        ancestors.push_back({size, std::nullopt, top.file.get()});
    return walker.Walk(top, container, ancestors);
}

}  // namespace cli
