// The volume stream: the files of a split set read as one. A set may have
// more volumes than a process may hold open files, so only a few are open
// at a time; a volume closed since is opened again by the same rules and
// must still be the same file, at the size it had when the set was opened.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "refhost/stream/positioned_stream.h"
#include "refhost/stream/streams.h"

namespace refhost {

namespace {

// Volumes kept open at once; reads mostly go forwards through the set, with
// a few seeks to its start and its end.
constexpr size_t kOpenAtOnce = 8;

struct Volume {
    std::string path;  // as given, for messages
    std::string name;  // what opens it: the path for the first, a name in its folder for the others
    bool first = false;
    uint64_t start = 0;  // offset of its first byte in the set
    uint64_t size = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int fd = -1;
    uint64_t lastUse = 0;
};

class VolumeStream final : public PositionedStream {
public:
    // `setPath` names the whole set: the first volume's path without its number.
    explicit VolumeStream(std::string setPath)
        : PositionedStream(std::make_shared<StreamContext>(std::move(setPath))) {}
    ~VolumeStream() override {
        const int saved = errno;
        for (Volume& volume : volumes_) {
            if (volume.fd >= 0) platform::Close(volume.fd);
        }
        if (folderFd_ >= 0) platform::Close(folderFd_);
        errno = saved;
    }
    VolumeStream(const VolumeStream&) = delete;
    VolumeStream& operator=(const VolumeStream&) = delete;

    // Takes the next volume of the set; false with `error` set when it
    // cannot be taken.
    bool Add(const std::string& path, std::string* error) {
        Volume volume;
        volume.path = path;
        volume.first = volumes_.empty();
        const std::string folder = platform::FolderOfPath(path);
        if (volume.first) {
            volume.name = path;
            // Later volumes are looked for in this folder, whatever becomes
            // of its path while the set is read.
            folderFd_ = platform::OpenFolderToLookIn(platform::kCurrentFolder, folder.empty() ? "." : folder.c_str());
            if (folderFd_ < 0) return Refuse(path, "its folder: " + platform::ErrorText(errno), error);
            folder_ = folder;
        } else {
            if (folder != folder_) return Refuse(path, "is not in the first volume's folder", error);
            volume.name = platform::NameInPath(path);
        }
        platform::FileInfo info;
        std::string why;
        volume.fd = OpenVolume(volume, &info, &why);
        if (volume.fd < 0) return Refuse(path, why, error);
        volume.device = info.device;
        volume.inode = info.identity;
        volume.size = info.size;
        volume.start = total_;
        if (volume.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - total_) {
            platform::Close(volume.fd);
            return Refuse(path, "the set would be larger than a stream can address", error);
        }
        total_ += volume.size;
        volume.lastUse = ++clock_;
        volumes_.push_back(std::move(volume));
        if (++openCount_ > kOpenAtOnce) CloseLeastRecent();
        return true;
    }

    int32_t Read(void* buffer, uint32_t count, uint32_t* got) override {
        auto* out = static_cast<uint8_t*>(buffer);
        uint32_t done = 0;
        int32_t status = kOk;
        while (done < count && position_ < total_) {
            Volume& volume = VolumeAt(position_);
            const uint64_t offset = position_ - volume.start;
            const auto want = static_cast<size_t>(std::min<uint64_t>(count - done, volume.size - offset));
            std::string why;
            const int fd = Acquire(volume, &why);
            if (fd < 0) {
                status = Fail(kErrIo, ErrorKind::kIo, volume.path + ": " + why);
                break;
            }
            const int64_t n = platform::ReadAt(fd, out + done, want, offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                status = Fail(kErrIo, ErrorKind::kIo, volume.path + ": " + platform::ErrorText(errno));
                break;
            }
            if (n == 0) {
                status = Fail(kErrIo, ErrorKind::kIo, volume.path + ": shorter than when the set was opened");
                break;
            }
            done += static_cast<uint32_t>(n);
            position_ += static_cast<uint64_t>(n);
        }
        *got = done;
        if (status != kOk) return status;
        return done == 0 && count > 0 ? kEndOfData : kOk;
    }

    std::vector<uint64_t> sizes() const {
        std::vector<uint64_t> sizes;
        for (const Volume& volume : volumes_) sizes.push_back(volume.size);
        return sizes;
    }

private:
    int32_t EndPosition(uint64_t* size) override {
        *size = total_;
        return kOk;
    }

    static bool Refuse(const std::string& path, const std::string& why, std::string* error) {
        const int saved = errno;
        if (error != nullptr) *error = "volume " + path + ": " + why;
        errno = saved;
        return false;
    }

    // The first volume is opened as named; a later one only by its name in
    // the folder, and never through a link.
    int OpenVolume(const Volume& volume, platform::FileInfo* info, std::string* why) const {
        return volume.first ? OpenRegularFile(platform::kCurrentFolder, volume.name, false, info, why)
                            : OpenRegularFile(folderFd_, volume.name, true, info, why);
    }

    // The volume holding byte `position` of the set (below the set's size):
    // the last to start at or before it, since an empty volume holds nothing.
    Volume& VolumeAt(uint64_t position) {
        const auto after = std::upper_bound(volumes_.begin(), volumes_.end(), position,
                                            [](uint64_t at, const Volume& volume) { return at < volume.start; });
        return *(after - 1);
    }

    int Acquire(Volume& volume, std::string* why) {
        volume.lastUse = ++clock_;
        if (volume.fd >= 0) return volume.fd;
        if (openCount_ >= kOpenAtOnce) CloseLeastRecent();
        platform::FileInfo info;
        const int fd = OpenVolume(volume, &info, why);
        if (fd < 0) return -1;
        if (info.device != volume.device || info.identity != volume.inode || info.size != volume.size) {
            platform::Close(fd);
            *why = "changed since the set was opened";
            return -1;
        }
        volume.fd = fd;
        ++openCount_;
        return fd;
    }

    void CloseLeastRecent() {
        Volume* oldest = nullptr;
        for (Volume& volume : volumes_) {
            if (volume.fd >= 0 && (oldest == nullptr || volume.lastUse < oldest->lastUse)) oldest = &volume;
        }
        if (oldest == nullptr) return;
        platform::Close(oldest->fd);
        oldest->fd = -1;
        --openCount_;
    }

    std::vector<Volume> volumes_;
    std::string folder_;
    int folderFd_ = -1;
    uint64_t total_ = 0;
    size_t openCount_ = 0;
    uint64_t clock_ = 0;
};

}  // namespace

bool VolumeSizes(HostIO* io, std::vector<uint64_t>* sizes) {
    const auto* stream = dynamic_cast<const VolumeStream*>(HostStream::From(io));
    if (stream == nullptr) return false;
    *sizes = stream->sizes();
    return true;
}

StreamPtr OpenVolumeStream(const std::vector<std::string>& paths, std::string* error) {
    if (paths.empty()) {
        if (error != nullptr) *error = "a set needs at least one volume";
        errno = EINVAL;
        return StreamPtr();
    }
    const std::string& first = paths.front();
    const size_t dot = first.rfind('.');
    const bool numbered = dot != std::string::npos && dot + 1 < first.size() &&
                          first.find_first_not_of("0123456789", dot + 1) == std::string::npos;
    auto stream = std::make_unique<VolumeStream>(numbered ? first.substr(0, dot) : first);
    for (const std::string& path : paths) {
        if (!stream->Add(path, error)) return StreamPtr();
    }
    return StreamPtr(HostStream::Release(std::move(stream)));
}

}  // namespace refhost
