// Which part of a static file a request asks for, and whether the client's
// copy is still good.
#include <climits>

#include "file_answer.h"
#include "server.h"

namespace pellux {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits at the start of `s`, held at LLONG_MAX past it; how many there
// were in `count`.
long long readNumber(std::string_view s, std::size_t& count) {
    long long value = 0;
    count = 0;
    while (count < s.size() && isDigit(s[count])) {
        int digit = s[count] - '0';
        value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
        ++count;
    }
    return value;
}

// One range of the list, trimmed and not empty.
RangeResult parseOne(std::string_view range, long long size, ByteRange& part) {
    std::size_t count;
    if (range.front() == '-') {
        long long suffix = readNumber(slice(range, 1), count);
        if (count == 0 || count + 1 != range.size()) return RangeResult::kWhole;
        if (suffix == 0 || size == 0) return RangeResult::kUnsatisfiable;
        part.length = suffix < size ? suffix : size;
        part.first = size - part.length;
        return RangeResult::kPart;
    }
    long long first = readNumber(range, count);
    if (count == 0 || count == range.size() || range[count] != '-') return RangeResult::kWhole;
    std::string_view rest = slice(range, count + 1);
    long long last = LLONG_MAX;
    if (!rest.empty()) {
        last = readNumber(rest, count);
        if (count != rest.size() || last < first) return RangeResult::kWhole;
    }
    if (first >= size) return RangeResult::kUnsatisfiable;
    if (last > size - 1) last = size - 1;
    part.first = first;
    part.length = last - first + 1;
    return RangeResult::kPart;
}

}  // namespace

RangeResult parseRange(std::string_view value, long long size, ByteRange& part) {
    constexpr std::string_view kUnit = "bytes=";
    if (!startsWithIgnoringCase(value, kUnit)) return RangeResult::kWhole;
    std::string_view set = slice(value, kUnit.size());
    // A list may hold empty elements ("bytes=0-9,"); only one range is served.
    std::string_view only;
    std::size_t pos = 0;
    while (pos <= set.size()) {
        std::size_t comma = set.find(',', pos);
        if (comma == std::string_view::npos) comma = set.size();
        std::string_view range = trimBlanks(slice(set, pos, comma - pos));
        pos = comma + 1;
        if (range.empty()) continue;
        if (!only.empty()) return RangeResult::kWhole;  // several ranges
        only = range;
    }
    if (only.empty()) return RangeResult::kWhole;
    return parseOne(only, size, part);
}

FileAnswer decideFileAnswer(std::string_view requestText, std::string_view headers,
                            long long size, long long mtime, std::string_view lastModified) {
    std::string_view method = requestMethod(requestText);
    bool head = method == "HEAD";
    FileAnswer whole = {FileStatus::kOk, 0, size, head ? 0 : size, size};
    // Any other method gets the file as it always did.
    if (!head && method != "GET") return whole;

    enum { kModifiedSince, kNoneMatch, kRange, kIfRange, kFields };
    static constexpr std::string_view kNames[kFields] = {"If-Modified-Since", "If-None-Match",
                                                         "Range", "If-Range"};
    HeaderField fields[kFields];
    findHeaders(headers, kNames, fields, kFields);

    // With no entity tags, an If-None-Match matches only as "*" (any copy
    // of a file that exists); it makes If-Modified-Since count for
    // nothing, as HTTP asks.
    const FileAnswer notModified = {FileStatus::kNotModified, 0, 0, 0, size};
    const HeaderField& noneMatch = fields[kNoneMatch];
    if (noneMatch.count == 1 && !noneMatch.folded && noneMatch.value == "*") return notModified;
    const HeaderField& since = fields[kModifiedSince];
    long long sinceSeconds;
    if (since.count == 1 && !since.folded && noneMatch.count == 0 &&
        parseHttpDate(since.value, sinceSeconds) && mtime <= sinceSeconds)
        return notModified;

    // Ranges are for GET alone: a HEAD is told of the whole file.
    const HeaderField& range = fields[kRange];
    if (head || range.count != 1 || range.folded) return whole;
    const HeaderField& ifRange = fields[kIfRange];
    if (ifRange.count != 0 &&
        (ifRange.count != 1 || ifRange.folded || ifRange.value != lastModified))
        return whole;
    ByteRange part = {0, 0};
    switch (parseRange(range.value, size, part)) {
    case RangeResult::kPart:
        return {FileStatus::kPartial, part.first, part.length, part.length, size};
    case RangeResult::kUnsatisfiable:
        return {FileStatus::kUnsatisfiable, 0, 0, 0, size};
    case RangeResult::kWhole:
        break;
    }
    return whole;
}

}  // namespace pellux
