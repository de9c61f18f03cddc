// A host for protocol tests: HostIO streams whose every operation is logged
// and whose answers are scripted call by call, and output routines that log
// each call with its arguments and user values.
//
// Streams behave like memory files by default (read, seek and tell over
// `data`; writes append to `written`); an archive stream serves the entries
// of its catalogue. A test queues answers to override the next calls.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "arcfilter/filter.h"

namespace th {

struct ScriptedEntry {
    std::u16string path;
    std::optional<uint32_t> size;  // nullopt: info 11 fails
    std::optional<uint32_t> time;  // nullopt: info 13 fails
    std::vector<uint8_t> data;
    bool pathFails = false;  // IOFillDPathNameW fails for it
};

// The answer to one scripted read: the status, and the count reported
// (bytes are copied from the stream's data, never more than asked).
struct ReadAnswer {
    int32_t status = 0;
    std::optional<uint32_t> count;  // default: what the data holds
    uint32_t overrun = 0;           // bytes written past the count asked (a hostile host)
};

struct WriteAnswer {
    int32_t status = 0;
    std::optional<uint32_t> count;  // default: all asked
    bool store = true;              // whether the reported bytes are kept
};

enum class SlotOutcome {
    NewStream,  // store a new stream (the default on success)
    Untouched,  // leave the slot as it was
    Null,       // store null
    Custom      // store `custom`
};

struct OpenAnswer {
    int32_t status = 0;
    uint16_t setFlags = 0;  // ORed into the record's flags field
    SlotOutcome slot = SlotOutcome::NewStream;
    HostIO* custom = nullptr;
};

class ScriptedHost;

// What IOOpen answers when called through a stream that opens nothing.
inline constexpr int32_t kOpenThroughWrongStream = -1000;

struct Stream : HostIO {
    ScriptedHost* host = nullptr;
    std::string name;
    int serial = 0;

    std::vector<uint8_t> data;
    uint64_t position = 0;
    std::vector<uint8_t> written;
    int32_t info24 = 0;

    // Archive streams: the catalogue that entry opens serve.
    std::vector<ScriptedEntry>* catalogue = nullptr;
    // Entry streams: the entry they serve.
    const ScriptedEntry* entry = nullptr;
    std::u16string pathUnits;

    std::deque<ReadAnswer> reads;
    std::deque<WriteAnswer> writes;
    std::deque<int32_t> seeks;
    std::deque<int32_t> tells;
    std::deque<OpenAnswer> opens;
    std::deque<int32_t> infos;  // status override for the next IOGetInfo (any id)
    std::optional<uint32_t> tell32Value;

    int closes = 0;
};

class ScriptedHost {
public:
    ScriptedHost();
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    // A stream whose reads and seeks run over `data`.
    Stream* NewStream(const std::string& name, std::vector<uint8_t> data = {});
    // The stream the host passes to VwStreamOpen; its archive opens serve `entries`.
    Stream* NewFile(const std::string& name, std::vector<uint8_t> data = {});

    std::vector<ScriptedEntry> entries;

    // Every call, rendered as text, in order; records copied at call time.
    std::vector<std::string> log;
    std::vector<std::vector<uint8_t>> records;  // parallel to log; empty where none
    void ClearLog() {
        log.clear();
        records.clear();
    }
    // The calls of the log that start with `prefix`.
    std::vector<std::string> Calls(const std::string& prefix) const;

    // Streams opened by IOOpen, in order, and whether each was closed once.
    std::vector<Stream*> opened;
    int OpenStreams() const;  // opened and not yet closed
    bool AnyClosedTwice() const;
    Stream* Find(const std::string& name) const;

    // Fault injection: the call numbered `failCall` (counting every operation
    // but IOClose from 0) fails with `failStatus`; an open also sets
    // `failFlags` in its record and leaves the slot as it was.
    long failCall = -1;
    int32_t failStatus = -1;
    uint16_t failFlags = 0;
    long calls = 0;
    std::string failedCall;  // the log line of the call that failed
    bool InjectNow(const std::string& line) {
        if (calls++ != failCall) return false;
        failedCall = line;
        return true;
    }

    // Names a new stream of the given type: range, archive, entry<index>.
    int32_t Open(Stream* through, HostIO** slot, uint32_t type, void* params, uint32_t mode);

private:
    std::vector<std::unique_ptr<Stream>> streams_;
    int nextSerial_ = 0;
    friend struct StreamOps;
};

std::string Name(const HostIO* stream);

// ----- output routines -----------------------------------------------------

struct SoCall {
    int id;
    std::vector<uint64_t> args;  // numbers as the routine received them, full register width
    std::string text;            // SO 19: the name; SO 9: the value as "size=N", "stamp=N", "ref=..." or "null"
    bool operator==(const SoCall&) const = default;
};
std::string ToString(const SoCall& call);
inline void PrintTo(const SoCall& call, std::ostream* os) { *os << ToString(call); }

struct Row {
    std::u16string path;
    std::optional<uint32_t> size;
    std::optional<uint32_t> stamp;
    EntryRef ref{};
};

class ScriptedOutput {
public:
    // Installs every routine the filter calls (after VwLocalUp) and the user values.
    void Install(FilterProc* proc);

    std::vector<SoCall> calls;
    std::vector<Row> rows;
    int endReports = 0;
    int userMismatches = 0;               // calls whose user values were not the installed pair
    std::deque<uint16_t> breakAnswers;    // answers to SO 5 kind 5; then 0
    std::optional<size_t> stopAfterRows;  // answer nonzero once this many rows exist

    uintptr_t user2 = 0x5EC0DD0000000002u;

    void Clear() {
        calls.clear();
        rows.clear();
        endReports = 0;
    }
    std::vector<std::string> Ids() const;  // calls as "id" or "id(args)" strings

    // Internal: the routines' shared entry.
    void Record(int id, std::vector<uint64_t> args, std::string text, uintptr_t u1, uintptr_t u2);
    int cellInRow = 0;
};

}  // namespace th
