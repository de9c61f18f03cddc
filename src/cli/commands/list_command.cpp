// arcfilter list: the rows of each archive as a table, JSON lines or CSV.
#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <string_view>

#include "cli/commands/archive_access.h"
#include "cli/commands/commands.h"
#include "cli/commands/listing_output.h"
#include "cli/nesting/nested_listing.h"
#include "refhost/driver/dos_stamp.h"
#include "refhost/text/printable.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

// Quotes a field only when it holds a comma, a double quote, CR or LF, and doubles each quote
// inside it: a"b goes out as "a""b". Other text, the empty string included, is returned as it is.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// `value` right-aligned in `width` columns.
void AppendRight(std::string& out, std::string_view value, size_t width) {
    // A value as wide as the column or wider gets no padding and is not cut, so it pushes the rest
    // of its line to the right. The test also keeps the unsigned subtraction from wrapping.
    if (value.size() < width) out.append(width - value.size(), ' ');
    out.append(value);
}

void AppendRight(std::string& out, uint64_t value, size_t width) {
    // Twenty digits hold the largest uint64_t, 18446744073709551615, so std::to_chars cannot run
    // out of room and its error code needs no check.
    char digits[20];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    AppendRight(out, std::string_view(digits, static_cast<size_t>(end - digits)), width);
}

// Formats rows into the text of the BlockOutput it is given. Begin has to run before the rows of
// each archive, because JSON and CSV rows carry the name it stores, and because it writes the
// headings.
class RowPrinter {
public:
    RowPrinter(ListFormat format, bool manyFiles, bool nested, BlockOutput& output)
        : format_(format), manyFiles_(manyFiles), nested_(nested), output_(output) {}

    void Begin(const std::string& archive) {
        archive_ = archive;
        auto out = std::back_inserter(output_.text());
        switch (format_) {
            case ListFormat::kTable:
                // files_ counts the archives begun so far, so a blank line goes before each
                // archive's heading but the first.
                if (manyFiles_) fmt::format_to(out, "{}{}:\n", files_++ > 0 ? "\n" : "", Printable(archive));
                fmt::format_to(out, "{:>6}  {:<19}  {:>12}  {}\n", "Number", "Modified", "Size", "Path");
                break;
            case ListFormat::kCsv:
                // One CSV header serves the whole run. RunList calls Begin only for an archive
                // that opened, so the header comes with the first of those, not necessarily with
                // the first file named.
                if (files_++ == 0)
                    fmt::format_to(out, "archive,number,path,size,modified{}\n", nested_ ? ",container,depth" : "");
                break;
            case ListFormat::kJson: break;
        }
    }

    // `container` is null for a listing that does not look inside entries.
    void Print(const refhost::Row& row, const std::vector<std::string>* container = nullptr) {
        // Once a write has failed, rows are dropped before any formatting; RunList looks at the
        // failure when the listing returns.
        if (output_.failed()) return;
        std::string& text = output_.text();
        if (format_ != ListFormat::kTable) {
            // The conversion appends, so the last row's path has to go first. As a member, the
            // string can reuse its storage from row to row. The table does without it and converts
            // straight into the output.
            path_.clear();
            refhost::AppendUtf16AsUtf8(row.path, &path_);
        }
        switch (format_) {
            case ListFormat::kTable:
                // The header's "{:>6}  {:<19}  {:>12}  {}", field by field.
                AppendRight(text, row.number, 6);
                text.append(2, ' ');
                // Without a stamp, a dash and 18 spaces fill the 19 columns of "Modified".
                if (row.stamp)
                    refhost::AppendDosStamp(text, *row.stamp, ' ');
                else
                    text.append("-").append(18, ' ');
                text.append(2, ' ');
                if (row.size)
                    AppendRight(text, *row.size, 12);
                else
                    AppendRight(text, "-", 12);
                text.append(2, ' ');
                if (container != nullptr) refhost::AppendPrintable(text, ContainerPrefix(*container));
                {
                    // Straight into the output, made printable there.
                    const size_t start = text.size();
                    refhost::AppendUtf16AsUtf8(row.path, &text);
                    // Starting at `start` limits the change to the path just appended; the buffer
                    // may still hold earlier rows and their line ends.
                    refhost::MakePrintable(text, start);
                }
                text.push_back('\n');
                break;
            case ListFormat::kJson: AppendJsonRow(text, archive_, row, path_, nullptr, container); break;
            case ListFormat::kCsv:
                // An unknown size or time leaves its field empty, which keeps a size of 0 distinct
                // from one that is not known.
                fmt::format_to(std::back_inserter(text), "{},{},{},{},{}", CsvField(archive_), row.number,
                               CsvField(path_), row.size ? fmt::format("{}", *row.size) : "",
                               row.stamp ? refhost::FormatDosStamp(*row.stamp) : "");
                // The chain as the table shows it, without the last " > ".
                if (container != nullptr) {
                    const std::string chain = ContainerPrefix(*container);
                    // With entries a and b around the row, the prefix "a > b > " has 8 characters,
                    // and the first 5, "a > b", are kept. A prefix shorter than 3 characters gives
                    // an empty field, where the bare subtraction would wrap.
                    fmt::format_to(std::back_inserter(text), ",{},{}",
                                   CsvField(chain.substr(0, chain.size() >= 3 ? chain.size() - 3 : 0)),
                                   container->size());
                }
                text.push_back('\n');
                break;
        }
        // Writes only when the buffer has reached its block size; RunList sends out the remainder
        // after each file.
        output_.Flush(false);
    }

private:
    ListFormat format_;
    bool manyFiles_;
    bool nested_;
    BlockOutput& output_;
    int files_ = 0;
    std::string archive_;
    std::string path_;
};

}  // namespace

// Handles the files one after another: open, list, flush, report. A file that fails does not keep
// the next ones from being listed, but a failed output ends the loop.
int RunList(const refhost::FilterLibrary& library, const ListOptions& options) {
    Outcome outcome;
    BlockOutput output;
    RowPrinter printer(options.format, options.files.size() > 1, options.recursive, output);
    for (const std::string& file : options.files) {
        OpenArchive archive;
        Failure failure = Open(library, file, options.fileId, &archive);
        if (!failure) {
            printer.Begin(file);
            if (options.recursive) {
                NestedTotals totals;
                // Two results come back: the returned failure is reported below like that of a
                // plain listing, while the exit code in `totals` is added to the outcome with an
                // empty message.
                failure = ListNested(
                    library, archive, options.limits,
                    [&printer](const refhost::Row& row, const std::vector<std::string>& container) {
                        printer.Print(row, &container);
                    },
                    &totals);
                // Inner failures were reported as they came.
                outcome.Add({totals.exitCode, ""});
            } else {
                failure = ListRows(archive, [&printer](const refhost::Row& row) {
                    printer.Print(row);
                    return true;
                });
            }
        }
        // A file's rows go out before its failure is reported.
        output.Flush(true);
        // A failed output takes precedence over this file's own failure, which is then neither
        // printed nor added.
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
