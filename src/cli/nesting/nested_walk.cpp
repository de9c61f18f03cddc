/*
 * Walks archives inside archives depth first: WalkRows hands a row to the visitor, and if that
 * gives back bytes, Enter checks them, opens them as an archive and calls WalkRows again before
 * the outer loop goes on. The levels share container_ (the entry paths down to here), ancestors_
 * (the archives being walked) and the running counts entries_ and heldBytes_. Walk sets top_
 * first, because the repeat check takes the top-level file from it.
 */
#include "cli/nesting/nested_walk.h"

#include "refhost/text/utf.h"

namespace cli {

NestedWalk::NestedWalk(const refhost::FilterLibrary& library, const NestLimits& limits, NestVisitor& visitor,
                       const NestHooks& hooks, std::shared_ptr<refhost::DecodeMeter> meter)
    : library_(library), limits_(limits), visitor_(visitor), hooks_(hooks), meter_(std::move(meter)) {}

Failure NestedWalk::Walk(OpenArchive& top) {
    top_ = &top;
    std::vector<refhost::Row> rows;
    const Failure listed = CollectRows(top, &rows);
    // The rows listed before a failure are walked too.
    WalkRows(top, rows);
    return listed;
}

void NestedWalk::Walk(OpenArchive& top, std::span<const refhost::Row* const> rows) {
    top_ = &top;
    WalkRows(top, rows);
}

void NestedWalk::Hit(NestLimit limit, const std::string& chain, const std::vector<std::string>& container,
                     const std::string* entry) {
    const std::string message = LimitMessage(limit, chain, limits_);
    // Without an entry the limit concerns the walk itself, so the chain ends at the archive where
    // it stopped.
    if (entry == nullptr) return visitor_.LimitHit(message, container);
    std::vector<std::string> here = container;
    here.push_back(*entry);
    visitor_.LimitHit(message, here);
}

namespace {

// These two overloads let one WalkRows take both rows and pointers to rows; the pointers must not
// be null.
const refhost::Row& RowOf(const refhost::Row& row) { return row; }
const refhost::Row& RowOf(const refhost::Row* row) { return *row; }

}  // namespace

template <typename Rows>
void NestedWalk::WalkRows(OpenArchive& archive, const Rows& rows) {
    for (const auto& item : rows) {
        const refhost::Row& row = RowOf(item);
        if (visitor_.Stopped()) return;
        if (entries_ >= limits_.maxEntries) {
            // Once, where it stopped: the levels above it stop too.
            if (!entriesCapped_) {
                entriesCapped_ = true;
                Hit(NestLimit::kEntries, archive.path, container_);
            }
            return;
        }
        // Counted across all levels: with a maximum of 3, an outer row and two inner ones use it
        // up, and the next row at any level stops the walk.
        ++entries_;
        std::optional<InnerBytes> bytes = visitor_.Entry(archive, row, container_);
        if (bytes) Enter(archive, refhost::Utf16ToUtf8(row.path), std::move(*bytes));
    }
}

bool NestedWalk::RepeatsAnAncestor(ArchiveBytes& bytes) {
    // The top-level file is looked at only once an inner archive is to be
    // entered, its digest only when an inner archive has its size.
    if (top_ != nullptr) {
        HostIO* const file = top_->file.get();
        top_ = nullptr;
        // Its filter instance finds it where it left it.
        uint64_t position = 0;
        uint64_t size = 0;
        if (file->IOTell64(file, &position) == 0 && file->IOSeek64(file, HOSTIO_SEEK_END, 0) == 0 &&
            file->IOTell64(file, &size) == 0)
            ancestors_.insert(ancestors_.begin(), {file, size, std::nullopt});
        file->IOSeek64(file, HOSTIO_SEEK_SET, static_cast<int64_t>(position));
    }
    // Only archives on the current chain are compared, so two equal archives side by side are both
    // entered.
    for (ArchiveBytes& ancestor : ancestors_) {
        if (SameBytes(ancestor, bytes)) return true;
    }
    return false;
}

void NestedWalk::Enter(OpenArchive& holder, const std::string& path, InnerBytes bytes) {
    OpenArchive inner;
    inner.path = holder.path + " > " + path;
    inner.file = std::move(bytes.stream);
    if (hooks_.wrap) inner.filterView = hooks_.wrap(inner.file.get(), false);
    const refhost::FileIdentity identity = refhost::IdentifyFile(inner.file.get());
    // A program without a payload held its bytes only to be looked at.
    if (identity.fileId == 0) return;
    // The container with this entry, for the failures that name it.
    const auto here = [&] {
        std::vector<std::string> entry = container_;
        entry.push_back(path);
        return entry;
    };
    // With maxDepth 8, an archive inside 7 inner ones is entered (7 + 1 = 8), and one inside 8 is
    // not.
    if (container_.size() + 1 > limits_.maxDepth) return Hit(NestLimit::kDepth, inner.path, container_, &path);
    if (bytes.size > RoomLeft()) return Hit(NestLimit::kHeldBytes, inner.path, container_, &path);
    heldBytes_ += bytes.size;
    ArchiveBytes held{inner.file.get(), bytes.size, bytes.digest};
    if (RepeatsAnAncestor(held)) return Hit(NestLimit::kRepeat, inner.path, container_, &path);
    if (const Failure lone = CheckLoneFirstVolume(inner)) return visitor_.Failed(lone, here());
    // Set before opening, so that decoding done to open and list the archive counts too.
    if (meter_) refhost::ContextOf(inner.file.get())->SetDecodeMeter(meter_);
    if (const Failure opened = OpenIdentified(library_, std::nullopt, identity, &inner))
        return visitor_.Failed(opened, here());
    std::vector<refhost::Row> rows;
    const Failure listed = CollectRows(inner, &rows);
    if (listed && !visitor_.WalksRowsOfAFailedListing()) return visitor_.Failed(listed, here());
    if (!visitor_.Descend(holder, inner)) return;
    container_.push_back(path);
    ancestors_.push_back(held);
    WalkRows(inner, rows);
    // The entry in ancestors_ borrows the stream inner owns, so it must go before inner does.
    ancestors_.pop_back();
    container_.pop_back();
    visitor_.Ascend();
    // Comes after the pops because here() reads container_ as it is now; earlier, the path would
    // appear twice.
    if (listed) visitor_.Failed(listed, here());
}

}  // namespace cli
