/*
 * Collects listing text in memory, writes it to standard output in blocks, and builds the JSON
 * lines of a listing. Callers append to the buffer of a BlockOutput and call Flush, which waits
 * for a full block unless told to write everything. The first write error is kept, and text
 * flushed after it is discarded, so callers can check for failure when it suits them. A reader
 * that has closed the pipe is handled apart, by ending through the signal for it.
 */
#include "cli/commands/listing_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/files/signal_cleanup.h"
#include "platform/file_system.h"
#include "platform/termination.h"
#include "refhost/driver/dos_stamp.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

std::string Base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        // Bytes past the end count as zero. The cast matters where char is signed: a byte of 0x80
        // or more would otherwise be sign-extended over the bytes before it.
        for (size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
        // n bytes give n + 1 digits, and '=' fills the rest: "M" (0x4D) makes the group 0x4D0000,
        // whose first digits are 19 and 16, so "TQ==".
        for (size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
    return out;
}

// A file's name, and its bytes too when the name is not UTF-8: JSON
// strings hold only Unicode, and two such names would read the same.
void PutFileName(nlohmann::ordered_json& line, const std::string& key, const std::string& name) {
    line[key] = name;
    if (!refhost::IsValidUtf8(name)) line[key + "_bytes"] = Base64(name);
}

void AppendJsonLine(std::string& out, const nlohmann::ordered_json& line) {
    // Names that are not valid UTF-8 get U+FFFD rather than ending the run.
    out.append(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    out.push_back('\n');
}

}  // namespace

// Temporary names of files being committed meanwhile go first.
void EndForClosedPipe() { files::DieOfSignal(platform::kClosedPipe); }

void BlockOutput::Failed(int error) {
    if (platform::ReaderWentAway(error)) EndForClosedPipe();
    // An error of 0 is stored as EIO, so a failure that left errno unset is still recorded as one.
    error_ = error != 0 ? error : EIO;
}

void BlockOutput::Flush(bool all) {
    if (!all && text_.size() < kBlock) return;
    if (!failed() && !text_.empty()) {
        // Cleared so that Failed cannot take a value left by an earlier call for the cause of this
        // one.
        errno = 0;
        if (std::fwrite(text_.data(), 1, text_.size(), stdout) != text_.size()) Failed(errno);
    }
    // Emptied after a failure too, so the buffer does not keep growing.
    text_.clear();
    // fwrite may leave bytes in the buffer of stdio, so an error such as a full disk may show only
    // at fflush.
    if (all && !failed()) {
        errno = 0;
        if (std::fflush(stdout) != 0) Failed(errno);
    }
}

Failure BlockOutput::failure() const {
    return {error_ == ENOSPC ? kExitDiskFull : kExitWriteFailed,
            fmt::format("cannot write to standard output: {}", platform::ErrorText(error_))};
}

// Keys come out in the order they are set here. An unknown size or time is written as null, while
// the container and file keys are left out when their pointers are null.
void AppendJsonRow(std::string& out, const std::string& archive, const refhost::Row& row, const std::string& path,
                   const std::string* file, const std::vector<std::string>* container) {
    nlohmann::ordered_json line;
    PutFileName(line, "archive", archive);
    line["number"] = row.number;
    line["path"] = path;
    line["size"] = row.size ? nlohmann::ordered_json(*row.size) : nlohmann::ordered_json(nullptr);
    line["modified"] =
        row.stamp ? nlohmann::ordered_json(refhost::FormatDosStamp(*row.stamp)) : nlohmann::ordered_json(nullptr);
    if (container != nullptr) {
        line["container"] = *container;
        line["depth"] = container->size();
    }
    if (file != nullptr) PutFileName(line, "file", *file);
    AppendJsonLine(out, line);
}

void AppendJsonFailure(std::string& out, const std::string& file, const Failure& failure,
                       const std::vector<std::string>* container) {
    nlohmann::ordered_json line;
    PutFileName(line, "file", file);
    line["error"] = failure.message;
    line["exit"] = failure.code;
    if (container != nullptr) {
        line["container"] = *container;
        line["depth"] = container->size();
    }
    AppendJsonLine(out, line);
}

}  // namespace cli
