// Start page (get_page) and activity log (print_log).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "../server/server.h"
#include "endpoints.h"

namespace pellux {

namespace {

// The longest prefix: the most digits of a time, and its sign.
constexpr std::size_t kLongestTime = std::numeric_limits<long long>::digits10 + 2;
constexpr std::size_t kLongestPrefix = sizeof "\n <time: > " - 1 + kLongestTime;
// An entry's text is a parameter value; kParamValueSize counts the NUL.
static_assert(kLongestPrefix + kParamValueSize <= kLogEntrySize,
              "the longest log entry must fit its buffer");

}  // namespace

std::size_t formatLogEntry(char* out, std::size_t size, long long now, const char* text) {
    int n = std::snprintf(out, size, "\n <time: %lld> %s", now, text);
    if (n < 0 || static_cast<std::size_t>(n) >= size) return 0;
    return static_cast<std::size_t>(n);
}

bool logNeedsRotation(long long size, std::size_t entry, long long limit) {
    return limit > 0 && size > 0 && size + static_cast<long long>(entry) > limit;
}

namespace {

// O_NONBLOCK: a FIFO without a reader fails instead of stalling us.
int openLog() {
    return ::open(endpointSettings().logFile.data(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK,
                  0666);
}

// "<log>.1" beside the file the log's links lead to. False, with errno
// set, when it does not fit.
bool olderLogPath(std::array<char, kPathSize>& log, std::array<char, kPathSize>& older) {
    if (!resolveLinks(endpointSettings().logFile, log)) return false;
    int n = std::snprintf(older.data(), older.size(), "%s.1", log.data());
    if (n < 0 || static_cast<std::size_t>(n) >= older.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Moves a full log aside (replacing an older one) and opens a new one.
// The descriptor of the new log, or -1 with errno set.
int rotateLog(int fd) {
    ::close(fd);
    std::array<char, kPathSize> log;
    std::array<char, kPathSize> older;
    if (!olderLogPath(log, older) || ::rename(log.data(), older.data()) != 0) return -1;
    return openLog();
}

}  // namespace

bool appendLog(const char* text) {
    char entry[kLogEntrySize];
    std::size_t length =
        formatLogEntry(entry, sizeof entry, static_cast<long long>(std::time(nullptr)), text);
    if (length == 0) {
        errno = EOVERFLOW;
        return false;
    }
    int fd = openLog();
    if (fd < 0) return false;
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && logNeedsRotation(static_cast<long long>(st.st_size), length,
                                    endpointSettings().logLimit)) {
        fd = rotateLog(fd);
        if (fd < 0) return false;
        regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    // One write, so an entry is never split by another writer.
    ssize_t written = ::write(fd, entry, length);
    int cause = written < 0 ? errno : ENOSPC;
    // A full disk may take part of an entry: take it back, so that the log
    // holds whole entries only.
    if (written > 0 && written < static_cast<ssize_t>(length) && regular)
        (void)::ftruncate(fd, st.st_size);
    ::close(fd);
    if (written == static_cast<ssize_t>(length)) return true;
    errno = cause;
    return false;
}

bool removeLog() {
    // The log goes where it is named, its older half where the links lead.
    std::array<char, kPathSize> log;
    std::array<char, kPathSize> older;
    // Found before the link itself goes; a log whose links go nowhere
    // useful was never moved aside.
    bool hasOlder = olderLogPath(log, older);
    if (removeFile(endpointSettings().logFile.data()) == Removal::kFailed) return false;
    return !hasOlder || removeFile(older.data()) != Removal::kFailed;
}

int getPage(int socket, const QueryParamTable& params) {
    std::array<char, kPathSize> path = {};
    // Presence alone refuses the page, whatever the value (even one too long).
    if (lookupParam("not_approved", params) != nullptr) {
        sendText(socket, buildNotFoundHeader("User not approved !!"));
        return kNotApproved;
    }
    const char* page = lookupValue("get_page", params);
    int fd = -1;
    long long size = 0;
    if (page != nullptr && !hasParentSegment(page)) {
        const char* appDir = endpointSettings().appDir.data();
        int n = std::snprintf(path.data(), path.size(), "%s%s", appDir, page);
        if (n >= 0 && static_cast<std::size_t>(n) < path.size())
            fd = openRegularFile(path.data(), size);
    }
    if (fd < 0) {
        say("[tessora]Error ! Tessora main page not exist !!\n");
        return kFileMissing;
    }
    // No path: pages always go out as text/html, whatever their suffix.
    return streamFile(socket, fd, size, nullptr, "send header to main page!",
                      "send data to main page!");
}

int printLog(int socket, const QueryParamTable& params) {
    const char* text = lookupValue("htmlLog", params);
    if (text != nullptr) {
        say("log is %s\n", text);
        bool clean = std::strcmp(text, "CLEAN") == 0;
        if (!(clean ? removeLog() : appendLog(text))) {
            reportSystemError(clean ? "[tessora]clean log!" : "[tessora]write log!");
            sendText(socket,
                     buildQuietNotFoundHeader(clean ? "Log not cleaned !!" : "Log not written !!"));
            return kSent;  // the refusal went
        }
    }
    sendText(socket, buildOkHeader(0, nullptr));
    return kSent;
}

}  // namespace pellux
