// Response headers and the report of a failed system call.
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
