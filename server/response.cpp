// Response headers, the sending rule and file streaming.
// The kernel's tcp_info: the C library's may lack the bytes acknowledged.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "server.h"

namespace pellux {

// The ".html" type starts with a space on purpose: clients have always seen
// two spaces after "Content-Type:" for those pages.
constexpr MimeEntry mimeTable[6] = {
    {".html", " text/html"},
    {".css", "text/css"},
    {".js", "application/javascript"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
    {nullptr, nullptr},
};
static_assert(mimeTable[sizeof mimeTable / sizeof mimeTable[0] - 1].suffix == nullptr);

namespace {

constexpr char kDefaultType[] = "text/html";
constexpr char kOkFormat[] =
    "HTTP/1.1 200 OK\r\nContent-Type: %s;charset=utf-8\r\nContent-Encoding: none\r\n"
    "Connection: Close\r\nContent-Length: %lld\r\n\r\n";
constexpr char kNotFoundFormat[] =
    "HTTP/1.1 404 NOT FOUND %s\r\nContent-Type: text/html;charset=utf-8\r\n"
    "Content-Encoding: none\r\nContent-Length: 0\r\n\r\n";

// Longest type (30 chars) and longest length (20 chars) always fit.
static_assert(sizeof(kOkFormat) + (kContentTypeSize - 1) + 20 < kHeaderBufferSize);

constexpr bool typesFit() {
    for (const MimeEntry* row = mimeTable; row->suffix != nullptr; ++row) {
        if (std::string_view(row->type).size() >= kContentTypeSize) return false;
    }
    return sizeof(kDefaultType) <= kContentTypeSize;
}
static_assert(typesFit(), "every content type must fit its holder");

std::array<char, kHeaderBufferSize> okHeaderBuffer;
std::array<char, kHeaderBufferSize> notFoundBuffer;

}  // namespace

const char* mimeTypeFor(const char* path) {
    const char* type = kDefaultType;
    if (path == nullptr) return type;
    // Every row is tried: a later match replaces an earlier one.
    for (const MimeEntry* row = mimeTable; row->suffix != nullptr; ++row) {
        if (std::strstr(path, row->suffix) != nullptr) type = row->type;
    }
    return type;
}

std::string_view buildOkHeader(long long length, const char* path) {
    okHeaderBuffer.fill('\0');
    int n = std::snprintf(okHeaderBuffer.data(), okHeaderBuffer.size(), kOkFormat,
                          mimeTypeFor(path), length);
    if (n < 0 || static_cast<std::size_t>(n) >= okHeaderBuffer.size()) return {};
    return {okHeaderBuffer.data(), static_cast<std::size_t>(n)};
}

std::string_view buildQuietNotFoundHeader(const char* message) {
    notFoundBuffer.fill('\0');
    int n = std::snprintf(notFoundBuffer.data(), notFoundBuffer.size(), kNotFoundFormat,
                          message);
    if (n < 0 || static_cast<std::size_t>(n) >= notFoundBuffer.size()) return {};
    return {notFoundBuffer.data(), static_cast<std::size_t>(n)};
}

std::string_view buildNotFoundHeader(const char* message) {
    std::string_view header = buildQuietNotFoundHeader(message);
    std::printf("Handle get page error: %s! \n", message);
    return header;
}

namespace {

// Bytes the client has taken (acknowledged) so far: the kernel's count
// where it keeps one (Linux 4.1 on), else `queued`, what the sends took.
unsigned long long bytesTaken(int socket, unsigned long long queued) {
    struct tcp_info info;
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return info.tcpi_bytes_acked;
    return queued;
}


}  // namespace

bool SendPace::awaitRoom(int socket, unsigned long long queuedNow) {
    // Connections are non-blocking: the wait is ours, one slice at most,
    // so that the pace is judged however the kernel paces its wake-ups.
    struct pollfd room = {socket, POLLOUT, 0};
    if (::poll(&room, 1, kSendSliceMs) < 0 && errno != EINTR) return false;
    // An error or hang-up shows in the next send, with its errno.
    switch (judge(monotonicMs(), bytesTaken(socket, queuedNow))) {
    case kGoOn:
        return true;
    case kStalled:
        errno = ETIMEDOUT;
        return false;
    case kBelowFloor:
        if (!othersWaiting()) return true;
        errno = kGaveWayError;
        return false;
    }
    return false;
}

namespace {

// Sends all of it; `sent` tells how much went out, also on failure.
bool sendCounting(int socket, const char* data, std::size_t length, std::size_t& sent,
                  SendPace& pace) {
    sent = 0;
    while (sent < length) {
        ssize_t n = ::send(socket, data + sent, length - sent, 0);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if (sent == length) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;  // reset, gone
        if (n == 0) return false;
        if (!pace.awaitRoom(socket, pace.queued + sent)) return false;
    }
    pace.queued += sent;
    return true;
}

}  // namespace

bool sendBytes(int socket, const char* data, std::size_t length) {
    std::size_t sent;
    SendPace pace;
    return sendCounting(socket, data, length, sent, pace);
}

bool sendText(int socket, std::string_view text) {
    // An empty view means a header that could not be built: nothing to send.
    if (text.empty()) return false;
    return sendBytes(socket, text.data(), text.size());
}

bool sendSmallResponse(int socket, std::string_view header, const char* body,
                       std::size_t length, bool& headerSent) {
    headerSent = false;
    if (header.empty() || length > kSmallBodySize) return false;
    // One call for both: on a slow core every system call counts.
    char out[kHeaderBufferSize + kSmallBodySize];
    std::memcpy(out, header.data(), header.size());
    if (length != 0) std::memcpy(out + header.size(), body, length);
    std::size_t sent;
    SendPace pace;
    bool all = sendCounting(socket, out, header.size() + length, sent, pace);
    headerSent = sent >= header.size();
    return all;
}

// Not perror: when standard error is also open for reading (a terminal),
// perror duplicates it and allocates a stream for every report.
void reportSystemError(const char* message) {
    const char* why = errno == kGaveWayError ? "gave way to a waiting connection"
                                             : std::strerror(errno);
    (void)std::fprintf(stderr, "%s: %s\n", message, why);
}

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// At most 1 GiB a call: the count is 32 bits wide on the device.
constexpr off_t kSendfileMax = off_t{1} << 30;

// The fallback where the kernel cannot send this file directly (some FUSE
// and older file systems): read and send, a chunk at a time, from the
// file's start.
int copyFile(int socket, int fd, off_t left, const char* dataFailure, SendPace& pace) {
    char chunk[kChunkSize];
    while (left > 0) {
        std::size_t want = left < static_cast<off_t>(sizeof chunk) ? static_cast<std::size_t>(left)
                                                                     : sizeof chunk;
        ssize_t got = ::read(fd, chunk, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Read error, or the file shrank: the body stays short of its
            // announced length and the closed connection tells the client.
            if (got < 0) reportSystemError(dataFailure);
            return kShortSend;
        }
        std::size_t sent;
        if (!sendCounting(socket, chunk, static_cast<std::size_t>(got), sent, pace)) {
            reportSystemError(dataFailure);
            return kShortSend;
        }
        left -= got;
    }
    return kSent;
}

// A file small enough to go out with its header in one send.
int sendSmallFile(int socket, int fd, std::size_t size, std::string_view header,
                  const char* headerFailure, const char* dataFailure) {
    std::array<char, kSmallBodySize> body;
    std::size_t length = 0;
    while (length < size) {
        ssize_t got = ::read(fd, body.data() + length, size - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // As from the chunked send: the header alone, then the report.
            int error = errno;
            sendText(socket, header);
            errno = error;
            reportSystemError(dataFailure);
            return kShortSend;
        }
        if (got == 0) break;  // it shrank: send what there is
        length += static_cast<std::size_t>(got);
    }
    bool headerSent;
    if (!sendResponse(socket, header, body, length, headerSent)) {
        reportSystemError(headerSent ? dataFailure : headerFailure);
        return kShortSend;
    }
    return length == size ? kSent : kShortSend;
}

}  // namespace

int streamFile(int socket, int fd, long long size, const char* path, const char* headerFailure,
               const char* dataFailure) {
    FdCloser closer{fd};
    std::string_view header = buildOkHeader(size, path);
    if (header.empty()) {
        reportSystemError(headerFailure);
        return kShortSend;
    }
    if (size <= static_cast<long long>(kSmallBodySize))
        return sendSmallFile(socket, fd, static_cast<std::size_t>(size), header, headerFailure,
                             dataFailure);
    // The header waits in the corked socket and leaves with the file's
    // first bytes; the kernel then sends the file without copying it here.
    if (!sendText(socket, header)) {
        reportSystemError(headerFailure);
        return kShortSend;
    }
    // Never send more than announced, even if the file grows meanwhile.
    SendPace pace;
    pace.queued = header.size();
    off_t offset = 0;
    off_t left = static_cast<off_t>(size);
    while (left > 0) {
        std::size_t want = left < kSendfileMax ? static_cast<std::size_t>(left)
                                               : static_cast<std::size_t>(kSendfileMax);
        ssize_t sent = ::sendfile(socket, fd, &offset, want);
        if (sent > 0) left -= sent;
        if (left == 0) break;
        if (sent == 0) return kShortSend;  // the file shrank
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // Only before the first byte: the fallback starts at the file's start.
            if (offset == 0 && (errno == EINVAL || errno == ENOSYS))
                return copyFile(socket, fd, left, dataFailure, pace);
            reportSystemError(dataFailure);
            return kShortSend;
        }
        // The socket's buffer is full: wait for room.
        if (!pace.awaitRoom(socket, pace.queued + static_cast<unsigned long long>(offset))) {
            reportSystemError(dataFailure);
            return kShortSend;
        }
    }
    return kSent;
}

}  // namespace pellux
