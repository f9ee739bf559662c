// Response headers and the report of a failed system call.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "file_answer.h"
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

// A static file's answers. Keep in sync with pelluxd(8), ENDPOINTS.
#define PELLUX_FILE_LINES "Last-Modified: %s\r\nCache-Control: no-cache\r\nAccept-Ranges: bytes\r\n"
constexpr char kFileOkFormat[] =
    "HTTP/1.1 200 OK\r\nContent-Type: %s;charset=utf-8\r\nContent-Encoding: none\r\n"
    "Connection: Close\r\nContent-Length: %lld\r\n" PELLUX_FILE_LINES "\r\n";
constexpr char kPartialFormat[] =
    "HTTP/1.1 206 Partial Content\r\nContent-Type: %s;charset=utf-8\r\n"
    "Content-Encoding: none\r\nConnection: Close\r\nContent-Length: %lld\r\n" PELLUX_FILE_LINES
    "Content-Range: bytes %lld-%lld/%lld\r\n\r\n";
#undef PELLUX_FILE_LINES
constexpr char kNotModifiedFormat[] =
    "HTTP/1.1 304 Not Modified\r\nConnection: Close\r\nLast-Modified: %s\r\n"
    "Cache-Control: no-cache\r\n\r\n";
constexpr char kUnsatisfiableFormat[] =
    "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: Close\r\nContent-Length: 0\r\n"
    "Content-Range: bytes */%lld\r\n\r\n";
// The longest: a type, a date and four numbers of 20 characters.
constexpr std::size_t kLongestNumber = 20;
static_assert(sizeof(kPartialFormat) + (kContentTypeSize - 1) + (kHttpDateSize - 1) +
                      4 * kLongestNumber <
              kHeaderBufferSize);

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
    if (path == nullptr) return kDefaultType;
    const char* type = nullptr;
    // Every row is tried: a later match replaces an earlier one.
    for (const MimeEntry* row = mimeTable; row->suffix != nullptr; ++row) {
        if (std::strstr(path, row->suffix) != nullptr) type = row->type;
    }
    // A file no row names is never labelled a page: one named notes.txt
    // could otherwise run as a page of the device and read its secrets.
    return type != nullptr ? type : fileTypeFor(path);
}

std::string_view buildOkHeader(long long length, const char* path) {
    okHeaderBuffer.fill('\0');
    int n = std::snprintf(okHeaderBuffer.data(), okHeaderBuffer.size(), kOkFormat,
                          mimeTypeFor(path), length);
    if (n < 0 || static_cast<std::size_t>(n) >= okHeaderBuffer.size()) return {};
    return {okHeaderBuffer.data(), static_cast<std::size_t>(n)};
}

std::string_view buildFileHeader(const FileAnswer& answer, const char* path,
                                 const char* lastModified) {
    okHeaderBuffer.fill('\0');
    int n = -1;
    switch (answer.status) {
    case FileStatus::kOk:
        n = std::snprintf(okHeaderBuffer.data(), okHeaderBuffer.size(), kFileOkFormat,
                          mimeTypeFor(path), answer.length, lastModified);
        break;
    case FileStatus::kPartial:
        n = std::snprintf(okHeaderBuffer.data(), okHeaderBuffer.size(), kPartialFormat,
                          mimeTypeFor(path), answer.length, lastModified, answer.first,
                          answer.first + answer.length - 1, answer.size);
        break;
    case FileStatus::kNotModified:
        n = std::snprintf(okHeaderBuffer.data(), okHeaderBuffer.size(), kNotModifiedFormat,
                          lastModified);
        break;
    case FileStatus::kUnsatisfiable:
        n = std::snprintf(okHeaderBuffer.data(), okHeaderBuffer.size(), kUnsatisfiableFormat,
                          answer.size);
        break;
    }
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
    say("Handle get page error: %s! \n", message);
    return header;
}

// Not perror: when standard error is also open for reading (a terminal),
// perror duplicates it and allocates a stream for every report.
void reportSystemError(const char* message) { reportFailure(message, std::strerror(errno)); }

void reportFailure(const char* message, const char* why) {
    (void)std::fprintf(stderr, "%s: %s\n", message, why);
}

}  // namespace pellux
