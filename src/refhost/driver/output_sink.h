// The host's output routines: they turn the filter's SO calls into one
// section and its rows, checking that the declaration comes exactly as
// the filter's section layout says and that each row is well formed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "arcfilter/filter.h"

namespace refhost {

class FilterLibrary;

struct Row {
    std::u16string path;  // as the filter sent it, every separator '\'
    std::optional<uint32_t> size;
    std::optional<uint32_t> stamp;  // DOS date-time stamp
    uint32_t number = 0;            // entry number, index + 1
};

class OutputSink {
public:
    // Gets each complete row; answering false stops the listing after it.
    using RowHandler = std::function<bool(const Row&)>;

    OutputSink() = default;
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // Installs the routines and the user values in an instance.
    void Install(const FilterLibrary& library, FilterProc* proc);
    void SetRowHandler(RowHandler handler) { handler_ = std::move(handler); }

    // Starts checking a new declaration (before VwStreamSection).
    void ExpectDeclaration(uint32_t sectionAttr);
    bool declared() const { return declStep_ == kDeclarationCalls; }
    bool ended() const { return ended_; }
    bool stoppedByHandler() const { return stopped_; }
    uint64_t rows() const { return rows_; }
    uint32_t missingRequestCalls() const { return missingRequest_; }
    // The first departure from the protocol, empty while there is none.
    const std::string& fault() const { return fault_; }

    void BeginRead() { stopped_ = false; }

    static constexpr int kDeclarationCalls = 19;

private:
    enum class RowState { kIdle, kPath, kCells, kAwaitBreak };

    void Fault(std::string message);
    void Declaration(int id, uint32_t a, uint32_t b, uint32_t c, uint32_t d, const char* name);
    bool InRows(int id);

    // The SO routines; user1 is the sink, user2 a check value.
    static void OnChar(uint16_t unit, SoUser u1, SoUser u2);
    static void OnCharEnd(uint16_t value, SoUser u1, SoUser u2);
    static uint16_t OnBreak(uint16_t kind, uint32_t zero, SoUser u1, SoUser u2);
    static void OnCell(const void* value, SoUser u1, SoUser u2);
    static void OnSectionBody(SoUser u1, SoUser u2);
    static void OnSectionEnd(SoUser u1, SoUser u2);
    static void OnRowBegin(SoUser u1, SoUser u2);
    static void OnSectionBegin(uint32_t a, uint32_t b, uint32_t c, SoUser u1, SoUser u2);
    static void OnSectionKind(uint32_t a, uint32_t b, uint32_t c, SoUser u1, SoUser u2);
    static void OnColumn(uint32_t a, uint32_t b, uint32_t c, SoUser u1, SoUser u2);
    static void OnColumnFormat(uint32_t a, uint32_t b, uint32_t c, SoUser u1, SoUser u2);
    static void OnSectionName(const char* name, SoUser u1, SoUser u2);
    static void OnRequestMissing(uint32_t value, SoUser u1, SoUser u2);
    static void OnSectionAttr(uint32_t value, SoUser u1, SoUser u2);
    static void OnAttributes(uint32_t a, uint32_t b, uint32_t c, uint32_t d, SoUser u1, SoUser u2);
    static OutputSink* Self(SoUser u1, SoUser u2);

    RowHandler handler_;
    uint32_t sectionAttr_ = 0;
    int declStep_ = -1;  // -1: no declaration expected yet
    RowState state_ = RowState::kIdle;
    Row row_;
    int cell_ = 0;
    uint64_t rows_ = 0;
    bool ended_ = false;
    bool stopped_ = false;
    uint32_t missingRequest_ = 0;
    std::string fault_;
};

}  // namespace refhost
