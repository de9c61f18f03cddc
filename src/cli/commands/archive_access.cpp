#include "cli/commands/archive_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <numeric>
#include <string_view>

#include "platform/file_system.h"
#include "refhost/formats/file_identity.h"
#include "refhost/stream/parent_io.h"
#include "refhost/text/printable.h"

namespace cli {

namespace {

// A volume of a split set is named NAME.NNN: the number in three digits or
// more, from 001; past 999 the number takes as many digits as it needs.
struct VolumeName {
    std::string stem;  // NAME, with the path's folder
    size_t width = 0;  // digits of the first volume's number
    uint64_t number = 0;
};

std::optional<VolumeName> ParseVolumeName(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot == 0 || path[dot - 1] == '/') return std::nullopt;
    const std::string_view digits = std::string_view(path).substr(dot + 1);
    if (digits.size() < 3 || digits.size() > 9) return std::nullopt;
    VolumeName name;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), name.number);
    if (error != std::errc() || end != digits.data() + digits.size() || name.number == 0) return std::nullopt;
    name.stem = path.substr(0, dot);
    name.width = digits.front() == '0' ? digits.size() : 3;
    return name;
}

std::string VolumePath(const VolumeName& name, uint64_t number) {
    return fmt::format("{}.{:0{}}", name.stem, number, name.width);
}

// The volume of a set that 7zz cannot have written so: as it splits an
// archive, every volume but the last has the same size, so a volume
// smaller than another, when the volumes hold less than the archive, was
// cut short. Its index in `sizes`, or none when each is whole (a volume
// after them is missing).
std::optional<size_t> ShortVolume(const std::vector<uint64_t>& sizes) {
    if (sizes.size() < 2) return std::nullopt;
    const uint64_t full = *std::max_element(sizes.begin(), sizes.end());
    const auto shorter = std::find_if(sizes.begin(), sizes.end(), [full](uint64_t size) { return size < full; });
    if (shorter == sizes.end()) return std::nullopt;
    return static_cast<size_t>(shorter - sizes.begin());
}

// A failure when `volumes`, the volumes found of a set, hold fewer bytes
// than the start header of the 7z archive they begin says it has: the
// volume cut short, or else the first volume missing.
Failure CheckSetIsWhole(HostIO* stream, const std::vector<std::string>& volumes) {
    const std::optional<VolumeName> name = ParseVolumeName(volumes.front());
    refhost::ParentIO io(stream);
    const std::optional<uint64_t> needed = refhost::DeclaredArchiveSize(io, 0);
    uint64_t found = 0;
    const int32_t status = io.Size(&found);
    stream->IOSeek64(stream, HOSTIO_SEEK_SET, 0);
    if (!name || !needed || status != refhost::kOk || found >= *needed) return {};
    const std::string held = volumes.size() == 1 ? fmt::format("{} holds", volumes.front())
                                                 : fmt::format("{} to {} hold", volumes.front(), volumes.back());
    std::vector<uint64_t> sizes;
    if (refhost::VolumeSizes(stream, &sizes) && sizes.size() == volumes.size()) {
        if (const std::optional<size_t> cut = ShortVolume(sizes)) {
            // What the archive needs of it: a whole volume, or the rest of
            // the archive when that is less.
            const uint64_t start =
                std::accumulate(sizes.begin(), sizes.begin() + static_cast<ptrdiff_t>(*cut), uint64_t{0});
            const uint64_t full = *std::max_element(sizes.begin(), sizes.end());
            const uint64_t need = std::min(full, *needed - std::min(start, *needed));
            return {kExitDamaged,
                    fmt::format("{}: cannot open: volume {} is cut short: it holds {} bytes where the archive needs "
                                "{} ({} {} of the {} bytes its start header gives)",
                                volumes.front(), volumes[*cut], sizes[*cut], need, held, found, *needed)};
        }
    }
    return {kExitNotFound,
            fmt::format("{}: cannot open: volume {} is missing ({} {} of the archive's {} bytes)", volumes.front(),
                        VolumePath(*name, name->number + volumes.size()), held, found, *needed)};
}

// What the filter reads, as the format table names the files of each file
// ID, in the order of the IDs: "Microsoft Cabinet, 7z and self-extracting
// 7z files".
std::string FilesRead() {
    std::vector<uint16_t> ids;
    for (const refhost::ArchiveFormat& format : refhost::ArchiveFormats()) {
        ids.push_back(format.fileId);
        if (format.appendedFileId != 0) ids.push_back(format.appendedFileId);
    }
    std::sort(ids.begin(), ids.end());
    std::string list;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) list += i + 1 == ids.size() ? " and " : ", ";
        list += refhost::FileIdName(ids[i]);
    }
    return list + " files";
}

// Whether `fileId` is a format's file ID for its archive appended to a program.
bool IsAppendedFileId(uint16_t fileId) {
    const refhost::ArchiveFormat* format = refhost::FormatForFileId(fileId);
    return format != nullptr && format->appendedFileId == fileId;
}

}  // namespace

Failure OpenFile(const std::string& path, OpenArchive* archive) {
    archive->path = path;
    archive->volumes.clear();
    const std::optional<VolumeName> name = ParseVolumeName(path);
    if (name && name->number == 1) {
        // The set runs to the first number missing; a volume that is there
        // but cannot be taken (a link, a folder) fails the open below.
        archive->volumes.push_back(path);
        platform::FileInfo info;
        for (uint64_t number = 2;; ++number) {
            std::string next = VolumePath(*name, number);
            if (!platform::InfoAt(platform::kCurrentFolder, next.c_str(), false, &info)) break;
            archive->volumes.push_back(std::move(next));
        }
    }
    std::string error;
    errno = 0;
    archive->file = archive->volumes.size() > 1 ? refhost::OpenVolumeStream(archive->volumes, &error)
                                                : refhost::OpenFileStream(path, &error);
    if (!archive->file) {
        const int code = errno == ENOENT || errno == ENOTDIR ? kExitNotFound : kExitFailure;
        return {code, fmt::format("{}: cannot open: {}", path, error)};
    }
    return {};
}

std::optional<std::string> FirstVolumeOf(const std::string& path) {
    const std::optional<VolumeName> name = ParseVolumeName(path);
    if (!name || name->number == 1) return std::nullopt;
    std::string first = VolumePath(*name, 1);
    platform::FileInfo info;
    if (!platform::InfoAt(platform::kCurrentFolder, first.c_str(), true, &info) || info.kind != platform::Kind::kFile)
        return std::nullopt;
    return first;
}

Failure CheckLoneFirstVolume(const OpenArchive& archive) {
    const std::optional<VolumeName> name = ParseVolumeName(archive.path);
    if (!name || name->number != 1) return {};
    refhost::ParentIO io(archive.file.get());
    const std::optional<uint64_t> needed = refhost::DeclaredArchiveSize(io, 0);
    uint64_t held = 0;
    const int32_t status = io.Size(&held);
    archive.file->IOSeek64(archive.file.get(), HOSTIO_SEEK_SET, 0);
    if (!needed || status != refhost::kOk || held >= *needed) return {};
    return {kExitNotFound,
            fmt::format("{}: cannot open: the first volume of a split set ({} of the set's {} bytes), whose other "
                        "volumes are not read from inside an archive: extract the volumes and open the first",
                        refhost::Printable(archive.path), held, *needed)};
}

Failure HostFailure(const OpenArchive& archive, const refhost::Diagnostic& failure, const std::string& what,
                    int fallbackCode, const std::string& fallback) {
    if (failure.kind == refhost::ErrorKind::kNone)
        return {fallbackCode, fmt::format("{}: {}: {}", archive.path, what, fallback)};
    return {ExitCodeFor(failure.kind),
            fmt::format("{}: {}: {} ({})", archive.path, what, failure.message, refhost::ErrorKindName(failure.kind))};
}

Failure Open(const refhost::FilterLibrary& library, const std::string& path, std::optional<uint16_t> fileId,
             OpenArchive* archive) {
    if (const Failure failure = OpenFile(path, archive)) return failure;
    const refhost::FileIdentity identity = refhost::IdentifyNamedFile(archive->file.get());
    if (identity.fileId == 0) {
        // A later volume alone is no archive: the set is read from its first.
        if (const std::optional<std::string> first = FirstVolumeOf(path)) {
            return {kExitNotArchive,
                    fmt::format("{}: a later volume of a split set: open its first volume, {}", path, *first)};
        }
    }
    return OpenIdentified(library, fileId, identity, archive);
}

Failure OpenIdentified(const refhost::FilterLibrary& library, std::optional<uint16_t> fileId,
                       const refhost::FileIdentity& identity, OpenArchive* archive) {
    const std::string& path = archive->path;
    archive->context = refhost::ContextOf(archive->file.get());
    archive->fileId = fileId.value_or(identity.fileId);
    archive->format = refhost::FormatForFileId(archive->fileId);
    if (archive->fileId == 0) {
        return {kExitNotArchive, fmt::format("{}: not an archive the filter reads (found {}; it reads {})", path,
                                             identity.description, FilesRead())};
    }

    if (!archive->volumes.empty()) {
        if (const Failure failure = CheckSetIsWhole(archive->file.get(), archive->volumes)) return failure;
    }

    archive->session = std::make_unique<refhost::FilterSession>(library);
    if (!archive->session->valid())
        return {kExitFailure, fmt::format("{}: the filter has no memory for an instance", path)};
    HostIO* const given = archive->filterView != nullptr ? archive->filterView : archive->file.get();
    const refhost::OpenResult opened = archive->session->Open(given, archive->fileId, archive->context);
    const uint16_t code = opened.code;
    if (code == 0) {
        archive->entries = refhost::EntryFactsLookup(*archive->context);
        // An open can succeed with part of the archive, a Cabinet set with a
        // member missing: the host's word on it is a warning.
        const refhost::Diagnostic& note = opened.failure;
        if (note.kind != refhost::ErrorKind::kNone) Warn(fmt::format("{}: {}", path, note.message));
        return {};
    }
    if (opened.failure.kind == refhost::ErrorKind::kNone && IsAppendedFileId(archive->fileId)) {
        // The payload locator found no PE image to walk.
        return {kExitNotArchive, fmt::format("{}: not a {} archive (found {})", path,
                                             refhost::FileIdName(archive->fileId), identity.description)};
    }
    return HostFailure(*archive, opened.failure, "cannot open the archive", kExitFailure,
                       fmt::format("the filter answered {} ({})", code, refhost::FilterResultName(code)));
}

Failure ListRows(OpenArchive& archive, const refhost::OutputSink::RowHandler& handler) {
    uint64_t rows = 0;
    const auto counted = [&](const refhost::Row& row) {
        ++rows;
        return handler(row);
    };
    for (;;) {
        const refhost::ListResult listed = archive.session->List(counted);
        switch (listed.end) {
            case refhost::ListEnd::kComplete:
                // The filter's 16-bit entry index reaches 65,536 entries;
                // the host's catalogue may hold more.
                if (archive.entries.EntryCount() > rows) {
                    Warn(fmt::format("{}: the archive has {} entries; the filter lists only the first {}", archive.path,
                                     archive.entries.EntryCount(), rows));
                }
                return {};
            case refhost::ListEnd::kStopped: continue;
            case refhost::ListEnd::kEntryFailed:
                return HostFailure(archive, listed.failure, "listing stopped early", kExitDamaged,
                                   "an entry could not be opened");
            case refhost::ListEnd::kProtocolFault:
                return {kExitFilter, fmt::format("{}: the filter broke the output protocol: {}", archive.path,
                                                 archive.session->sink().fault())};
        }
    }
}

Failure CollectRows(OpenArchive& archive, std::vector<refhost::Row>* rows) {
    return ListRows(archive, [rows](const refhost::Row& row) {
        rows->push_back(row);
        return true;
    });
}

}  // namespace cli
