#include <mspack.h>

#include <cstdio>

#include "refhost/cabinet/cabinet_errors.h"
#include "refhost/cabinet/cabinet_set.h"
#include "refhost/cabinet/mspack_phrases.h"

namespace refhost {

namespace {

// What one decoding may read beyond the set's own size: the read-ahead of
// each handle it opens.
constexpr uint64_t kReadSlackPerMember = 64 * 1024;
constexpr uint64_t kReadSlack = 1024 * 1024;

// Counts what a decoding produces and refuses anything past the entry's
// recorded size, so no input decodes without bound.
class CappedSink final : public MspackSink {
public:
    // `meter`, when given, counts the bytes and stops the decoding once spent.
    CappedSink(MspackSink* next, uint64_t cap, DecodeMeter* meter) : next_(next), cap_(cap), meter_(meter) {}
    bool Take(const void* data, size_t bytes) override {
        if (produced_ + bytes > cap_) {
            overflow_ = true;
            return false;
        }
        if (meter_ != nullptr && meter_->Spent()) {
            metered_ = true;
            return false;
        }
        if (!next_->Take(data, bytes)) return false;
        produced_ += bytes;
        if (meter_ != nullptr) meter_->Add(bytes);
        return true;
    }
    uint64_t produced() const { return produced_; }
    bool overflow() const { return overflow_; }
    bool metered() const { return metered_; }

private:
    MspackSink* next_;
    uint64_t cap_;
    DecodeMeter* meter_;
    uint64_t produced_ = 0;
    bool overflow_ = false;
    bool metered_ = false;
};

}  // namespace

std::string CabinetSet::GapText(uint32_t folder) const {
    std::string text;
    for (const CabinetGap& gap : gaps_) {
        const Cabinet& cabinet = cabinets_[gap.cabinet];
        if (cabinet.folders == 0 || folder < cabinet.firstFolder || folder >= cabinet.firstFolder + cabinet.folders)
            continue;
        const uint32_t edge = gap.before ? cabinet.firstFolder : cabinet.firstFolder + cabinet.folders - 1;
        if (folder != edge) continue;
        if (!text.empty()) text += "; ";
        text += std::string(gap.before ? "its data begins in" : "its data continues in") + " set member '" + gap.name +
                "', which " + (gap.damaged ? "cannot be used: " + gap.why : "is missing: " + gap.why);
    }
    return text;
}

CabinetDecodeEnd CabinetSet::Classify(uint32_t index, int error, const MspackReadFacts& facts, uint64_t produced,
                                      bool overflow, const MspackMessages& messages) {
    CabinetDecodeEnd end;
    if (facts.cancelled || (error == MSPACK_ERR_WRITE && !overflow)) {
        end.cancelled = true;
        end.status = kErrStale;
        return end;
    }
    const CabinetPlace& place = places_[index];
    ErrorKind kind = ErrorKind::kDamaged;
    std::string reason;
    bool quote = true;  // libmspack's last message says more
    if (SaysSetIncomplete(messages)) {
        // libmspack reaches the end of the members it has.
        reason = GapText(place.folder);
        if (reason.empty()) reason = "its folder's data runs past the last member of the set";
        quote = false;
    } else {
        std::vector<std::string> names;
        names.reserve(membersOwned_.size());
        for (const auto& member : membersOwned_) names.push_back(member->name);
        Diagnostic why = DecodeError(error, facts, place.length - produced, names);
        kind = why.kind;
        reason = std::move(why.message);
    }
    if (quote && kind == ErrorKind::kDamaged && !messages.Last().empty()) reason += " (" + messages.Last() + ")";
    end.status = StatusFor(kind);
    end.kind = kind;
    end.message = "Cabinet: cannot read '" + catalogue_->PathUtf8(index) + "': " + reason;
    // Only damage fails the same way again; a want of memory may not.
    if (kind == ErrorKind::kDamaged) {
        failures_.push_back({place.folder, uint64_t{place.offset} + produced, end.status, kind, reason});
    }
    return end;
}

CabinetDecodeEnd CabinetSet::Decode(uint32_t index, MspackSink* sink, const std::atomic<bool>* cancel) {
    const CabinetPlace& place = places_.at(index);
    if (place.length == 0) return {};  // nothing to decode, whatever its folder holds
    auto fail = [&](int32_t status, ErrorKind kind, const std::string& reason) {
        CabinetDecodeEnd end;
        end.status = status;
        end.kind = kind;
        end.message = "Cabinet: cannot read '" + catalogue_->PathUtf8(index) + "': " + reason;
        return end;
    };
    if (place.folder >= folderTypes_.size())
        return fail(kErrDamaged, ErrorKind::kDamaged, "its folder is not among the cabinet's folders");
    const int compType = folderTypes_[place.folder];
    if (const char* why = Unsupported(compType)) {
        char type[8];
        std::snprintf(type, sizeof type, "%04X", static_cast<unsigned>(compType) & 0xFFFFu);
        return fail(kErrUnsupported, ErrorKind::kUnsupported,
                    "its folder is compressed with " + MethodName(compType) + " (type 0x" + type + "), " + why);
    }
    // Decoding runs through a folder from its start: past a point where it
    // failed for good, it fails again.
    for (const FolderFailure& failure : failures_) {
        if (failure.folder == place.folder && uint64_t{place.offset} + place.length > failure.at)
            return fail(failure.status, failure.kind, failure.reason);
    }
    if (!loaded_) {
        Diagnostic failure;
        if (LoadMembers(&failure) != kOk) return fail(StatusFor(failure.kind), failure.kind, failure.message);
    }

    DecodeMeter* const meter = context_ ? context_->decodeMeter() : nullptr;
    const auto spent = [&] {
        return fail(kErrGeneric, ErrorKind::kOther, "not decoded: the bytes decoded reached their limit");
    };
    if (meter != nullptr) {
        // libmspack goes on from where the last decoding of this folder
        // ended, or decodes the folder from its start, up to the entry.
        const bool onward = reached_ && reached_->folder == place.folder && reached_->offset <= place.offset;
        const uint64_t skipped = place.offset - (onward ? reached_->offset : 0);
        if (!meter->Allows(skipped)) return spent();
        meter->Add(skipped);
    }
    reached_.reset();
    CappedSink capped(sink, place.length, meter);
    MspackMessages messages;
    const uint64_t budget = setBytes_ + kReadSlackPerMember * (membersOwned_.size() + 2) + kReadSlack;
    io_.BeginRun(&capped, budget, cancel);
    const int error = decompressor_->extract(decompressor_, files_[index], MspackIo::OutputName());
    const MspackReadFacts facts = io_.EndRun();
    if (error == MSPACK_ERR_OK && capped.produced() == place.length) {
        reached_ = CabinetPlace{place.folder, place.offset + place.length, 0};
        return {};
    }
    // libmspack keeps a failed folder's state and fails every later call on
    // it; its memory goes now, and the next decoding loads the set afresh.
    Teardown();
    if (capped.metered()) return spent();
    return Classify(index, error, facts, capped.produced(), capped.overflow(), messages);
}

}  // namespace refhost
