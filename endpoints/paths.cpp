// Paths of the files the endpoints write: directories and symbolic links.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "endpoints.h"

namespace pellux {

bool parentDirectory(std::string_view path, std::array<char, kPathSize>& out) {
    std::size_t slash = path.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view(".")
                           : slash == 0                    ? std::string_view("/")
                                                           : slice(path, 0, slash);
    if (dir.size() >= out.size()) return false;
    out.fill('\0');
    std::memcpy(out.data(), dir.data(), dir.size());
    return true;
}

bool joinLinkTarget(std::string_view linkPath, std::string_view target,
                    std::array<char, kPathSize>& out) {
    std::size_t dirLength = 0;
    if (target.empty() || target.front() != '/') {
        std::size_t slash = linkPath.rfind('/');
        if (slash != std::string_view::npos) dirLength = slash + 1;
    }
    if (dirLength + target.size() >= out.size()) return false;
    std::array<char, kPathSize> joined = {};
    std::memcpy(joined.data(), linkPath.data(), dirLength);
    std::memcpy(joined.data() + dirLength, target.data(), target.size());
    out = joined;
    return true;
}

// Dangling links are followed too, so that the file they point to is
// created, read and replaced while the link itself stays.
bool resolveLinks(const std::array<char, kSettingPathSize>& path,
                  std::array<char, kPathSize>& out) {
    // The setting is shorter than the holder: it was checked at start-up.
    static_assert(kSettingPathSize <= kPathSize);
    out.fill('\0');
    std::memcpy(out.data(), path.data(), path.size());
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        char target[kPathSize];
        ssize_t n = ::readlink(out.data(), target, sizeof target);
        if (n < 0) return true;  // not a link (or not there): this is the file
        if (static_cast<std::size_t>(n) >= sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::array<char, kPathSize> link = out;
        std::string_view pointsTo(target, static_cast<std::size_t>(n));
        if (!joinLinkTarget(link.data(), pointsTo, out)) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    errno = ELOOP;
    return false;
}

Removal removeFile(const char* path) {
    if (::unlink(path) == 0) return Removal::kRemoved;
    if (errno == ENOENT) return Removal::kAbsent;
    int cause = errno;
    struct stat st;
    if (::lstat(path, &st) != 0 && errno == ENOENT) return Removal::kAbsent;
    errno = cause;
    return Removal::kFailed;
}

std::size_t writtenFiles(std::array<char, kPathSize> (&out)[kWrittenFiles]) {
    std::size_t count = 0;
    const EndpointSettings& settings = endpointSettings();
    if (resolveLinks(settings.tokenFile, out[count])) ++count;
    // The log is created and removed where it is configured; it is appended
    // to, and moved aside when full, where its links lead.
    out[count].fill('\0');
    std::memcpy(out[count].data(), settings.logFile.data(), settings.logFile.size());
    ++count;
    if (resolveLinks(settings.logFile, out[count])) ++count;
    return count;
}

}  // namespace pellux
