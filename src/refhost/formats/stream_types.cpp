#include "refhost/cabinet/cabinet_backend.h"
#include "refhost/sevenzip/sevenzip_backend.h"
#include "refhost/stream/stream_registry.h"

namespace refhost {

const StreamRegistry& HostStreamTypes() {
    static const StreamRegistry registry = [] {
        StreamRegistry table;
        RegisterRangeStream(table);
        RegisterSevenZipStreams(table);
        RegisterCabinetStreams(table);
        return table;
    }();
    return registry;
}

}  // namespace refhost
