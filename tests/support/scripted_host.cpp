#include "scripted_host.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "standins/path_query.h"

namespace th {

namespace {

// IOOpen carries no stream argument, so each stream that can be opened
// through gets its own entry point; the pool maps it back to the stream.
constexpr int kThunkCount = 64;
// Shared by all hosts in the process. A null element is a free slot.
Stream* g_thunkTarget[kThunkCount];

template <int N>
int32_t OpenThunk(HostIO** slot, uint32_t type, void* params, uint32_t mode) {
    Stream* s = g_thunkTarget[N];
    return s->host->Open(s, slot, type, params, mode);
}

// Element i of the array is OpenThunk<i>, so an index into kThunks and the same index into
// g_thunkTarget belong together.
template <int... N>
constexpr auto MakeThunks(std::integer_sequence<int, N...>) {
    return std::array<IOOpenFn, sizeof...(N)>{&OpenThunk<N>...};
}
const auto kThunks = MakeThunks(std::make_integer_sequence<int, kThunkCount>{});

std::string Num(uint64_t v) { return std::to_string(v); }

}  // namespace

std::string Name(const HostIO* stream) {
    if (stream == nullptr) return "null";
    return static_cast<const Stream*>(stream)->name;
}

struct StreamOps {
    // NewStream installs these callbacks on Stream objects, which is what makes the cast down
    // valid.
    static Stream* S(HostIO* io) { return static_cast<Stream*>(io); }
    // Adds one element to both lists, an empty one when there is no record, so the same index in
    // `log` and `records` means the same call. The record is copied as it was on entry, before
    // Open changes flags in it.
    static void Log(Stream* s, std::string text, const void* record = nullptr, size_t size = 0) {
        s->host->log.push_back(std::move(text));
        std::vector<uint8_t> copy;
        if (record != nullptr)
            copy.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
        s->host->records.push_back(std::move(copy));
    }

    // Closing just counts. The stream stays allocated until the host goes, so a second close or a
    // late read shows up in the log and does not touch freed memory.
    static int32_t Close(HostIO* io) {
        Stream* s = S(io);
        Log(s, "Close(" + s->name + ")");
        ++s->closes;
        return 0;
    }

    static int32_t Read(HostIO* io, void* buffer, uint32_t count, uint32_t* got) {
        Stream* s = S(io);
        Log(s, "Read(" + s->name + "," + Num(count) + ")");
        // The line is logged first because the injection check looks at it. An injected failure
        // returns before the queue is touched, so the scripted answer waits for the next read.
        if (s->host->InjectNow(s->host->log.back())) {
            *got = 0;
            return s->host->failStatus;
        }
        ReadAnswer answer;
        if (!s->reads.empty()) {
            answer = s->reads.front();
            s->reads.pop_front();
        }
        const uint64_t available = s->position < s->data.size() ? s->data.size() - s->position : 0;
        const uint32_t natural = static_cast<uint32_t>(std::min<uint64_t>(count, available));
        // The reported count and the bytes delivered can differ. With 100 bytes left, a request
        // for 40 and a scripted count of 60, the call reports 60 but copies 40, and the position
        // moves by 40.
        const uint32_t reported = answer.count.value_or(natural);
        const uint32_t copied = static_cast<uint32_t>(std::min<uint64_t>({reported, count, available}));
        if (copied > 0) std::memcpy(buffer, s->data.data() + s->position, copied);
        // A scripted overrun puts marker bytes behind the requested count, as a host that ignores
        // the limit would. The memory behind the buffer has to reach that far.
        if (answer.overrun > 0) std::memset(static_cast<uint8_t*>(buffer) + count, 0xA5, answer.overrun);
        s->position += copied;
        *got = reported;
        // The status is independent of the data, so a script can return an error together with
        // bytes.
        return answer.status;
    }

    static int32_t Write(HostIO* io, const void* buffer, uint32_t count, uint32_t* put) {
        Stream* s = S(io);
        Log(s, "Write(" + s->name + "," + Num(count) + ")");
        if (s->host->InjectNow(s->host->log.back())) {
            *put = 0;
            return s->host->failStatus;
        }
        WriteAnswer answer;
        if (!s->writes.empty()) {
            answer = s->writes.front();
            s->writes.pop_front();
        }
        // A scripted count of 30 for a request of 100 keeps the first 30 bytes. With `store` off,
        // the count is reported but nothing is kept. Written bytes go to a list of their own, so
        // they cannot be read back from the stream and the position stays put.
        const uint32_t reported = answer.count.value_or(count);
        const uint32_t kept = std::min(reported, count);
        if (answer.store && kept > 0) {
            const auto* bytes = static_cast<const uint8_t*>(buffer);
            s->written.insert(s->written.end(), bytes, bytes + kept);
        }
        *put = reported;
        return answer.status;
    }

    // Shared by both seek widths, which differ just in the logged name. A failure, injected or
    // scripted, leaves the position alone; a scripted 0 falls through and the seek is carried out.
    static int32_t DoSeek(Stream* s, const char* op, uint16_t mode, int64_t offset) {
        Log(s, std::string(op) + "(" + s->name + "," + Num(mode) + "," + std::to_string(offset) + ")");
        if (s->host->InjectNow(s->host->log.back())) return s->host->failStatus;
        if (!s->seeks.empty()) {
            const int32_t status = s->seeks.front();
            s->seeks.pop_front();
            if (status != 0) return status;
        }
        int64_t base = mode == 0   ? 0
                       : mode == 1 ? static_cast<int64_t>(s->position)
                                   : static_cast<int64_t>(s->data.size());
        // With 100 bytes of data, mode 2 and offset -30 lead to position 70. A target beyond the
        // end is accepted, and reads from there find nothing; a negative one is refused.
        const int64_t target = base + offset;
        if (target < 0) return -1;
        s->position = static_cast<uint64_t>(target);
        return 0;
    }
    static int32_t Seek(HostIO* io, uint16_t mode, int64_t offset) { return DoSeek(S(io), "Seek", mode, offset); }
    static int32_t Seek64(HostIO* io, uint16_t mode, int64_t offset) { return DoSeek(S(io), "Seek64", mode, offset); }

    static int32_t NextTell(Stream* s) {
        if (s->tells.empty()) return 0;
        const int32_t status = s->tells.front();
        s->tells.pop_front();
        return status;
    }
    static int32_t Tell(HostIO* io, uint32_t* position) {
        Stream* s = S(io);
        Log(s, "Tell(" + s->name + ")");
        if (s->host->InjectNow(s->host->log.back())) return s->host->failStatus;
        // The position is filled in even when the scripted status is a failure, while an injected
        // failure leaves it untouched. Without a scripted value, a position above 32 bits is cut
        // to its low half: 0x100000010 is told as 0x10.
        const int32_t status = NextTell(s);
        *position = s->tell32Value.value_or(static_cast<uint32_t>(s->position));
        return status;
    }
    static int32_t Tell64(HostIO* io, uint64_t* position) {
        Stream* s = S(io);
        Log(s, "Tell64(" + s->name + ")");
        if (s->host->InjectNow(s->host->log.back())) return s->host->failStatus;
        const int32_t status = NextTell(s);
        *position = s->position;
        return status;
    }

    static int32_t GetInfo(HostIO* io, uint32_t id, void* buffer) {
        Stream* s = S(io);
        // Path queries are logged under a name of their own, so tests can pick them out by prefix.
        const bool pathQuery = id == kInfoEntryPathUtf16;
        Log(s, pathQuery ? "Path(" + s->name + ")" : "GetInfo(" + s->name + "," + Num(id) + ")");
        if (s->host->InjectNow(s->host->log.back())) return s->host->failStatus;
        // A scripted 0 uses up its place in the queue and then gives the normal answer, so a
        // script can let some queries pass before one fails.
        if (!s->infos.empty()) {
            const int32_t status = s->infos.front();
            s->infos.pop_front();
            if (status != 0) return status;
        }
        // Here the status itself is the answer and the buffer is not written. It comes before the
        // entry check because streams without an entry answer it too.
        if (id == HOSTIO_INFO_HAS_64BIT) return s->info24;
        if (s->entry == nullptr) return -1;
        if (id == HOSTIO_INFO_ENTRY_SIZE) {
            // An entry with no size set fails the query, which differs from a size of 0. The time
            // below works the same way.
            if (!s->entry->size) return -1;
            std::memcpy(buffer, &*s->entry->size, 4);
            return 0;
        }
        if (id == HOSTIO_INFO_ENTRY_TIME) {
            if (!s->entry->time) return -1;
            std::memcpy(buffer, &*s->entry->time, 4);
            return 0;
        }
        if (pathQuery) {
            if (s->entry->pathFails) return -1;
            auto* query = static_cast<EntryPathQuery*>(buffer);
            // The copy held in the stream keeps the pointer valid after the call returns. The
            // length counts UTF-16 units without a terminator.
            s->pathUnits = s->entry->path;
            query->units = reinterpret_cast<const uint16_t*>(s->pathUnits.data());
            query->length = static_cast<uint32_t>(s->pathUnits.size());
            return 0;
        }
        return -1;
    }

    // Entry and sink streams open nothing; the status marks a call that
    // should not have been made.
    static int32_t NoOpen(HostIO**, uint32_t, void*, uint32_t) { return kOpenThroughWrongStream; }
};

ScriptedHost::ScriptedHost() = default;

ScriptedHost::~ScriptedHost() {
    // Gives this host's slots back. Otherwise the table would keep pointers to destroyed streams
    // and later hosts would run out of slots.
    for (auto& target : g_thunkTarget) {
        if (target != nullptr && target->host == this) target = nullptr;
    }
}

// The host owns the stream, and the returned pointer stays good until the host is destroyed, since
// the list holds pointers and can grow without moving the streams.
Stream* ScriptedHost::NewStream(const std::string& name, std::vector<uint8_t> data) {
    auto s = std::make_unique<Stream>();
    s->IOClose = &StreamOps::Close;
    s->IORead = &StreamOps::Read;
    s->IOWrite = &StreamOps::Write;
    s->IOSeek = &StreamOps::Seek;
    s->IOTell = &StreamOps::Tell;
    s->IOGetInfo = &StreamOps::GetInfo;
    s->IOOpen = &StreamOps::NoOpen;
    s->IOSeek64 = &StreamOps::Seek64;
    s->IOTell64 = &StreamOps::Tell64;
    s->host = this;
    s->name = name;
    s->serial = nextSerial_++;
    s->data = std::move(data);
    streams_.push_back(std::move(s));
    return streams_.back().get();
}

// Makes a stream that others can be opened through, by taking the first free slot and its matching
// thunk. The slot is held until the host is destroyed, even after a close, so 64 such streams is
// the limit for the hosts alive at one time.
Stream* ScriptedHost::NewFile(const std::string& name, std::vector<uint8_t> data) {
    Stream* s = NewStream(name, std::move(data));
    for (int i = 0; i < kThunkCount; ++i) {
        if (g_thunkTarget[i] == nullptr) {
            g_thunkTarget[i] = s;
            s->IOOpen = kThunks[static_cast<size_t>(i)];
            // Points at the host's own list, so entries a test adds afterwards are seen by later
            // opens.
            s->catalogue = &entries;
            return s;
        }
    }
    throw std::runtime_error("too many openable streams");
}

std::vector<std::string> ScriptedHost::Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : log) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// Counts the streams that Open made. The ones a test created itself, or handed out as a custom
// slot, are not included.
int ScriptedHost::OpenStreams() const {
    int n = 0;
    for (const Stream* s : opened) n += s->closes == 0 ? 1 : 0;
    return n;
}

bool ScriptedHost::AnyClosedTwice() const {
    for (const auto& s : streams_) {
        if (s->closes > 1) return true;
    }
    return false;
}

// The earliest stream wins when a name occurs more than once, as it does after a second archive
// open.
Stream* ScriptedHost::Find(const std::string& name) const {
    for (const auto& s : streams_) {
        if (s->name == name) return s.get();
    }
    return nullptr;
}

// An injected failure is tried first, then a scripted failure, then a scripted success that makes
// no stream, and last a real open by type. Unlike in Read, the scripted answer leaves the queue
// before the injection check, so an injected failure uses it up.
int32_t ScriptedHost::Open(Stream* through, HostIO** slot, uint32_t type, void* params, uint32_t mode) {
    const size_t recordSize = (type == HOSTIO_TYPE_CAB_ENTRY || type == HOSTIO_TYPE_7Z_ENTRY)
                                  ? sizeof(EntryOpenParams)
                                  : sizeof(ArchiveOpenParams);
    StreamOps::Log(
        through,
        "Open(via=" + through->name + ",slot=" + Name(*slot) + ",type=" + Num(type) + ",mode=" + Num(mode) + ")",
        params, recordSize);

    OpenAnswer answer;
    bool scripted = false;
    if (!through->opens.empty()) {
        answer = through->opens.front();
        through->opens.pop_front();
        scripted = true;
    }

    // Flags are added to those the filter set, not put in their place, and the type tells which
    // record holds them. A range record is left as it is. Any outcome other than Null or Custom
    // leaves the caller's old pointer in the slot.
    auto fail = [&](int32_t status, uint16_t flags, SlotOutcome outcome) {
        if (type == HOSTIO_TYPE_CAB_ENTRY || type == HOSTIO_TYPE_7Z_ENTRY) {
            static_cast<EntryOpenParams*>(params)->flags |= flags;
        } else if (type == HOSTIO_TYPE_CAB_ARCHIVE || type == HOSTIO_TYPE_7Z_ARCHIVE || type == 0) {
            static_cast<ArchiveOpenParams*>(params)->flags |= flags;
        }
        if (outcome == SlotOutcome::Null) *slot = nullptr;
        if (outcome == SlotOutcome::Custom) *slot = answer.custom;
        return status;
    };
    if (InjectNow(log.back())) return fail(failStatus, failFlags, SlotOutcome::Untouched);
    if (scripted && answer.status != 0) return fail(answer.status, answer.setFlags, answer.slot);
    // Reports success although nothing was opened: the slot is nulled, given the custom stream or
    // left alone. These cases do not enter `opened`.
    if (scripted && answer.slot != SlotOutcome::NewStream) {
        if (answer.slot == SlotOutcome::Null) *slot = nullptr;
        if (answer.slot == SlotOutcome::Custom) *slot = answer.custom;
        return 0;
    }

    Stream* made = nullptr;
    if (type == HOSTIO_TYPE_RANGE) {
        const auto* range = static_cast<const RangeOpenParams*>(params);
        const auto* parent = static_cast<const Stream*>(range->parent);
        std::vector<uint8_t> bytes;
        // The bound is the last byte included, hence the + 1, and its largest value means no
        // bound, since adding 1 would wrap to 0. Start 10 and bound 19 in a parent of 100 bytes
        // give 10 bytes. A start at or past the end gives an empty stream.
        const uint64_t end =
            std::min<uint64_t>(parent->data.size(), range->bound == UINT64_MAX ? UINT64_MAX : range->bound + 1);
        if (range->start < end)
            bytes.assign(parent->data.begin() + static_cast<ptrdiff_t>(range->start),
                         parent->data.begin() + static_cast<ptrdiff_t>(end));
        made = NewFile("range", std::move(bytes));
    } else if (type == HOSTIO_TYPE_CAB_ARCHIVE || type == HOSTIO_TYPE_7Z_ARCHIVE) {
        made = NewFile("archive");
        // The catalogue passes from the stream opened through to the archive, where entry opens
        // look it up.
        made->catalogue = through->catalogue;
    } else if (type == HOSTIO_TYPE_CAB_ENTRY || type == HOSTIO_TYPE_7Z_ENTRY) {
        const auto* entryParams = static_cast<const EntryOpenParams*>(params);
        // The archive is taken from the record. The stream the call came through plays no part in
        // finding the entry.
        const auto* archive = static_cast<const Stream*>(entryParams->archive);
        if (archive->catalogue == nullptr || entryParams->entryIndex >= archive->catalogue->size()) {
            return fail(HOSTIO_NO_ENTRY, 0, SlotOutcome::Untouched);
        }
        made = NewStream("entry" + Num(entryParams->entryIndex));
        // Refers to the element in the catalogue without copying it, so that element has to stay
        // in place while the stream is used.
        made->entry = &(*archive->catalogue)[entryParams->entryIndex];
        // In other modes the stream has no data and reads nothing, but the info queries still
        // answer from the entry.
        if (entryParams->mode == HOSTIO_ENTRY_MODE_EXTRACT) made->data = made->entry->data;
    } else {
        return fail(-2, 0, SlotOutcome::Untouched);
    }
    opened.push_back(made);
    *slot = made;
    return 0;
}

// ----- output routines -------------------------------------------------------

namespace {

// Works because Install registers the object's own address as the first user value.
ScriptedOutput* Out(uintptr_t user1) { return reinterpret_cast<ScriptedOutput*>(user1); }

void So1(uint16_t unit, uintptr_t u1, uintptr_t u2) {
    Out(u1)->Record(1, {unit}, "", u1, u2);
    // Paths arrive one UTF-16 unit per call. A unit that comes before the first row is recorded
    // but joins no path.
    if (!Out(u1)->rows.empty()) Out(u1)->rows.back().path.push_back(static_cast<char16_t>(unit));
}
void So2(uint16_t value, uintptr_t u1, uintptr_t u2) { Out(u1)->Record(2, {value}, "", u1, u2); }
// The end report is counted and answered with 0 without using up a scripted answer. Next comes the
// row limit: with stopAfterRows at 2, a break is answered with 1 as soon as two rows have begun.
// The scripted answers are used last, and 0 when they run out.
uint16_t So5(uint16_t kind, uint64_t zero, uintptr_t u1, uintptr_t u2) {
    ScriptedOutput* o = Out(u1);
    o->Record(5, {kind, zero}, "", u1, u2);
    if (kind == SO_BREAK_END_OF_ENTRIES) {
        ++o->endReports;
        return 0;
    }
    if (o->stopAfterRows && o->rows.size() >= *o->stopAfterRows) return 1;
    if (o->breakAnswers.empty()) return 0;
    const uint16_t answer = o->breakAnswers.front();
    o->breakAnswers.pop_front();
    return answer;
}
void So9(const void* value, uintptr_t u1, uintptr_t u2) {
    ScriptedOutput* o = Out(u1);
    // The routine is not told which column it gets, so cells are counted: the first is the size,
    // the second the stamp, later ones the reference. Null cells count too, which keeps the
    // following ones in their column.
    const int cell = o->cellInRow++;
    std::string text = "null";
    if (value != nullptr && cell < 2) {
        uint32_t v;
        std::memcpy(&v, value, 4);
        text = (cell == 0 ? "size=" : "stamp=") + std::to_string(v);
        // A null value never gets here, so the row's field keeps its initial state and a missing
        // size can be told from 0.
        if (!o->rows.empty()) (cell == 0 ? o->rows.back().size : o->rows.back().stamp) = v;
    } else if (value != nullptr) {
        EntryRef ref;
        std::memcpy(&ref, value, sizeof ref);
        text = "ref=" + std::to_string(ref.length) + "," + std::to_string(ref.zero1) + "," +
               std::to_string(ref.number) + "," + std::to_string(ref.zero2);
        if (!o->rows.empty()) o->rows.back().ref = ref;
    }
    o->Record(9, {}, text, u1, u2);
}
void NoArg(int id, uintptr_t u1, uintptr_t u2) { Out(u1)->Record(id, {}, "", u1, u2); }
void So13(uintptr_t u1, uintptr_t u2) { NoArg(13, u1, u2); }
void So17(uintptr_t u1, uintptr_t u2) { NoArg(17, u1, u2); }
// Starts a row and the cell count over, so it has to come before the path units and cells of that
// row.
void So103(uintptr_t u1, uintptr_t u2) {
    Out(u1)->rows.emplace_back();
    Out(u1)->cellInRow = 0;
    NoArg(103, u1, u2);
}
// The id is a template argument because a plain function pointer has nowhere to carry it; each id
// gets a function of its own.
template <int Id>
void Three(uint64_t a, uint64_t b, uint64_t c, uintptr_t u1, uintptr_t u2) {
    Out(u1)->Record(Id, {a, b, c}, "", u1, u2);
}
template <int Id>
void One(uint64_t a, uintptr_t u1, uintptr_t u2) {
    Out(u1)->Record(Id, {a}, "", u1, u2);
}
void So19(const char* name, uintptr_t u1, uintptr_t u2) { Out(u1)->Record(19, {}, name, u1, u2); }
void So99(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uintptr_t u1, uintptr_t u2) {
    Out(u1)->Record(99, {a, b, c, d}, "", u1, u2);
}

}  // namespace

void ScriptedOutput::Install(FilterProc* proc) {
    // The cast to void* drops the signature, so the compiler cannot check that a routine fits its
    // id; the parameters have to match what the filter passes.
    auto set = [proc](int id, auto fn) { VwSetSoRtn(static_cast<int16_t>(id), reinterpret_cast<void*>(fn), proc); };
    set(1, &So1);
    set(2, &So2);
    set(5, &So5);
    set(9, &So9);
    set(13, &So13);
    set(17, &So17);
    set(18, &Three<18>);
    set(19, &So19);
    set(20, &One<20>);
    set(90, &One<90>);
    set(99, &So99);
    set(100, &Three<100>);
    set(101, &Three<101>);
    set(103, &So103);
    set(105, &Three<105>);
    // The filter keeps this address, so the object must not move or go away while `proc` still
    // makes calls.
    VwSetUser(reinterpret_cast<uintptr_t>(this), user2, proc);
}

void ScriptedOutput::Record(int id, std::vector<uint64_t> args, std::string text, uintptr_t u1, uintptr_t u2) {
    // A wrong user value is counted, not asserted, and the call is recorded all the same, so the
    // test decides when to check.
    if (u1 != reinterpret_cast<uintptr_t>(this) || u2 != user2) ++userMismatches;
    calls.push_back({id, std::move(args), std::move(text)});
}

// Arguments come first, then the text: a call to 18 with 1, 2 and 3 reads "18(1,2,3)", one to 9
// with a null cell "9(null)", and one to 13 just "13".
std::string ToString(const SoCall& call) {
    std::string s = std::to_string(call.id);
    if (!call.args.empty() || !call.text.empty()) {
        s += "(";
        for (size_t i = 0; i < call.args.size(); ++i) s += (i ? "," : "") + std::to_string(call.args[i]);
        if (!call.text.empty()) s += (call.args.empty() ? "" : ",") + call.text;
        s += ")";
    }
    return s;
}

std::vector<std::string> ScriptedOutput::Ids() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(ToString(c));
    return out;
}

}  // namespace th
