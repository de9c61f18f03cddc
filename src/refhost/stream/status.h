// What the reference host's streams answer. Every stream operation but
// IOClose returns one of these statuses. -5 and -9 are the two the filter
// relies on; the others are this host's own and tell the command why
// something failed.
//
// Flags a failing open sets in the low byte of its record's flags field:
//   archive open (41, 43): kFlagNotArchive when the data is not an archive of
//     the type asked for; kFlagBadArchive when it is one but its catalogue
//     cannot be read (damaged, encrypted, unsupported).
//   entry open (42, 44): none; the status and the stream context say why.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "arcfilter/host_io.h"

namespace refhost {

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kErrGeneric = -1;  // operation not offered by this stream
inline constexpr int32_t kErrIo = -2;       // the parent or the file failed
inline constexpr int32_t kErrNoEntry = HOSTIO_NO_ENTRY;
inline constexpr int32_t kEndOfData = HOSTIO_END_OF_DATA;
inline constexpr int32_t kErrDamaged = -20;
inline constexpr int32_t kErrEncrypted = -21;
inline constexpr int32_t kErrUnsupported = -22;  // compression method or feature the decoder lacks
inline constexpr int32_t kErrNotArchive = -23;
inline constexpr int32_t kErrDiskFull = -24;
inline constexpr int32_t kErrNoMemory = -25;
inline constexpr int32_t kErrStale = -26;       // entry stream superseded by a later extraction open
inline constexpr int32_t kErrBadRequest = -27;  // bad parameter record, mode or seek

inline constexpr uint8_t kFlagBadArchive = HOSTIO_FLAG_01;
inline constexpr uint8_t kFlagNotArchive = HOSTIO_FLAG_08;

// Why the last failure happened, for a person and for the caller to act on.
enum class ErrorKind {
    kNone,
    kIo,
    kNotArchive,
    kDamaged,
    kEncrypted,
    kUnsupported,
    kDiskFull,
    kNoMemory,
    kOther,
};

struct Diagnostic {
    ErrorKind kind = ErrorKind::kNone;
    std::string message;
};

// Each kind of failure once: the status a stream answers with it and its
// name in messages.
struct ErrorClass {
    ErrorKind kind;
    int32_t status;
    const char* name;
};

inline constexpr ErrorClass kErrorClasses[] = {
    {ErrorKind::kNone, kOk, "no error"},
    {ErrorKind::kIo, kErrIo, "read error"},
    {ErrorKind::kNotArchive, kErrNotArchive, "not an archive"},
    {ErrorKind::kDamaged, kErrDamaged, "damaged archive"},
    {ErrorKind::kEncrypted, kErrEncrypted, "encrypted"},
    {ErrorKind::kUnsupported, kErrUnsupported, "unsupported method"},
    {ErrorKind::kDiskFull, kErrDiskFull, "disk full"},
    {ErrorKind::kNoMemory, kErrNoMemory, "out of memory"},
    {ErrorKind::kOther, kErrGeneric, "error"},
};

// The row of `kind`; kOther's for a value outside the enumeration.
constexpr const ErrorClass& ClassOf(ErrorKind kind) {
    for (const ErrorClass& row : kErrorClasses) {
        if (row.kind == kind) return row;
    }
    return kErrorClasses[std::size(kErrorClasses) - 1];
}

// The row whose status is `status`; kOther's for any status not in the table.
constexpr const ErrorClass& ClassOfStatus(int32_t status) {
    for (const ErrorClass& row : kErrorClasses) {
        if (row.status == status) return row;
    }
    return ClassOf(ErrorKind::kOther);
}

constexpr int32_t StatusFor(ErrorKind kind) { return ClassOf(kind).status; }
constexpr ErrorKind KindFor(int32_t status) { return ClassOfStatus(status).kind; }
constexpr const char* ErrorKindName(ErrorKind kind) { return ClassOf(kind).name; }

}  // namespace refhost
