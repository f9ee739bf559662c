// Response headers, the sending rule and file streaming.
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

bool sendBytes(int socket, const char* data, std::size_t length) {
    ssize_t sent = ::send(socket, data, length, 0);
    if (sent < 0) return false;
    if (static_cast<std::size_t>(sent) == length) return true;
    // Only part went out: the peer reset the connection meanwhile, or the
    // send time-out struck. Give the report that cause, not a stale errno.
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending == 0)
        pending = ETIMEDOUT;
    errno = pending;
    return false;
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

int streamFile(int socket, int fd, const char* path, const char* headerFailure,
               const char* dataFailure) {
    FdCloser closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        reportSystemError(headerFailure);
        return kShortSend;
    }
    if (!sendText(socket, buildOkHeader(static_cast<long long>(st.st_size), path))) {
        reportSystemError(headerFailure);
        return kShortSend;
    }
    // Never send more than announced, even if the file grows meanwhile.
    off_t left = st.st_size;
    char chunk[kChunkSize];
    while (left > 0) {
        std::size_t want = left < static_cast<off_t>(sizeof chunk)
                               ? static_cast<std::size_t>(left)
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

}  // namespace pellux
