// Static file responder: anything that matches no route.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "file_answer.h"
#include "server.h"

namespace pellux {

// Files past 4 GiB on the 32-bit builds too.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// Always replaced by the command line before the first request.
std::array<char, kRootPathSize> rootPath = {"/mnt/sda1/tessora/"};

bool hasParentSegment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (slice(path, start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

PathResult composeStaticPath(std::string_view root, std::string_view requestText,
                             std::array<char, kPathSize>& out) {
    out.fill('\0');
    std::size_t space = requestText.find(' ');
    if (space == std::string_view::npos) return PathResult::kNoTarget;
    std::string_view target = slice(requestText, space + 1);
    target = slice(target, 0, target.find('?'));
    // Without a leading '/', root "/srv/www" and target "x" would reach the
    // sibling directory "/srv/wwwx".
    if (target.empty() || target.front() != '/') return PathResult::kNoTarget;
    if (root.size() + target.size() >= out.size()) return PathResult::kTooLong;
    std::memcpy(out.data(), root.data(), root.size());
    std::memcpy(out.data() + root.size(), target.data(), target.size());
    return hasParentSegment(target) ? PathResult::kParentSegment : PathResult::kComposed;
}

int openRegularFile(const char* path, long long& size, long long& mtime) {
    // O_NONBLOCK so that opening a FIFO can never stall the server. No
    // O_CLOEXEC: nothing is ever executed, and musl would spend an fcntl on it.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = static_cast<long long>(st.st_size);
    mtime = static_cast<long long>(st.st_mtime);
    return fd;
}

int openRegularFile(const char* path, long long& size) {
    long long mtime;
    return openRegularFile(path, size, mtime);
}

int serveStaticFile(int socket, std::string_view requestText, std::string_view headers) {
    std::array<char, kPathSize> path;
    PathResult composed = composeStaticPath(rootPath.data(), requestText, path);
    if (composed == PathResult::kComposed || composed == PathResult::kParentSegment)
        say("<<<<<<<<<handle normal request : %s>>>>>>>>\n", path.data());
    long long size = 0;
    long long mtime = 0;
    int fd = composed == PathResult::kComposed ? openRegularFile(path.data(), size, mtime) : -1;
    if (fd < 0) {
        sendText(socket, buildNotFoundHeader("FILE NOT FOUND!"));
        return kFileMissing;
    }
    // The time came with the size: a 304 costs no call more than a 200.
    char lastModified[kHttpDateSize];
    formatHttpDate(mtime, lastModified);
    FileAnswer answer = decideFileAnswer(requestText, headers, size, mtime,
                                         std::string_view(lastModified, kHttpDateSize - 1));
    return streamFile(socket, fd, buildFileHeader(answer, path.data(), lastModified), answer.first,
                      answer.send, "send header !", "send page !");
}

}  // namespace pellux
