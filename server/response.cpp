// Response headers, the sending rule and file streaming.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// A send or sendfile came back after a one-second slice in which the
// client took nothing (the listener's SO_SNDTIMEO). True while the sender
// may wait on; false, with errno ETIMEDOUT, once kSendStallSeconds of them
// have come in a row.
bool waitOnStall(int& stalled) {
    if (++stalled < kSendStallSeconds) return true;
    errno = ETIMEDOUT;
    return false;
}

// Sends all of it; `sent` tells how much went out, also on failure.
bool sendCounting(int socket, const char* data, std::size_t length, std::size_t& sent) {
    // Each blocking send comes back after a one-second slice without room
    // (the listener's SO_SNDTIMEO), with whatever it took: a slow reader
    // that keeps taking bytes is served to the end, one that takes nothing
    // for kSendStallSeconds is given up.
    sent = 0;
    int stalled = 0;
    while (sent < length) {
        ssize_t n = ::send(socket, data + sent, length - sent, 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            stalled = 0;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitOnStall(stalled)) return false;
        } else {
            return false;  // errno says why: the peer reset, or went away
        }
    }
    return true;
}

}  // namespace

bool sendBytes(int socket, const char* data, std::size_t length) {
    std::size_t sent;
    return sendCounting(socket, data, length, sent);
}

bool sendText(int socket, std::string_view text) {
    // An empty view means a header that could not be built: nothing to send.
    if (text.empty()) return false;
    return sendBytes(socket, text.data(), text.size());
}

// Not perror: when standard error is also open for reading (a terminal),
// perror duplicates it and allocates a stream for every report.
void reportSystemError(const char* message) {
    (void)std::fprintf(stderr, "%s: %s\n", message, std::strerror(errno));
}

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

bool sendResponse(int socket, std::string_view header, std::string_view body,
                  bool& headerSent) {
    headerSent = false;
    if (header.empty()) return false;
    char out[kHeaderBufferSize + kChunkSize];
    if (header.size() + body.size() > sizeof out) {
        if (!sendText(socket, header)) return false;
        headerSent = true;
        return sendBytes(socket, body.data(), body.size());
    }
    // One call for both: on a slow core every system call counts.
    std::memcpy(out, header.data(), header.size());
    if (!body.empty()) std::memcpy(out + header.size(), body.data(), body.size());
    std::size_t sent;
    bool all = sendCounting(socket, out, header.size() + body.size(), sent);
    headerSent = sent >= header.size();
    return all;
}

namespace {

constexpr off_t kSendfileMax = off_t{1} << 30;

// The fallback where the kernel cannot send this file directly (some FUSE
// and older file systems): read and send, a chunk at a time.
int copyFile(int socket, int fd, off_t left, const char* dataFailure) {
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
        if (!sendBytes(socket, chunk, static_cast<std::size_t>(got))) {
            reportSystemError(dataFailure);
            return kShortSend;
        }
        left -= got;
    }
    return kSent;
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
    if (size <= static_cast<long long>(kChunkSize)) {
        // A small file goes out with its header in one send.
        char out[kHeaderBufferSize + kChunkSize];
        std::memcpy(out, header.data(), header.size());
        std::size_t body = 0;
        std::size_t want = static_cast<std::size_t>(size);
        while (body < want) {
            ssize_t got = ::read(fd, out + header.size() + body, want - body);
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
            body += static_cast<std::size_t>(got);
        }
        if (!sendBytes(socket, out, header.size() + body)) {
            reportSystemError(headerFailure);
            return kShortSend;
        }
        return body == want ? kSent : kShortSend;
    }
    // The header waits in the corked socket and leaves with the file's
    // first bytes; the kernel then sends the file without copying it here.
    if (!sendText(socket, header)) {
        reportSystemError(headerFailure);
        return kShortSend;
    }
    // Never send more than announced, even if the file grows meanwhile.
    off_t offset = 0;
    off_t left = static_cast<off_t>(size);
    int stalled = 0;
    while (left > 0) {
        // At most 1 GiB a call: the count is 32 bits wide on the device.
        std::size_t want = left < kSendfileMax ? static_cast<std::size_t>(left) : kSendfileMax;
        ssize_t sent = ::sendfile(socket, fd, &offset, want);
        if (sent > 0) {
            left -= sent;
            stalled = 0;
            continue;
        }
        if (sent == 0) return kShortSend;  // the file shrank
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (waitOnStall(stalled)) continue;
        } else if (offset == 0 && (errno == EINVAL || errno == ENOSYS)) {
            return copyFile(socket, fd, left, dataFailure);
        }
        reportSystemError(dataFailure);
        return kShortSend;
    }
    return kSent;
}

}  // namespace pellux
