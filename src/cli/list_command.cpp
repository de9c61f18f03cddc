// arcfilter list: the rows of each archive as a table, JSON lines or CSV.
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/archive_access.h"
#include "cli/commands.h"
#include "refhost/driver/dos_stamp.h"
#include "refhost/text/printable.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

// A field with a comma, quote or line break is wrapped in quotes and its inner quotes are doubled:
// a"b becomes "a""b". Other text passes unchanged.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Standard output gathered into blocks: a listing prints one short line per
// entry, and a write per block costs far less than a formatted print per line.
class BlockOutput {
public:
    std::string& text() { return text_; }
    bool failed() const { return error_ != 0; }

    // Writes what is gathered once it fills a block, or with `all`, all of
    // it. After a failed write, later text is dropped.
    void Flush(bool all) {
        if (!all && text_.size() < kBlock) return;
        // The first error is kept and blocks later writes; EIO stands in when errno is 0, so
        // failed() still turns true.
        if (!failed() && !text_.empty() && std::fwrite(text_.data(), 1, text_.size(), stdout) != text_.size())
            error_ = errno != 0 ? errno : EIO;
        // Cleared after a failure too, so dropped rows don't pile up in memory.
        text_.clear();
        // fwrite may only have filled stdio's buffer, so a full disk can first show in fflush.
        if (all && !failed() && std::fflush(stdout) != 0) error_ = errno != 0 ? errno : EIO;
    }

    Failure failure() const {
        return {error_ == ENOSPC ? kExitDiskFull : kExitWriteFailed,
                fmt::format("cannot write to standard output: {}", std::strerror(error_))};
    }

private:
    static constexpr size_t kBlock = 64 * 1024;
    std::string text_;
    int error_ = 0;
};

// `value` right-aligned in `width` columns.
void AppendRight(std::string& out, std::string_view value, size_t width) {
    // A value wider than the column is kept whole and pushes the rest of the row right; 42 in
    // width 6 gets four spaces.
    if (value.size() < width) out.append(width - value.size(), ' ');
    out.append(value);
}

void AppendRight(std::string& out, uint64_t value, size_t width) {
    // The largest uint64_t, 18446744073709551615, has 20 digits, so the result always fits;
    // to_chars writes no terminator, hence the length taken from `end`.
    char digits[20];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    AppendRight(out, std::string_view(digits, static_cast<size_t>(end - digits)), width);
}

// Formats rows into the shared BlockOutput, which must outlive it. Begin has to come before an
// archive's rows, because Print takes the archive name for JSON and CSV from what Begin stored.
class RowPrinter {
public:
    RowPrinter(ListFormat format, bool manyFiles, BlockOutput& output)
        : format_(format), manyFiles_(manyFiles), output_(output) {}

    void Begin(const std::string& archive) {
        archive_ = archive;
        auto out = std::back_inserter(output_.text());
        switch (format_) {
            case ListFormat::kTable:
                // The blank line separates archives, so the first one begun gets none.
                if (manyFiles_) fmt::format_to(out, "{}{}:\n", files_++ > 0 ? "\n" : "", Printable(archive));
                fmt::format_to(out, "{:>6}  {:<19}  {:>12}  {}\n", "Number", "Modified", "Size", "Path");
                break;
            case ListFormat::kCsv:
                // Counted per archive begun, so the CSV header comes once, before the first
                // archive that opens.
                if (files_++ == 0) fmt::format_to(out, "archive,number,path,size,modified\n");
                break;
            case ListFormat::kJson: break;
        }
    }

    void Print(const refhost::Row& row) {
        if (output_.failed()) return;
        path_.clear();
        refhost::AppendUtf16AsUtf8(row.path, &path_);
        std::string& text = output_.text();
        switch (format_) {
            case ListFormat::kTable:
                // The header's "{:>6}  {:<19}  {:>12}  {}", field by field.
                AppendRight(text, row.number, 6);
                text.append(2, ' ');
                // Without a stamp, a dash and 18 spaces fill the 19 columns.
                if (row.stamp)
                    text.append(refhost::FormatDosStamp(*row.stamp, ' '));
                else
                    text.append("-").append(18, ' ');
                text.append(2, ' ');
                if (row.size)
                    AppendRight(text, *row.size, 12);
                else
                    AppendRight(text, "-", 12);
                text.append(2, ' ');
                refhost::AppendPrintable(text, path_);
                text.push_back('\n');
                break;
            case ListFormat::kJson: {
                nlohmann::ordered_json line;
                line["archive"] = archive_;
                line["number"] = row.number;
                line["path"] = path_;
                // An unknown size is null, distinct from 0; both arms are made JSON values because
                // the conditional needs one type.
                line["size"] = row.size ? nlohmann::ordered_json(*row.size) : nlohmann::ordered_json(nullptr);
                line["modified"] = row.stamp ? nlohmann::ordered_json(refhost::FormatDosStamp(*row.stamp))
                                             : nlohmann::ordered_json(nullptr);
                // Indent -1 keeps the object on one line, and `replace` swaps invalid UTF-8 for
                // U+FFFD where dump would otherwise throw.
                text.append(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
                text.push_back('\n');
                break;
            }
            case ListFormat::kCsv:
                // A missing size or stamp leaves an empty field, so each record keeps its five
                // fields.
                fmt::format_to(std::back_inserter(text), "{},{},{},{},{}\n", CsvField(archive_), row.number,
                               CsvField(path_), row.size ? fmt::format("{}", *row.size) : "",
                               row.stamp ? refhost::FormatDosStamp(*row.stamp) : "");
                break;
        }
        output_.Flush(false);
    }

private:
    ListFormat format_;
    bool manyFiles_;
    BlockOutput& output_;
    int files_ = 0;
    std::string archive_;
    std::string path_;
};

}  // namespace

// Archives are handled in turn, and one that fails to open or breaks off partway doesn't stop
// those after it; only a failed write to standard output ends the loop early. `outcome` gathers
// the failures into the exit code.
int RunList(const refhost::FilterLibrary& library, const ListOptions& options) {
    Outcome outcome;
    BlockOutput output;
    RowPrinter printer(options.format, options.files.size() > 1, output);
    for (const std::string& file : options.files) {
        OpenArchive archive;
        Failure failure = Open(library, file, options.fileId, &archive);
        if (!failure) {
            printer.Begin(file);
            failure = ListRows(archive, [&printer](const refhost::Row& row) {
                printer.Print(row);
                return true;
            });
        }
        // A file's rows go out before its failure is reported.
        output.Flush(true);
        if (output.failed()) {
            // Nothing more can be shown, so the run ends here.
            Report(output.failure());
            outcome.Add(output.failure());
            break;
        }
        Report(failure);
        outcome.Add(failure);
    }
    return outcome.code();
}

}  // namespace cli
