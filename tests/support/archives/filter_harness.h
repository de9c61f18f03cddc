// The filter loaded as the command loads it, and the calls a test makes
// through it: list a file, extract an entry into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "refhost/backend/entry_facts_lookup.h"
#include "refhost/driver/filter_session.h"
#include "refhost/stream/streams.h"
#include "tools.h"

namespace rt {

// The library, loaded once for the test program.
const refhost::FilterLibrary& Filter();

// One archive file open through the filter.
class OpenedFile {
public:
    // Opens `file` with the file ID from its signature, or `fileId`.
    explicit OpenedFile(const fs::path& file, uint16_t fileId = 0);

    uint16_t openCode() const { return openCode_; }
    uint16_t fileId() const { return fileId_; }
    // What the host's streams reported during the last call made through
    // this object (the open, a listing, an extraction); kind kNone when
    // they reported nothing.
    const refhost::Diagnostic& failure() const { return failure_; }
    // The facts of the entries, once the archive is open.
    const refhost::EntryFactsLookup& entries() const { return entries_; }
    refhost::FilterSession& session() { return *session_; }

    // Every row; `end` says how the listing ended.
    std::vector<refhost::Row> List(refhost::ListEnd* end);
    // VwDoSpecial of entry `number` into memory; the filter's result code.
    uint16_t Extract(uint32_t number, std::string* bytes);

private:
    refhost::StreamPtr file_;
    std::unique_ptr<refhost::FilterSession> session_;
    refhost::Diagnostic failure_;
    refhost::EntryFactsLookup entries_;
    uint16_t fileId_ = 0;
    uint16_t openCode_ = 0xFFFF;
};

std::string RowPath(const refhost::Row& row);         // UTF-8, as sent
std::string ToolPathAsSent(const std::string& path);  // '/' made '\'
std::optional<std::string> RowStamp(const refhost::Row& row);

// Listing through the filter equals the tool's: order, paths, sizes, times.
void ExpectSameListing(const std::vector<refhost::Row>& rows, const std::vector<ToolEntry>& expected);

// Every file the tool extracted below `toolTree` comes out of the filter
// with the same bytes; folders give no bytes.
void ExpectSameBytes(OpenedFile& opened, const std::vector<refhost::Row>& rows, const std::vector<ToolEntry>& listing,
                     const fs::path& toolTree);

// The file opened without a note and lists whole, as the tool listed it,
// each file with the bytes the tool extracted below `toolTree`.
void ExpectReadsAsTheTool(OpenedFile& opened, const std::vector<ToolEntry>& listing, const fs::path& toolTree);

}  // namespace rt
