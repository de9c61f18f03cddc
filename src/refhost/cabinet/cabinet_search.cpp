#include "refhost/cabinet/cabinet_search.h"

#include <mspack.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "refhost/cabinet/mspack_io.h"
#include "refhost/stream/little_endian.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/streams.h"

namespace refhost {

namespace {

// libmspack's search reads the stream in blocks of this size, straight into
// its buffer past the I/O table's read-ahead. Once it finds a cabinet it
// goes on from the cabinet's end, reading again what of the last block lay
// past it: blocks are kept as small as the read-ahead.
constexpr int kSearchBlock = 64 * 1024;
// The fixed part of a cabinet header.
constexpr size_t kHeaderSize = 36;
// Searches kept at once; the oldest goes first.
constexpr size_t kKept = 32;

// A signature followed by the shape of a cabinet header, whatever libmspack
// makes of the rest.
bool HeaderShaped(const uint8_t* p) {
    if (std::memcmp(p, "MSCF", 4) != 0) return false;
    const uint32_t length = LittleEndian32(p + 8), files = LittleEndian32(p + 16);
    return LittleEndian32(p + 4) == 0 && LittleEndian32(p + 12) == 0 && LittleEndian32(p + 20) == 0 && p[24] == 3 &&
           p[25] == 1 && files >= kHeaderSize && files < length;
}

// The first header-shaped signature in the stream, which is read once more
// for it: only when the search found no cabinet.
std::optional<uint64_t> FirstHeaderShaped(HostIO* stream, uint64_t size) {
    ParentIO io(stream);
    // Each block follows the last bytes of the one before, too few for a
    // header: one across their edge is seen whole.
    std::vector<uint8_t> window(kHeaderSize - 1 + kSearchBlock);
    size_t kept = 0;
    for (uint64_t at = 0; at < size; at += kSearchBlock) {
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(kSearchBlock, size - at));
        uint32_t got = 0;
        if (io.ReadAt(at, window.data() + kept, want, &got) != kOk || got != want) return std::nullopt;
        const size_t filled = kept + got;
        const uint64_t start = at - kept;  // of window[0] in the stream
        if (filled >= kHeaderSize) {
            const uint8_t* p = window.data();
            const uint8_t* const end = p + (filled - kHeaderSize + 1);  // past the last start a header fits after
            while ((p = static_cast<const uint8_t*>(std::memchr(p, 'M', static_cast<size_t>(end - p)))) != nullptr) {
                if (HeaderShaped(p)) return start + static_cast<uint64_t>(p - window.data());
                ++p;
            }
        }
        kept = std::min(filled, kHeaderSize - 1);
        std::memmove(window.data(), window.data() + filled - kept, kept);
    }
    return std::nullopt;
}

CabinetSearch Search(HostIO* stream, uint64_t size) {
    CabinetSearch result;
    auto fail = [&result](ErrorKind kind, std::string message) {
        result.status = StatusFor(kind);
        result.failure = {kind, std::move(message)};
        return result;
    };
    MspackIo io;
    if (!io.usable()) return fail(ErrorKind::kOther, "Cabinet: libmspack refuses this host's I/O table");
    const char* token = io.AddMember(stream, size);
    mscab_decompressor* decompressor = mspack_create_cab_decompressor(io.system());
    if (decompressor == nullptr) return fail(ErrorKind::kNoMemory, "Cabinet: no memory for libmspack's decompressor");
    decompressor->set_param(decompressor, MSCABD_PARAM_SEARCHBUF, kSearchBlock);
    int error = MSPACK_ERR_OK;
    {
        // What libmspack says of the candidates it passes over is not kept.
        const MspackMessages messages;
        mscabd_cabinet* found = decompressor->search(decompressor, token);
        error = found == nullptr ? decompressor->last_error(decompressor) : MSPACK_ERR_OK;
        for (const mscabd_cabinet* cabinet = found; cabinet != nullptr; cabinet = cabinet->next)
            result.found.push_back({static_cast<uint64_t>(cabinet->base_offset), cabinet->length});
        if (found != nullptr) decompressor->close(decompressor, found);
    }
    mspack_destroy_cab_decompressor(decompressor);
    const MspackReadFacts facts = io.TakeReadFacts();
    if (facts.ioFailed) {
        result.found.clear();
        return fail(ErrorKind::kIo, facts.ioStatus == kEndOfData
                                        ? "Cabinet: searching the archive's stream failed: it ended before its size"
                                        : "Cabinet: searching the archive's stream failed (status " +
                                              std::to_string(facts.ioStatus) + ")");
    }
    if (error == MSPACK_ERR_NOMEMORY || error == MSPACK_ERR_OPEN)
        return fail(ErrorKind::kNoMemory, "Cabinet: out of memory to search the archive's stream");
    if (error != MSPACK_ERR_OK)
        return fail(ErrorKind::kOther, "Cabinet: libmspack's search failed (error " + std::to_string(error) + ")");
    if (result.found.empty()) result.damaged = FirstHeaderShaped(stream, size);
    return result;
}

struct Kept {
    HostIO* stream;
    std::weak_ptr<StreamContext> context;  // the stream's: a later stream at the same address has another
    uint64_t size;
    CabinetSearch search;
};

std::mutex g_keptLock;
std::vector<Kept>& KeptSearches() {
    static std::vector<Kept> kept;
    return kept;
}

}  // namespace

CabinetSearch SearchCabinets(HostIO* stream, uint64_t size) {
    const std::shared_ptr<StreamContext> context = ContextOf(stream);
    auto same = [&](const Kept& kept) {
        return kept.stream == stream && kept.size == size && kept.context.lock() == context;
    };
    if (context) {
        const std::lock_guard<std::mutex> lock(g_keptLock);
        const std::vector<Kept>& kept = KeptSearches();
        const auto it = std::find_if(kept.begin(), kept.end(), same);
        if (it != kept.end()) return it->search;
    }
    CabinetSearch search = Search(stream, size);
    if (context && search.status == kOk) {
        const std::lock_guard<std::mutex> lock(g_keptLock);
        std::vector<Kept>& kept = KeptSearches();
        std::erase_if(kept, [](const Kept& k) { return k.context.expired(); });
        if (kept.size() >= kKept) kept.erase(kept.begin());
        kept.push_back({stream, context, size, search});
    }
    return search;
}

}  // namespace refhost
