// A static file's answer: HTTP dates both ways, the Range parser, the
// choice among 200, 206, 304 and 416, and those headers' bytes.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "server/file_answer.h"
#include "server/server.h"

namespace pellux {
namespace {

/* daysFromCivil, civilFromDays */

TEST(CivilDays, KnownDaysAndEveryDayBackAndForth) {
    // Every row starts with its own __LINE__, which SCOPED_TRACE prints on a failure, so the
    // report points at the row and not at the shared loop.
    struct Case {
        int line;
        int year;
        unsigned month, day;
        int days;
    };
    // Days count from 1 January 1970 and are negative before it. Day 24855 starts at second
    // 2147472000, 11647 seconds short of the signed 32-bit limit, so that limit falls within it.
    // The two rows of 2000 are neighbours, which holds only if February has 29 days that year.
    const Case cases[] = {
        {__LINE__, 1970, 1, 1, 0},
        {__LINE__, 1969, 12, 31, -1},
        {__LINE__, 2000, 2, 29, 11016},
        {__LINE__, 2000, 3, 1, 11017},
        {__LINE__, 1900, 3, 1, -25508},  // 1900 was no leap year
        {__LINE__, 2038, 1, 19, 24855},  // past a signed 32-bit time_t
        {__LINE__, 2106, 2, 7, 49710},   // past an unsigned one
        {__LINE__, 0, 1, 1, -719528},
        {__LINE__, 9999, 12, 31, 2932896},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days);
        int year;
        unsigned month, day;
        civilFromDays(c.days, year, month, day);
        EXPECT_EQ(year, c.year);
        EXPECT_EQ(month, c.month);
        EXPECT_EQ(day, c.day);
    }
    // Every day from year 0 to 9999 follows the one before.
    int year = 0;
    // year, month and day form a second calendar that moves by plain counting. The two functions
    // could share an error and still undo each other; stepping one day at a time catches that.
    unsigned month = 1, day = 1;
    // Walks 3652425 days, from -719528 to 2932896, the two ends the table above pins.
    for (int d = daysFromCivil(0, 1, 1); d <= daysFromCivil(9999, 12, 31); ++d) {
        int y;
        unsigned m, dd;
        civilFromDays(d, y, m, dd);
        // ASSERT stops at the first wrong day, where EXPECT could repeat the same failure for
        // millions of days after it.
        ASSERT_TRUE(y == year && m == month && dd == day) << d;
        ASSERT_EQ(daysFromCivil(y, m, dd), d);
        // Centuries are leap years only when divisible by 400: February has 28 days in 1900 but 29
        // in 2000 and in year 0. y and m can stand in for year and month because the ASSERT above
        // has just found them equal.
        unsigned length = m == 2 ? ((y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 29 : 28)
                                 : (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
        // The day is raised before the test, so from 28 February 1900 it becomes 29, exceeds 28
        // and turns into 1 March; 31 December carries into the year as well.
        if (++day > length) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
}

/* formatHttpDate */

TEST(HttpDate, Formats) {
    struct Case {
        int line;
        long long seconds;
        const char* text;
    };
    // Seconds before 1970 must round down, not toward zero: -1 is 23:59:59 of day -1, while
    // -86400, a whole day, is 00:00:00 of that same day. 2147483648 and 4294967296 would wrap in
    // 32 bits, signed and unsigned. Values out of range stop in the years 0000 and 9999, so the
    // year keeps four digits.
    const Case cases[] = {
        {__LINE__, 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {__LINE__, 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {__LINE__, 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {__LINE__, 1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {__LINE__, 2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
        {__LINE__, 2147483648LL, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {__LINE__, 4294967296LL, "Sun, 07 Feb 2106 06:28:16 GMT"},
        {__LINE__, -1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {__LINE__, -86400, "Wed, 31 Dec 1969 00:00:00 GMT"},
        {__LINE__, 253402300799LL, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {__LINE__, LLONG_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},  // held at the ends
        {__LINE__, LLONG_MIN, "Sat, 01 Jan 0000 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char out[kHttpDateSize];
        formatHttpDate(c.seconds, out);
        EXPECT_STREQ(out, c.text);
    }
}

/* parseHttpDate */

TEST(HttpDate, ParsesTheThreeFormsAndNothingElse) {
    struct Case {
        int line;
        const char* text;
        bool ok;
        long long seconds;
    };
    // Three spellings of one moment must give one number. The third form pads a one-digit day with
    // a space, so "Nov  6" passes and "Nov 6" does not. Two-digit years can fall in either
    // century: 70 and 94 are read as 1970 and 1994, 35 as 2035. Second 60 is taken and runs on
    // into the next minute; 61 is refused. Extra text at the end spoils an otherwise good date.
    const Case cases[] = {
        {__LINE__, "Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {__LINE__, "Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {__LINE__, "Sun Nov  6 08:49:37 1994", true, 784111777},
        {__LINE__, "Sun Nov 16 08:49:37 1994", true, 784975777},
        {__LINE__, "Thursday, 01-Jan-70 00:00:00 GMT", true, 0},
        {__LINE__, "Monday, 01-Jan-35 00:00:00 GMT", true, 2051222400},  // 2035
        {__LINE__, "Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400},
        {__LINE__, "Tue, 14 Nov 2023 22:13:20 GMT", true, 1700000000},
        {__LINE__, "Sun, 07 Feb 2106 06:28:16 GMT", true, 4294967296LL},
        {__LINE__, "Thu, 01 Jan 1970 00:00:60 GMT", true, 60},  // a leap second
        // The weekday is not checked against the date.
        {__LINE__, "Mon, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {__LINE__, "", false, 0},
        {__LINE__, "Sun, 06 Nov 1994 08:49:37", false, 0},
        {__LINE__, "Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {__LINE__, "Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
        {__LINE__, "Sun, 06 Nov 1994 08:49:37 GMT; length=34", false, 0},
        {__LINE__, "Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {__LINE__, "sun, 06 nov 1994 08:49:37 GMT", false, 0},
        {__LINE__, "Sun, 06 Nov 94 08:49:37 GMT", false, 0},
        {__LINE__, "Sun, 31 Nov 1994 08:49:37 GMT", false, 0},
        {__LINE__, "Tue, 29 Feb 1900 00:00:00 GMT", false, 0},
        {__LINE__, "Sun, 00 Nov 1994 08:49:37 GMT", false, 0},
        {__LINE__, "Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {__LINE__, "Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
        {__LINE__, "Sun, 06 Nov 1994 08:49:61 GMT", false, 0},
        {__LINE__, "Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
        {__LINE__, "Sun, 06-Nov-94 08:49:37 GMT", false, 0},  // a short day name
        {__LINE__, "Sunday, 06 Nov 1994 08:49:37 GMT", false, 0},
        {__LINE__, "Sun Nov 6 08:49:37 1994", false, 0},
        {__LINE__, "Sun Nov  6 08:49:37 1994 GMT", false, 0},
        {__LINE__, "1700000000", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // No row expects -7, so a parser that returned true without storing a result would be
        // caught even where 0 is the answer. After a refusal the value is not looked at.
        long long seconds = -7;
        EXPECT_EQ(parseHttpDate(c.text, seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(HttpDate, WhatIsWrittenReadsBack) {
    // Starts 800 days before 1970 and ends in 2378, well past 32 bits. The step of 37 days, one
    // hour and seven seconds moves weekday, date and clock together, so some 4000 dates give
    // varied text.
    for (long long s = -86400LL * 800; s < 4294967296LL * 3; s += 86400LL * 37 + 3607) {
        char out[kHttpDateSize];
        formatHttpDate(s, out);
        long long back = 0;
        ASSERT_TRUE(parseHttpDate(out, back)) << out;
        ASSERT_EQ(back, s) << out;
    }
}

/* parseRange */

TEST(Range, OneRangeOfBytes) {
    struct Case {
        int line;
        const char* value;
        long long size;
        RangeResult result;
        // Compared for kPart alone; the zeros in the other rows are fillers.
        long long first, length;
    };
    const auto kPart = RangeResult::kPart;
    const auto kWhole = RangeResult::kWhole;
    const auto kNone = RangeResult::kUnsatisfiable;
    // Both ends of a range are included, so length is last - first + 1: 1-8 gives 8. A last byte
    // past the end is cut to size - 1, so 3-100 of 10 bytes means 3 to 9, 7 bytes. A suffix counts
    // back from the end: -3 starts at 10 - 3 = 7, and one longer than the file starts at 0.
    // Numbers too long for a long long must act as very large ones, not wrap round. The file of
    // 2^32 + 1 bytes would expose offsets cut to 32 bits.
    const Case cases[] = {
        {__LINE__, "bytes=0-0", 10, kPart, 0, 1},
        {__LINE__, "bytes=0-9", 10, kPart, 0, 10},
        {__LINE__, "bytes=1-8", 10, kPart, 1, 8},
        {__LINE__, "bytes=9-9", 10, kPart, 9, 1},
        {__LINE__, "bytes=5-", 10, kPart, 5, 5},
        {__LINE__, "bytes=0-", 10, kPart, 0, 10},
        {__LINE__, "bytes=3-100", 10, kPart, 3, 7},  // past the end is the end
        {__LINE__, "bytes=3-99999999999999999999999", 10, kPart, 3, 7},
        {__LINE__, "bytes=-1", 10, kPart, 9, 1},      // from the end, not the start
        {__LINE__, "bytes=-3", 10, kPart, 7, 3},
        {__LINE__, "bytes=-10", 10, kPart, 0, 10},
        {__LINE__, "bytes=-11", 10, kPart, 0, 10},
        {__LINE__, "bytes=-99999999999999999999999", 10, kPart, 0, 10},
        {__LINE__, "BYTES=2-3", 10, kPart, 2, 2},     // the unit in any case
        {__LINE__, "bytes= 2-3 ", 10, kPart, 2, 2},
        {__LINE__, "bytes=2-3,", 10, kPart, 2, 2},    // empty list elements
        {__LINE__, "bytes=,2-3", 10, kPart, 2, 2},
        {__LINE__, "bytes=2147483647-2147483648", 4294967297LL, kPart, 2147483647LL, 2},
        {__LINE__, "bytes=4294967295-", 4294967297LL, kPart, 4294967295LL, 2},
        {__LINE__, "bytes=-2", 4294967297LL, kPart, 4294967295LL, 2},
        {__LINE__, "bytes=10-", 10, kNone, 0, 0},
        {__LINE__, "bytes=10-20", 10, kNone, 0, 0},
        {__LINE__, "bytes=99999999999999999999999-", 10, kNone, 0, 0},
        {__LINE__, "bytes=-0", 10, kNone, 0, 0},
        {__LINE__, "bytes=0-", 0, kNone, 0, 0},
        {__LINE__, "bytes=-5", 0, kNone, 0, 0},
        {__LINE__, "bytes=0-0", 0, kNone, 0, 0},
        // Whole file: several ranges, another unit, malformed values.
        {__LINE__, "bytes=0-1,3-4", 10, kWhole, 0, 0},
        {__LINE__, "bytes=0-1, -2", 10, kWhole, 0, 0},
        {__LINE__, "bytes=10-,20-", 10, kWhole, 0, 0},
        {__LINE__, "items=0-1", 10, kWhole, 0, 0},
        {__LINE__, "bytes 0-1", 10, kWhole, 0, 0},
        {__LINE__, "bytes = 0-1", 10, kWhole, 0, 0},
        {__LINE__, "bytes=", 10, kWhole, 0, 0},
        {__LINE__, "bytes=,", 10, kWhole, 0, 0},
        {__LINE__, "bytes=-", 10, kWhole, 0, 0},
        {__LINE__, "bytes=5", 10, kWhole, 0, 0},
        {__LINE__, "bytes=5-3", 10, kWhole, 0, 0},
        {__LINE__, "bytes=a-3", 10, kWhole, 0, 0},
        {__LINE__, "bytes=3-a", 10, kWhole, 0, 0},
        {__LINE__, "bytes=--3", 10, kWhole, 0, 0},
        {__LINE__, "bytes=-3-", 10, kWhole, 0, 0},
        {__LINE__, "bytes=+1-3", 10, kWhole, 0, 0},
        {__LINE__, "bytes=1 -3", 10, kWhole, 0, 0},
        {__LINE__, "bytes=1-3x", 10, kWhole, 0, 0},
        {__LINE__, "", 10, kWhole, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A first byte of 0 is a valid answer, so the start value has to differ from it for an
        // unwritten result to show.
        ByteRange part = {-1, -1};
        // Two kinds of failure are kept apart: 5-3 is malformed and gives the whole file, while
        // 10- on 10 bytes is well formed but starts past the last byte, 9, and cannot be
        // satisfied.
        EXPECT_EQ(parseRange(c.value, c.size, part), c.result) << c.value;
        if (c.result == kPart) {
            EXPECT_EQ(part.first, c.first) << c.value;
            EXPECT_EQ(part.length, c.length) << c.value;
        }
    }
}

/* decideFileAnswer */

constexpr long long kTime = 1700000000;
// The same moment as kTime, so the two must be changed together. In the rows below another
// spelling of this moment fails as If-Range, which needs the exact text, but is accepted as
// If-Modified-Since.
constexpr const char* kDate = "Tue, 14 Nov 2023 22:13:20 GMT";

TEST(FileAnswerChoice, MethodConditionsAndRange) {
    struct Case {
        int line;
        const char* text;
        std::string headers;
        FileStatus status;
        // length is the size of the chosen part and send is how much body follows; a HEAD request
        // separates them, with 100 and 0.
        long long first, length, send;
    };
    const auto kOk = FileStatus::kOk;
    const auto kPartial = FileStatus::kPartial;
    const auto kNotModified = FileStatus::kNotModified;
    const auto kUnsatisfiable = FileStatus::kUnsatisfiable;
    const std::string range = "Range: bytes=10-19\r\n";
    // If-Modified-Since is settled before Range: with the file's own time the answer is 304 in
    // spite of a range, with one second less the range is served. If-None-Match puts
    // If-Modified-Since out of play even when it does not match, and only a bare * gives 304. A
    // repeated Range or If-Modified-Since, or a Range folded over two lines, is ignored, which
    // leaves the full 200.
    const Case cases[] = {
        {__LINE__, "GET /f", "", kOk, 0, 100, 100},
        {__LINE__, "HEAD /f", "", kOk, 0, 100, 0},
        {__LINE__, "GET /f", range, kPartial, 10, 10, 10},
        {__LINE__, "GET /f", "range:  bytes=-5 \r\n", kPartial, 95, 5, 5},
        {__LINE__, "GET /f", "Range: bytes=100-\r\n", kUnsatisfiable, 0, 0, 0},
        {__LINE__, "GET /f", "Range: bytes=0-1,5-6\r\n", kOk, 0, 100, 100},
        {__LINE__, "GET /f", "Range: bytes=x\r\n", kOk, 0, 100, 100},
        {__LINE__, "GET /f", range + range, kOk, 0, 100, 100},
        {__LINE__, "GET /f", "Range: bytes=10-\r\n 19\r\n", kOk, 0, 100, 100},
        // Ranges are for GET alone.
        {__LINE__, "HEAD /f", range, kOk, 0, 100, 0},
        {__LINE__, "POST /f", range, kOk, 0, 100, 100},
        // If-Range: this file's Last-Modified, exactly.
        {__LINE__, "GET /f", range + "If-Range: " + kDate + "\r\n", kPartial, 10, 10, 10},
        {__LINE__, "GET /f", range + "If-Range: Tue, 14 Nov 2023 22:13:19 GMT\r\n", kOk, 0,
         100, 100},
        {__LINE__, "GET /f", range + "If-Range: Tuesday, 14-Nov-23 22:13:20 GMT\r\n", kOk, 0,
         100, 100},
        {__LINE__, "GET /f", range + "If-Range: \"abc\"\r\n", kOk, 0, 100, 100},
        {__LINE__, "GET /f", "If-Range: " + std::string(kDate) + "\r\n", kOk, 0, 100, 100},
        // If-Modified-Since: not earlier than the file's time.
        {__LINE__, "GET /f", "If-Modified-Since: " + std::string(kDate) + "\r\n", kNotModified,
         0, 0, 0},
        {__LINE__, "HEAD /f", "If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n",
         kNotModified, 0, 0, 0},
        {__LINE__, "GET /f", "If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT\r\n",
         kNotModified, 0, 0, 0},
        {__LINE__, "GET /f", "If-Modified-Since: Tue Nov 14 22:13:20 2023\r\n", kNotModified, 0,
         0, 0},
        {__LINE__, "GET /f", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", kOk, 0,
         100, 100},
        {__LINE__, "GET /f", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n" + range,
         kPartial, 10, 10, 10},
        {__LINE__, "GET /f", "If-Modified-Since: " + std::string(kDate) + "\r\n" + range,
         kNotModified, 0, 0, 0},
        {__LINE__, "GET /f", "If-Modified-Since: yesterday\r\n", kOk, 0, 100, 100},
        {__LINE__, "GET /f",
         "If-Modified-Since: " + std::string(kDate) + "\r\nIf-Modified-Since: " + kDate +
             "\r\n",
         kOk, 0, 100, 100},
        {__LINE__, "GET /f",
         "If-None-Match: \"x\"\r\nIf-Modified-Since: " + std::string(kDate) + "\r\n", kOk, 0,
         100, 100},
        {__LINE__, "POST /f", "If-Modified-Since: " + std::string(kDate) + "\r\n", kOk, 0, 100,
         100},
        {__LINE__, "GET /f", "If-None-Match: *\r\n", kNotModified, 0, 0, 0},
        {__LINE__, "HEAD /f", "If-None-Match: *\r\n" + range, kNotModified, 0, 0, 0},
        {__LINE__, "GET /f", "If-None-Match: \"*\"\r\n", kOk, 0, 100, 100},
        {__LINE__, "POST /f", "If-None-Match: *\r\n", kOk, 0, 100, 100},
        {__LINE__, "get /f", range, kOk, 0, 100, 100},  // methods are case-sensitive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FileAnswer a = decideFileAnswer(c.text, c.headers, 100, kTime, kDate);
        EXPECT_EQ(static_cast<int>(a.status), static_cast<int>(c.status));
        EXPECT_EQ(a.first, c.first);
        EXPECT_EQ(a.length, c.length);
        EXPECT_EQ(a.send, c.send);
        // size stays the full length even when nothing is sent, since a 416 still has to name it
        // in Content-Range.
        EXPECT_EQ(a.size, 100);
    }
}

/* buildFileHeader */

TEST(FileHeader, ExactBytes) {
    // Shared by the 200 and 206 answers. A 304 carries only the first two of these lines and a 416
    // none, so those rows spell theirs out.
    const std::string lines = std::string("Last-Modified: ") + kDate +
                              "\r\nCache-Control: no-cache\r\nAccept-Ranges: bytes\r\n";
    struct Case {
        int line;
        // In braces: status, first, length, send, size. The row with 9, 0, 9 shows that
        // Content-Length comes from length and not from send.
        FileAnswer answer;
        const char* path;
        std::string header;
    };
    // The last byte in Content-Range is first + length - 1: 4294967295 + 2 - 1 = 4294967296. In
    // the longest row first + length is exactly LLONG_MAX, so the sum still fits before 1 is taken
    // off. The two blanks before text/html belong to the expected bytes.
    const Case cases[] = {
        {__LINE__, {FileStatus::kOk, 0, 12, 12, 12}, "/notes.txt",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain;charset=utf-8\r\nContent-Encoding: none\r\n"
         "Connection: Close\r\nContent-Length: 12\r\n" + lines + "\r\n"},
        {__LINE__, {FileStatus::kOk, 0, 9, 0, 9}, "/index.html",
         "HTTP/1.1 200 OK\r\nContent-Type:  text/html;charset=utf-8\r\nContent-Encoding: none\r\n"
         "Connection: Close\r\nContent-Length: 9\r\n" + lines + "\r\n"},
        {__LINE__, {FileStatus::kPartial, 4294967295LL, 2, 2, 4294967297LL}, "/big.mkv",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: video/x-matroska;charset=utf-8\r\n"
         "Content-Encoding: none\r\nConnection: Close\r\nContent-Length: 2\r\n" + lines +
             "Content-Range: bytes 4294967295-4294967296/4294967297\r\n\r\n"},
        {__LINE__, {FileStatus::kPartial, 0, 1, 1, 10}, "/a",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream;charset=utf-8"
         "\r\nContent-Encoding: none\r\nConnection: Close\r\nContent-Length: 1\r\n" + lines +
             "Content-Range: bytes 0-0/10\r\n\r\n"},
        {__LINE__, {FileStatus::kNotModified, 0, 0, 0, 10}, "/a.css",
         std::string("HTTP/1.1 304 Not Modified\r\nConnection: Close\r\nLast-Modified: ") + kDate +
             "\r\nCache-Control: no-cache\r\n\r\n"},
        {__LINE__, {FileStatus::kUnsatisfiable, 0, 0, 0, 2147483648LL}, "/a.css",
         "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: Close\r\nContent-Length: 0\r\n"
         "Content-Range: bytes */2147483648\r\n\r\n"},
        // The longest there can be.
        {__LINE__, {FileStatus::kPartial, LLONG_MAX - 1, 1, 1, LLONG_MAX}, "/x.webmanifest",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: application/manifest+json;charset=utf-8"
         "\r\nContent-Encoding: none\r\nConnection: Close\r\nContent-Length: 1\r\n" + lines +
             "Content-Range: bytes 9223372036854775806-9223372036854775806/9223372036854775807"
             "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(std::string(buildFileHeader(c.answer, c.path, kDate)), c.header);
    }
}

}  // namespace
}  // namespace pellux
