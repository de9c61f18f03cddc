/*
 * Receives the filter's SO callbacks, checks them against a fixed section declaration and then
 * assembles rows that go one at a time to a handler. Install puts the sink's address in the
 * instance, and each static routine finds its way back through Self. ExpectDeclaration has to come
 * before each declaration, because row calls are refused until all nineteen declaration calls have
 * matched in order. A row then passes from path to cells to awaiting its break, and OnBreak
 * delivers it. Departures are recorded through Fault, and once one is recorded no further row
 * reaches the handler.
 */
#include "refhost/driver/output_sink.h"

#include <fmt/format.h>

#include <cstring>

#include "refhost/driver/filter_library.h"

namespace refhost {

namespace {

constexpr SoUser kCheck = 0x52454653u;  // travels as user2 and comes back unchanged

// Only the first argc arguments are compared, so the zeros that pad a shorter row are not
// requirements.
struct DeclCall {
    int id;
    uint32_t args[4];
    int argc;
};

// A placeholder that Declaration replaces with sectionAttr_, so no table row can use this value as
// a literal argument.
constexpr uint32_t kAttrFromInstance = 0xFFFFFFFFu;  // SO 90 carries the instance's attribute

// The declaration as the filter's section layout fixes it, call by call.
constexpr DeclCall kDeclaration[OutputSink::kDeclarationCalls] = {
    {SO_SECTION_BEGIN, {5, 0, 0, 0}, 3},
    {SO_SECTION_KIND, {0x14E40100u, 0, 0, 0}, 3},
    {SO_SECTION_NAME, {0, 0, 0, 0}, 0},
    {SO_SECTION_ATTR, {kAttrFromInstance, 0, 0, 0}, 1},
    {SO_ATTRIBUTES, {84, 0x254BD0u, 0, 0}, 4},
    {SO_SECTION_BODY, {0, 0, 0, 0}, 0},
    {SO_COLUMN, {40, 0x10113u, 5, 0}, 3},
    {SO_COLUMN_FORMAT, {0, 0x04000000u, 0x0001000Cu, 0}, 3},
    {SO_ATTRIBUTES, {79, 2, 0, 0}, 4},
    {SO_COLUMN, {10, 0x10114u, 5, 0}, 3},
    {SO_COLUMN_FORMAT, {0, 0x10000008u, 0x00020001u, 0}, 3},
    {SO_ATTRIBUTES, {79, 2, 0, 0}, 4},
    {SO_COLUMN, {20, 0x10115u, 5, 0}, 3},
    {SO_COLUMN_FORMAT, {0x00094688u, 0x142B4100u, 0x00010001u, 0}, 3},
    {SO_ATTRIBUTES, {79, 2, 0, 0}, 4},
    {SO_COLUMN, {0, 0x13u, 5, 0}, 3},
    {SO_COLUMN_FORMAT, {0, 0, 0x00010013u, 0}, 3},
    {SO_ATTRIBUTES, {79, 2, 0, 0}, 4},
    {SO_SECTION_END, {0, 0, 0, 0}, 0},
};

constexpr char kSectionName[] = "Archive Section";

// Routines of different signatures go through one untyped pointer here, so the compiler cannot
// notice an SO number paired with the wrong routine.
template <typename Fn>
void* Routine(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

}  // namespace

void OutputSink::Install(const FilterLibrary& library, FilterProc* proc) {
    library.SetSoRtn(SO_CHAR, Routine(&OnChar), proc);
    library.SetSoRtn(SO_CHAR_END, Routine(&OnCharEnd), proc);
    library.SetSoRtn(SO_BREAK, Routine(&OnBreak), proc);
    library.SetSoRtn(SO_CELL, Routine(&OnCell), proc);
    library.SetSoRtn(SO_SECTION_BODY, Routine(&OnSectionBody), proc);
    library.SetSoRtn(SO_SECTION_END, Routine(&OnSectionEnd), proc);
    library.SetSoRtn(SO_SECTION_BEGIN, Routine(&OnSectionBegin), proc);
    library.SetSoRtn(SO_SECTION_NAME, Routine(&OnSectionName), proc);
    library.SetSoRtn(SO_REQUEST_MISSING, Routine(&OnRequestMissing), proc);
    library.SetSoRtn(SO_SECTION_ATTR, Routine(&OnSectionAttr), proc);
    library.SetSoRtn(SO_ATTRIBUTES, Routine(&OnAttributes), proc);
    library.SetSoRtn(SO_COLUMN, Routine(&OnColumn), proc);
    library.SetSoRtn(SO_COLUMN_FORMAT, Routine(&OnColumnFormat), proc);
    library.SetSoRtn(SO_ROW_BEGIN, Routine(&OnRowBegin), proc);
    library.SetSoRtn(SO_SECTION_KIND, Routine(&OnSectionKind), proc);
    // The instance gets this sink's raw address, so the sink must stay alive and in place for as
    // long as the filter may call.
    library.SetUser(reinterpret_cast<SoUser>(this), kCheck, proc);
}

// Rewinds the checker to the first table row, which makes declared() false again. The fault, the
// row count and the handler carry over from the previous section.
void OutputSink::ExpectDeclaration(uint32_t sectionAttr) {
    sectionAttr_ = sectionAttr;
    declStep_ = 0;
    state_ = RowState::kIdle;
    ended_ = false;
}

// Later faults are often consequences of the first one, so they must not overwrite it.
void OutputSink::Fault(std::string message) {
    if (fault_.empty()) fault_ = std::move(message);
}

// Compares one call with the table row at declStep_ and advances only on a match: SO_SECTION_BEGIN
// with 5, 0, 0 at step 0 leads to step 1, and the nineteenth match makes declared() true. After a
// mismatch the same row is still awaited.
void OutputSink::Declaration(int id, uint32_t a, uint32_t b, uint32_t c, uint32_t d, const char* name) {
    // The step is -1 before ExpectDeclaration and 19 after the last call, and both would index
    // outside the table.
    if (declStep_ < 0 || declStep_ >= kDeclarationCalls) {
        Fault(fmt::format("SO {} outside the section declaration", id));
        return;
    }
    const DeclCall& want = kDeclaration[declStep_];
    const uint32_t got[4] = {a, b, c, d};
    bool match = want.id == id;
    for (int i = 0; match && i < want.argc; ++i) {
        const uint32_t expected = want.args[i] == kAttrFromInstance ? sectionAttr_ : want.args[i];
        match = got[i] == expected;
    }
    // The name is not among the four numbers, so it is checked apart; the null test must come
    // before strcmp.
    if (match && id == SO_SECTION_NAME) match = name != nullptr && std::strcmp(name, kSectionName) == 0;
    if (!match) {
        Fault(fmt::format("declaration call {}: expected SO {}, got SO {} ({:#x}, {:#x}, {:#x}, {:#x})", declStep_ + 1,
                          want.id, id, a, b, c, d));
        return;
    }
    ++declStep_;
}

// Gate for the row routines: a false answer means the fault is already recorded and the caller
// must leave the row state alone.
bool OutputSink::InRows(int id) {
    if (!declared()) {
        Fault(fmt::format("SO {} before the section was declared", id));
        return false;
    }
    return true;
}

OutputSink* OutputSink::Self(SoUser u1, SoUser u2) {
    // A call whose user values did not come back as installed cannot be
    // attributed to any sink; it is dropped.
    if (u2 != kCheck || u1 == 0) return nullptr;
    return reinterpret_cast<OutputSink*>(u1);
}

// The declaration routines fill arguments their call does not have with zeros; argc in the table
// keeps that padding out of the comparison where it matters.
void OutputSink::OnSectionBegin(uint32_t a, uint32_t b, uint32_t c, SoUser u1, SoUser u2) {
    if (auto* s = Self(u1, u2)) s->Declaration(SO_SECTION_BEGIN, a, b, c, 0, nullptr);
}
void OutputSink::OnSectionKind(uint32_t a, uint32_t b, uint32_t c, SoUser u1, SoUser u2) {
    if (auto* s = Self(u1, u2)) s->Declaration(SO_SECTION_KIND, a, b, c, 0, nullptr);
}
void OutputSink::OnSectionName(const char* name, SoUser u1, SoUser u2) {
    if (auto* s = Self(u1, u2)) s->Declaration(SO_SECTION_NAME, 0, 0, 0, 0, name);
}
void OutputSink::OnSectionAttr(uint32_t value, SoUser u1, SoUser u2) {
    if (auto* s = Self(u1, u2)) s->Declaration(SO_SECTION_ATTR, value, 0, 0, 0, nullptr);
}
void OutputSink::OnAttributes(uint32_t a, uint32_t b, uint32_t c, uint32_t d, SoUser u1, SoUser u2) {
    if (auto* s = Self(u1, u2)) s->Declaration(SO_ATTRIBUTES, a, b, c, d, nullptr);
}
void OutputSink::OnSectionBody(SoUser u1, SoUser u2) {
    if (auto* s = Self(u1, u2)) s->Declaration(SO_SECTION_BODY, 0, 0, 0, 0, nullptr);
}
void OutputSink::OnColumn(uint32_t a, uint32_t b, uint32_t c, SoUser u1, SoUser u2) {
    if (auto* s = Self(u1, u2)) s->Declaration(SO_COLUMN, a, b, c, 0, nullptr);
}
void OutputSink::OnColumnFormat(uint32_t a, uint32_t b, uint32_t c, SoUser u1, SoUser u2) {
    if (auto* s = Self(u1, u2)) s->Declaration(SO_COLUMN_FORMAT, a, b, c, 0, nullptr);
}
void OutputSink::OnSectionEnd(SoUser u1, SoUser u2) {
    if (auto* s = Self(u1, u2)) s->Declaration(SO_SECTION_END, 0, 0, 0, 0, nullptr);
}

void OutputSink::OnRowBegin(SoUser u1, SoUser u2) {
    auto* s = Self(u1, u2);
    if (s == nullptr || !s->InRows(SO_ROW_BEGIN)) return;
    // Only the fault is recorded here; the unfinished row is dropped and a new one starts.
    if (s->state_ != RowState::kIdle) s->Fault("SO 103 inside a row");
    // The path keeps its capacity from row to row.
    std::u16string path = std::move(s->row_.path);
    path.clear();
    // A fresh Row empties size and stamp, so a null cell cannot show the previous row's value.
    s->row_ = Row{};
    s->row_.path = std::move(path);
    s->cell_ = 0;
    s->state_ = RowState::kPath;
}

void OutputSink::OnChar(uint16_t unit, SoUser u1, SoUser u2) {
    auto* s = Self(u1, u2);
    if (s == nullptr || !s->InRows(SO_CHAR)) return;
    if (s->state_ != RowState::kPath) {
        s->Fault("SO 1 outside a row's path");
        return;
    }
    // push_back can throw, and an exception must not unwind through the filter that made this
    // call.
    try {
        s->row_.path.push_back(static_cast<char16_t>(unit));
    } catch (...) {
        s->Fault("out of memory for a path");
    }
}

void OutputSink::OnCharEnd(uint16_t value, SoUser u1, SoUser u2) {
    auto* s = Self(u1, u2);
    if (s == nullptr || !s->InRows(SO_CHAR_END)) return;
    if (s->state_ != RowState::kPath || value != 13) {
        s->Fault(fmt::format("SO 2 ({}) out of place", value));
        return;
    }
    s->state_ = RowState::kCells;
}

// The cell's meaning comes from its position alone: 0 is the size, 1 the stamp, 2 the entry
// reference. A null size or stamp leaves that field unset, while the reference is required.
void OutputSink::OnCell(const void* value, SoUser u1, SoUser u2) {
    auto* s = Self(u1, u2);
    if (s == nullptr || !s->InRows(SO_CELL)) return;
    if (s->state_ != RowState::kCells) {
        s->Fault("SO 9 outside a row's cells");
        return;
    }
    uint32_t word = 0;
    switch (s->cell_) {
        case 0:
        case 1:
            if (value != nullptr) {
                // Copied bytewise because the untyped pointer promises no alignment.
                std::memcpy(&word, value, sizeof word);
                (s->cell_ == 0 ? s->row_.size : s->row_.stamp) = word;
            }
            break;
        case 2: {
            EntryRef ref{};
            if (value == nullptr) {
                // The state stays at kCells, so the break that follows is refused and the row is
                // not counted.
                s->Fault("row without an entry reference");
                break;
            }
            std::memcpy(&ref, value, sizeof ref);
            // A bad reference still moves the row on to its break, where the recorded fault keeps
            // it from the handler.
            if (ref.length != sizeof(EntryRef) || ref.zero1 != 0 || ref.zero2 != 0 || ref.number == 0) {
                s->Fault(fmt::format("malformed entry reference ({}, {}, {}, {})", ref.length, ref.zero1, ref.number,
                                     ref.zero2));
            }
            s->row_.number = ref.number;
            s->state_ = RowState::kAwaitBreak;
            break;
        }
        default: break;
    }
    ++s->cell_;
}

// Answers 0 to go on and 1 for a refused break, a recorded fault, a failed handler or a handler
// that wants no more rows.
uint16_t OutputSink::OnBreak(uint16_t kind, uint32_t zero, SoUser u1, SoUser u2) {
    auto* s = Self(u1, u2);
    if (s == nullptr) return 1;
    if (!s->InRows(SO_BREAK)) return 1;
    if (zero != 0) s->Fault("SO 5 with a nonzero second argument");
    if (kind == SO_BREAK_END_OF_ENTRIES) {
        if (s->state_ != RowState::kIdle) s->Fault("end of entries inside a row");
        s->ended_ = true;
        return 0;
    }
    if (kind != SO_BREAK_ROW || s->state_ != RowState::kAwaitBreak) {
        s->Fault(fmt::format("SO 5 ({}) out of place", kind));
        return 1;
    }
    s->state_ = RowState::kIdle;
    // Counted before the fault check, so rows() includes well-placed rows that the handler never
    // got.
    ++s->rows_;
    if (!s->fault_.empty()) return 1;
    bool more = true;
    if (s->handler_) {
        try {
            more = s->handler_(s->row_);
        } catch (...) {
            s->Fault("the row handler failed");
            return 1;
        }
    }
    // Faults also answer 1; this flag lets the caller tell a wanted stop from a failure.
    if (!more) s->stopped_ = true;
    return more ? 0 : 1;
}

// Accepted at any time, even before the declaration, and counted whether or not the value is the
// expected 461.
void OutputSink::OnRequestMissing(uint32_t value, SoUser u1, SoUser u2) {
    auto* s = Self(u1, u2);
    if (s == nullptr) return;
    ++s->missingRequest_;
    if (value != 461) s->Fault(fmt::format("SO 20 with {}", value));
}

}  // namespace refhost
