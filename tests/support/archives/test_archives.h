// The real archives the reliability suites run over, made at test time by
// 7zz and gcab from a small tree: a solid and a non-solid 7z, a Cabinet,
// a self-extracting program (a PE image with the solid 7z appended); and
// two cabinets that take the Cabinet decoder's other paths: one (gcab)
// with an entry larger than its ring, which goes through the decoder
// thread, and a set of three members (the Cabinet tests' writer) with
// files that span them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools.h"

namespace rel {

namespace fs = std::filesystem;

struct TestArchive {
    std::string name;
    fs::path file;
    uint16_t fileId = 0;
    // Every file entry's bytes by its path, '/' between folders; folders
    // carry no bytes and are not in the map.
    std::map<std::string, std::string> files;
    // The other files it needs beside it: a set's later members.
    std::vector<fs::path> companions;
};

// Whether the archivers these archives need are installed.
bool HaveArchivers();

// Makes the archives in `dir`; `variant` changes every file's bytes,
// so archives of different variants share no content.
std::vector<TestArchive> MakeTestArchives(const fs::path& dir, uint32_t variant);

// A PE image to put before a payload: built by MinGW when it is installed,
// else headers only. Its last section ends where the image ends.
std::string PeImage(const fs::path& dir);

// Path of a row as a '/'-separated key of TestArchive::files.
std::string RowKey(const std::u16string& path);

}  // namespace rel
