/*
 * Drives one archive through the filter and holds the results against what a reference tool
 * reported and extracted. Opening a file identifies it, starts a session on the shared library and
 * keeps the result code; listing and extraction then run through that session. Each of these calls
 * replaces the stored failure, so a test must look at it before making the next one. The
 * comparison functions pair rows with the tool's entries by position, so both must be in the same
 * order.
 */
#include "filter_harness.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "refhost/driver/dos_stamp.h"
#include "refhost/driver/output_sink.h"
#include "refhost/formats/file_identity.h"
#include "refhost/text/utf.h"

namespace rt {

// The library loads on the first call; if loading throws, the static stays uninitialised and the
// next call tries again.
const refhost::FilterLibrary& Filter() {
    static const std::unique_ptr<refhost::FilterLibrary> library = [] {
        std::string error;
        auto loaded = refhost::FilterLibrary::Load((BinDir() / refhost::FilterLibraryFileName()).string(), &error);
        if (!loaded) throw std::runtime_error("cannot load the filter: " + error);
        return loaded;
    }();
    return *library;
}

// A file that cannot be opened throws, but a refusal by the filter only leaves a nonzero
// `openCode_` and `entries_` as default-constructed.
OpenedFile::OpenedFile(const fs::path& file, uint16_t fileId) {
    std::string error;
    file_ = refhost::OpenFileStream(file.string(), &error);
    if (!file_) throw std::runtime_error(file.string() + ": " + error);
    fileId_ = fileId != 0 ? fileId : refhost::IdentifyFile(file_.get()).fileId;
    session_ = std::make_unique<refhost::FilterSession>(Filter());
    refhost::OpenResult opened = session_->Open(file_.get(), fileId_);
    openCode_ = opened.code;
    failure_ = std::move(opened.failure);
    if (openCode_ == 0) entries_ = refhost::EntryFactsLookup(*refhost::ContextOf(file_.get()));
}

std::vector<refhost::Row> OpenedFile::List(refhost::ListEnd* end) {
    std::vector<refhost::Row> rows;
    refhost::ListResult listed = session_->List([&rows](const refhost::Row& row) {
        rows.push_back(row);
        return true;
    });
    *end = listed.end;
    failure_ = std::move(listed.failure);
    return rows;
}

uint16_t OpenedFile::Extract(uint32_t number, std::string* bytes) {
    const int fd = ::memfd_create("entry", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create");
    uint16_t code = 0;
    {
        // The inner scope destroys the stream before the size is taken, while the descriptor stays
        // in use until the close below.
        refhost::StreamPtr dest = refhost::OpenWriteStream(fd, false);
        refhost::ExtractResult extracted = session_->Extract(number, dest.get());
        code = extracted.code;
        failure_ = std::move(extracted.failure);
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    bytes->assign(static_cast<size_t>(size), '\0');
    // `pread` takes its own offset, so the seek to the end does not matter here; a short read
    // throws.
    if (size > 0 && ::pread(fd, bytes->data(), bytes->size(), 0) != size) throw std::runtime_error("pread");
    ::close(fd);
    return code;
}

std::string RowPath(const refhost::Row& row) { return refhost::Utf16ToUtf8(row.path); }

std::string ToolPathAsSent(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

std::optional<std::string> RowStamp(const refhost::Row& row) {
    if (!row.stamp) return std::nullopt;
    return refhost::FormatDosStamp(*row.stamp);
}

void ExpectSameListing(const std::vector<refhost::Row>& rows, const std::vector<ToolEntry>& expected) {
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i + 1) + " " + expected[i].path);
        EXPECT_EQ(rows[i].number, i + 1);
        EXPECT_EQ(RowPath(rows[i]), ToolPathAsSent(expected[i].path));
        // Fatal, because the next line dereferences the size.
        ASSERT_TRUE(rows[i].size.has_value());
        EXPECT_EQ(*rows[i].size, expected[i].size);
        EXPECT_EQ(RowStamp(rows[i]), ExpectedStamp(expected[i].modified));
    }
}

void ExpectSameBytes(OpenedFile& opened, const std::vector<refhost::Row>& rows, const std::vector<ToolEntry>& listing,
                     const fs::path& toolTree) {
    const std::map<std::string, std::string> tree = TreeFiles(toolTree);
    // Checked again because a fatal assertion in `ExpectSameListing` returns from that function
    // alone, and the loop indexes both vectors.
    ASSERT_EQ(rows.size(), listing.size());
    size_t compared = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(rows[i].number) + " " + listing[i].path);
        std::string bytes;
        EXPECT_EQ(opened.Extract(rows[i].number, &bytes), 0);
        if (listing[i].folder) {
            EXPECT_TRUE(bytes.empty());
            continue;
        }
        // The tool's path is the key, since the row's path has backslashes.
        const auto it = tree.find(listing[i].path);
        ASSERT_NE(it, tree.end()) << "the tool extracted no such file";
        // Comparing inside `EXPECT_TRUE` keeps whole file contents out of the failure message.
        EXPECT_TRUE(bytes == it->second) << "bytes differ: " << bytes.size() << " vs " << it->second.size();
        ++compared;
    }
    // Catches files absent from the listing: with three files in the tree and two compared, 2 != 3
    // fails.
    EXPECT_EQ(compared, tree.size()) << "some files of the tool's extraction were never compared";
}

void ExpectReadsAsTheTool(OpenedFile& opened, const std::vector<ToolEntry>& listing, const fs::path& toolTree) {
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    EXPECT_EQ(opened.failure().kind, refhost::ErrorKind::kNone) << opened.failure().message;
    refhost::ListEnd end{};
    const std::vector<refhost::Row> rows = opened.List(&end);
    EXPECT_EQ(end, refhost::ListEnd::kComplete);
    ExpectSameListing(rows, listing);
    ExpectSameBytes(opened, rows, listing, toolTree);
}

}  // namespace rt
