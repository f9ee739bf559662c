// What a static file's answer is: its type, the part of it asked for, and
// whether the client's copy is still good. Pure: no sockets, no files.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellux {

/* file_types.cpp */

// The type of a name that no row of mimeTable matches: picked by the last
// suffix of the path's last segment, in any case, so a directory's name
// never chooses it. "application/octet-stream" (a download, never a page)
// for any other name.
const char* fileTypeFor(std::string_view path);

/* http_date.cpp */

// "Sun, 06 Nov 1994 08:49:37 GMT" and its terminating NUL.
constexpr std::size_t kHttpDateSize = 30;

// Days since 1970-01-01 of a proleptic Gregorian date, and back. Pure
// arithmetic: no time zone file, no locale. 32 bits hold far more than
// years 0 to 9999.
int daysFromCivil(int year, unsigned month, unsigned day);
void civilFromDays(int days, int& year, unsigned& month, unsigned& day);

// Unix seconds as an IMF-fixdate, always 29 characters: times before year
// 0 or past 9999 are held at those ends.
void formatHttpDate(long long seconds, char (&out)[kHttpDateSize]);

// Any of the three forms HTTP allows (IMF-fixdate, RFC 850, asctime), the
// whole text and nothing else. False for anything else, or a date that
// does not exist.
bool parseHttpDate(std::string_view text, long long& seconds);

/* ranges.cpp */

enum class RangeResult {
    kWhole,          // no usable range: send the whole file
    kPart,           // one satisfiable range
    kUnsatisfiable,  // it starts at or past the end
};

struct ByteRange {
    long long first;
    long long length;  // at least 1 for kPart
};

// A Range value for a file of `size` bytes: one range of bytes, FIRST-LAST,
// FIRST- or -SUFFIX (LAST past the end is the end). Several ranges,
// another unit and malformed values give kWhole.
RangeResult parseRange(std::string_view value, long long size, ByteRange& part);

enum class FileStatus { kOk, kPartial, kNotModified, kUnsatisfiable };

struct FileAnswer {
    FileStatus status;
    long long first;     // first byte to send
    long long length;    // the body's length as announced (0 for 304 and 416)
    long long send;      // body bytes that follow the header: 0 for HEAD
    long long size;      // the whole file
};

// The answer to `requestText` (method and target) with the header lines
// `headers`, for a file of `size` bytes last changed at `mtime` (Unix
// seconds), whose Last-Modified reads `lastModified`.
FileAnswer decideFileAnswer(std::string_view requestText, std::string_view headers,
                            long long size, long long mtime, std::string_view lastModified);

/* response.cpp */

// The header of a static file's answer, in the 200 header's buffer (valid
// until the next build); empty if it does not fit (it always does).
std::string_view buildFileHeader(const FileAnswer& answer, const char* path,
                                 const char* lastModified);

}  // namespace pellux
