// Listings on standard output, shared by list and scan: text gathered into
// blocks, a reader that went away ending the run quietly, and the JSON line
// of one row.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/commands/exit_codes.h"
#include "refhost/driver/output_sink.h"

namespace cli {

// Standard output gathered into blocks: a listing prints one short line per
// entry, and a write per block costs far less than a formatted print per line.
class BlockOutput {
public:
    std::string& text() { return text_; }
    bool failed() const { return error_ != 0; }

    // Writes what is gathered once it fills a block, or with `all`, all of
    // it. After a failed write, later text is dropped. A closed pipe (the
    // reader, `head` say, has what it wanted) ends the process at once, as
    // SIGPIPE would: no message, killed by that signal.
    void Flush(bool all);

    // The failed write as a failure: a full disk, or another write error.
    Failure failure() const;

private:
    static constexpr size_t kBlock = 64 * 1024;
    void Failed(int error);
    std::string text_;
    int error_ = 0;
};

// Ends the process as the default action of SIGPIPE does, which the command
// otherwise ignores so that a closed pipe shows as a failed write.
[[noreturn]] void EndForClosedPipe();

// One `--json` line (newline included) for `row` of `archive`, whose path
// is `path` in UTF-8: the keys archive, number, path, size, modified; then
// container (the entry paths from the top archive down to the one holding
// the row) and depth when `container` is given; then file when `file` is.
// A file name (archive, file) that is not UTF-8 is followed by the same
// key with "_bytes": its bytes in base64, as the name itself cannot be.
void AppendJsonRow(std::string& out, const std::string& archive, const refhost::Row& row, const std::string& path,
                   const std::string* file, const std::vector<std::string>* container = nullptr);

// One `--json` line for a file that failed: the keys file, error, exit;
// for an archive inside it, then container (the entry paths from the file
// down to that archive) and depth.
void AppendJsonFailure(std::string& out, const std::string& file, const Failure& failure,
                       const std::vector<std::string>* container = nullptr);

}  // namespace cli
