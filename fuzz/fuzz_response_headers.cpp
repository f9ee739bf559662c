// The two response header builders with any length, path and message.
// The 200 header always fits and carries exactly the length given and the
// type the table picks; the 404 header is empty only when it cannot fit.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "server/file_answer.h"
#include "server/server.h"

using namespace pellux;

namespace {

char* console = nullptr;
std::size_t consoleSize = 0;

// The last table row whose suffix occurs in the path, else the type of the
// name's own suffix; "text/html" with no path.
std::string_view typeFor(const char* path) {
    if (path == nullptr) return "text/html";
    std::string_view type;
    for (const MimeEntry* row = mimeTable; row->suffix != nullptr; ++row)
        if (std::string_view(path).find(row->suffix) != std::string_view::npos) type = row->type;
    return type.empty() ? std::string_view(fileTypeFor(path)) : type;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The 404 builder prints its console line; capture and check it.
    stdout = ::open_memstream(&console, &consoleSize);
    return stdout == nullptr ? 1 : 0;
}

// Bytes 0-7: the length; byte 8: bit 0 set means no path; then the path up
// to the first NUL, and the message after it (at most 1024 bytes).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 9) return 0;
    std::int64_t length;
    std::memcpy(&length, bytes, sizeof length);
    bool noPath = (bytes[8] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char*>(bytes) + 9, size - 9);
    std::size_t nul = rest.find('\0');
    std::string path(rest.substr(0, nul));
    std::string message(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));
    message.resize(std::strlen(message.c_str()));
    if (message.size() > 1024) message.resize(1024);

    const char* pathArg = noPath ? nullptr : path.c_str();
    FUZZ_CHECK(mimeTypeFor(pathArg) == typeFor(pathArg));

    std::string_view type = mimeTypeFor(pathArg);
    FUZZ_CHECK(type.size() < kContentTypeSize);
    std::string_view ok = buildOkHeader(length, pathArg);
    std::string wantOk = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                         ";charset=utf-8\r\nContent-Encoding: none\r\nConnection: Close\r\n"
                         "Content-Length: " +
                         std::to_string(length) + "\r\n\r\n";
    FUZZ_CHECK(wantOk.size() < kHeaderBufferSize);  // so it must never come back empty
    FUZZ_CHECK(ok == wantOk);
    FUZZ_CHECK(ok.data()[ok.size()] == '\0');
    // Read the number back the way a client would.
    const char* field = std::strstr(ok.data(), "Content-Length: ");
    FUZZ_CHECK(field != nullptr);
    errno = 0;
    char* end = nullptr;
    long long announced = std::strtoll(field + 16, &end, 10);
    FUZZ_CHECK(errno == 0 && announced == length && std::strcmp(end, "\r\n\r\n") == 0);

    std::fseek(stdout, 0, SEEK_SET);
    std::string_view notFound = buildNotFoundHeader(message.c_str());
    std::fflush(stdout);
    FUZZ_CHECK(std::string_view(console, consoleSize) ==
               "Handle get page error: " + message + "! \n");
    std::string wantNotFound = "HTTP/1.1 404 NOT FOUND " + message +
                               "\r\nContent-Type: text/html;charset=utf-8\r\n"
                               "Content-Encoding: none\r\nContent-Length: 0\r\n\r\n";
    if (wantNotFound.size() < kHeaderBufferSize) {
        FUZZ_CHECK(notFound == wantNotFound);
        FUZZ_CHECK(notFound.data()[notFound.size()] == '\0');
    } else {
        FUZZ_CHECK(notFound.empty());
    }
    // Each build has its own buffer: the 200 header is still intact.
    FUZZ_CHECK(ok == wantOk);
    return 0;
}
