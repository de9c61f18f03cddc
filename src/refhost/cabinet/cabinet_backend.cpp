/*
 * Joins a cabinet set, which reads the catalogue, to a decoder that streams its entries, as one
 * backend for the archive streams. A set with gaps still opens, with a note that names them. The
 * queries at the end go from an archive stream back to this backend.
 */
#include "refhost/cabinet/cabinet_backend.h"

#include <mspack.h>

#include <string>
#include <vector>

#include "refhost/backend/archive_streams.h"
#include "refhost/cabinet/cabinet_decoder.h"
#include "refhost/cabinet/cabinet_set.h"
#include "refhost/cabinet/mspack_io.h"

namespace refhost {

namespace {

// What an open that loaded only part of a set says: which members are
// missing or unusable, and why.
std::string GapNote(const std::vector<CabinetGap>& gaps) {
    // A gap b.cab that a.cab names as following it reads: member 'b.cab' (after 'a.cab') is
    // missing, then the reason.
    std::string note = "Cabinet set incomplete: ";
    for (size_t i = 0; i < gaps.size(); ++i) {
        const CabinetGap& gap = gaps[i];
        if (i > 0) note += "; ";
        note += "member '" + gap.name + "' (" + (gap.before ? "before" : "after") + " '" + gap.namedBy + "') " +
                (gap.damaged ? "cannot be used: " : "is missing: ") + gap.why;
    }
    return note + "; the entries stored in it cannot be read";
}

// The decoder goes first, its thread with it.
class CabinetBackend final : public ArchiveBackend {
public:
    explicit CabinetBackend(HostIO* parent) : set_(parent), decoder_(set_) {}

    int32_t Open(uint8_t* flags, Diagnostic* diagnostic) override {
        const int32_t status = set_.Open(flags, diagnostic);
        // A failed open keeps the diagnostic the set gave; only a success is given the note.
        if (status == kOk && !set_.gaps().empty()) *diagnostic = {ErrorKind::kDamaged, GapNote(set_.gaps())};
        return status;
    }
    const std::shared_ptr<const Catalogue>& catalogue() const override { return set_.catalogue(); }
    // Does not fail: the decoder stops any running decode and notes the index. Decoding starts
    // with the first Read, which is where its errors appear.
    int32_t Claim(uint32_t index, uint64_t* ticket, Diagnostic*) override {
        *ticket = decoder_.Claim(index);
        return kOk;
    }
    int32_t Read(uint64_t ticket, void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure) override {
        return decoder_.Read(ticket, buffer, count, got, failure);
    }
    void Release(uint64_t ticket) override { decoder_.Release(ticket); }

    const CabinetSet& set() const { return set_; }
    bool idle() { return decoder_.idle(); }

private:
    // Must stay declared before the decoder, which refers to it: members are destroyed in reverse,
    // so the decoder's thread is joined while the set still exists.
    CabinetSet set_;
    CabinetDecoder decoder_;
};

// Null for a stream that is no archive stream and for an archive of another format alike.
CabinetBackend* CabinetBehind(HostIO* archive) { return dynamic_cast<CabinetBackend*>(BackendOf(archive)); }

}  // namespace

std::unique_ptr<ArchiveBackend> CreateCabinetBackend(HostIO* parent) {
    return std::make_unique<CabinetBackend>(parent);
}

const char* CabinetDecoderVersion() {
    // libmspack numbers its interfaces, not its releases.
    static const std::string version =
        "libmspack, library interface " + std::to_string(mspack_version(MSPACK_VER_LIBRARY)) +
        ", cabinet decompressor interface " + std::to_string(mspack_version(MSPACK_VER_MSCABD));
    // The string is static, so the pointer stays valid after the return.
    return version.c_str();
}

uint64_t CabinetDecodedBytes(HostIO* archive) {
    CabinetBackend* backend = CabinetBehind(archive);
    return backend != nullptr ? backend->set().decodedBytesRead() : 0;
}

bool CabinetDecoderIdle(HostIO* archive) {
    CabinetBackend* backend = CabinetBehind(archive);
    return backend == nullptr || backend->idle();
}

uint64_t CabinetLibraryBytes() { return MspackIo::liveBytes(); }

}  // namespace refhost
