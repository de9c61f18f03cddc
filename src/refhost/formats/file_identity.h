// Which of the filter's file IDs a file is, from its own first bytes, as
// a host identifies a format before it picks a filter, and from a search
// for a Cabinet inside it where its first bytes do not say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "arcfilter/host_io.h"

namespace refhost {

struct FileIdentity {
    uint16_t fileId = 0;      // 0 when the file is none of the three
    std::string description;  // what was found, for a message
};

// A PE program without a 7z payload is searched for a Cabinet (appended,
// a resource, anywhere in it); no other file is searched.
FileIdentity IdentifyFile(HostIO* stream);

// Whether bytes that begin with `head` can be a file IdentifyFile finds an
// archive in: a format's signature, or a program's, which may carry one
// after its image.
bool MayBeArchive(const uint8_t* head, size_t size);

// IdentifyFile for a file the user names: one in which it finds no format
// is searched for a Cabinet before it is given up.
FileIdentity IdentifyNamedFile(HostIO* stream);

}  // namespace refhost
