// A static file's answer with any size, time and request: the Range parser
// never gives a part outside the file, every HTTP date read writes back as
// the same time, and the header always fits and says what is sent.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "server/file_answer.h"
#include "server/server.h"

using namespace pellux;

// Bytes 0-7: the file's size; 8-15: its time; then a request text, a line
// end, and header lines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 16) return 0;
    long long fileSize;
    long long mtime;
    std::memcpy(&fileSize, bytes, sizeof fileSize);
    std::memcpy(&mtime, bytes + 8, sizeof mtime);
    if (fileSize < 0) fileSize = -(fileSize + 1);
    std::string_view rest(reinterpret_cast<const char*>(bytes) + 16, size - 16);
    std::size_t lineEnd = rest.find('\n');
    std::string_view text = rest.substr(0, lineEnd);
    std::string_view headers = lineEnd == std::string_view::npos ? std::string_view()
                                                                 : rest.substr(lineEnd + 1);

    // Every header line's value as a range and as a date.
    for (std::size_t pos = 0; pos <= headers.size();) {
        std::size_t end = headers.find('\n', pos);
        if (end == std::string_view::npos) end = headers.size();
        std::string_view value = headers.substr(pos, end - pos);
        std::size_t colon = value.find(':');
        if (colon != std::string_view::npos) value = trimBlanks(value.substr(colon + 1));
        pos = end + 1;

        ByteRange part = {-1, -1};
        RangeResult result = parseRange(value, fileSize, part);
        if (result == RangeResult::kPart) {
            FUZZ_CHECK(part.first >= 0 && part.length >= 1);
            FUZZ_CHECK(part.first < fileSize && part.length <= fileSize - part.first);
        }
        if (fileSize == 0) FUZZ_CHECK(result != RangeResult::kPart);

        long long seconds;
        if (parseHttpDate(value, seconds)) {
            char out[kHttpDateSize];
            formatHttpDate(seconds, out);
            long long back = LLONG_MIN;
            FUZZ_CHECK(parseHttpDate(out, back));
            FUZZ_CHECK(back == seconds);
        }
    }

    char lastModified[kHttpDateSize];
    formatHttpDate(mtime, lastModified);
    FUZZ_CHECK(std::strlen(lastModified) == kHttpDateSize - 1);
    long long written;
    FUZZ_CHECK(parseHttpDate(lastModified, written));
    FUZZ_CHECK(written == mtime || mtime < 0 || mtime > 253402300799LL);

    FileAnswer answer = decideFileAnswer(text, headers, fileSize, mtime,
                                         std::string_view(lastModified, kHttpDateSize - 1));
    FUZZ_CHECK(answer.size == fileSize);
    FUZZ_CHECK(answer.send == 0 || answer.send == answer.length);
    FUZZ_CHECK(answer.first >= 0 && answer.length >= 0);
    FUZZ_CHECK(answer.first + answer.length <= fileSize);
    if (requestMethod(text) == "HEAD") FUZZ_CHECK(answer.send == 0);
    if (answer.status != FileStatus::kPartial) FUZZ_CHECK(answer.first == 0);
    if (answer.status == FileStatus::kOk) FUZZ_CHECK(answer.length == fileSize);

    std::string_view header = buildFileHeader(answer, "/f.bin", lastModified);
    FUZZ_CHECK(!header.empty());
    FUZZ_CHECK(header.size() >= 4 && header.substr(header.size() - 4) == "\r\n\r\n");
    if (answer.status == FileStatus::kPartial) {
        std::string range = "Content-Range: bytes " + std::to_string(answer.first) + "-" +
                            std::to_string(answer.first + answer.length - 1) + "/" +
                            std::to_string(fileSize) + "\r\n\r\n";
        FUZZ_CHECK(header.substr(header.size() - range.size()) == range);
    }
    return 0;
}
