// arcfilter list: the rows of each archive as a table, JSON lines or CSV.
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/archive_access.h"
#include "cli/commands.h"
#include "refhost/utf.h"

namespace cli {

namespace {

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

class RowPrinter {
public:
    RowPrinter(ListFormat format, bool manyFiles) : format_(format), manyFiles_(manyFiles) {}

    void Begin(const std::string& archive) {
        archive_ = archive;
        switch (format_) {
            case ListFormat::kTable:
                if (manyFiles_) fmt::print("{}{}:\n", files_++ > 0 ? "\n" : "", Printable(archive));
                fmt::print("{:>6}  {:<19}  {:>12}  {}\n", "Number", "Modified", "Size", "Path");
                break;
            case ListFormat::kCsv:
                if (files_++ == 0) fmt::print("archive,number,path,size,modified\n");
                break;
            case ListFormat::kJson: break;
        }
    }

    void Print(const refhost::Row& row) {
        const std::string path = refhost::Utf16ToUtf8(row.path);
        switch (format_) {
            case ListFormat::kTable:
                fmt::print("{:>6}  {:<19}  {:>12}  {}\n", row.number,
                           row.stamp ? refhost::FormatDosStamp(*row.stamp, ' ') : "-",
                           row.size ? fmt::format("{}", *row.size) : "-", Printable(path));
                break;
            case ListFormat::kJson: {
                nlohmann::ordered_json line;
                line["archive"] = archive_;
                line["number"] = row.number;
                line["path"] = path;
                line["size"] = row.size ? nlohmann::ordered_json(*row.size) : nlohmann::ordered_json(nullptr);
                line["modified"] = row.stamp ? nlohmann::ordered_json(refhost::FormatDosStamp(*row.stamp))
                                             : nlohmann::ordered_json(nullptr);
                fmt::print("{}\n", line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
                break;
            }
            case ListFormat::kCsv:
                fmt::print("{},{},{},{},{}\n", CsvField(archive_), row.number, CsvField(path),
                           row.size ? fmt::format("{}", *row.size) : "",
                           row.stamp ? refhost::FormatDosStamp(*row.stamp) : "");
                break;
        }
    }

private:
    ListFormat format_;
    bool manyFiles_;
    int files_ = 0;
    std::string archive_;
};

}  // namespace

int RunList(const refhost::FilterLibrary& library, const ListOptions& options) {
    Outcome outcome;
    RowPrinter printer(options.format, options.files.size() > 1);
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
        std::fflush(stdout);
        Report(failure);
        outcome.Add(failure);
    }
    return outcome.code();
}

std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

}  // namespace cli
