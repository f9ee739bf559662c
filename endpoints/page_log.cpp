// Start page (get_page) and activity log (print_log).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "../server/server.h"
#include "endpoints.h"

namespace pellux {

std::size_t formatLogEntry(char* out, std::size_t size, long long now, const char* text) {
    int n = std::snprintf(out, size, "\n <time: %lld> %s", now, text);
    if (n < 0 || static_cast<std::size_t>(n) >= size) return 0;
    return static_cast<std::size_t>(n);
}

void appendLog(const char* text) {
    char entry[64 + kParamValueSize];
    std::size_t length =
        formatLogEntry(entry, sizeof entry, static_cast<long long>(std::time(nullptr)), text);
    if (length == 0) return;
    // O_NONBLOCK: a FIFO without a reader fails instead of stalling us.
    int fd = ::open(settings.logFile.data(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC,
                    0666);
    if (fd < 0) return;
    // One write, so an entry is never split by another writer.
    (void)!::write(fd, entry, length);
    ::close(fd);
}

void removeLog() { ::unlink(settings.logFile.data()); }

int getPage(int socket, const QueryParamTable& params) {
    std::array<char, kPathSize> path = {};
    // Presence alone refuses the page, whatever the value (even one too long).
    if (lookupParam("not_approved", params) != nullptr) {
        sendText(socket, buildNotFoundHeader("User not approved !!"));
        return kNotApproved;
    }
    const char* page = lookupValue("get_page", params);
    int fd = -1;
    if (page != nullptr && !hasParentSegment(page)) {
        int n = std::snprintf(path.data(), path.size(), "%s%s", settings.appDir.data(), page);
        if (n >= 0 && static_cast<std::size_t>(n) < path.size()) fd = openRegularFile(path.data());
    }
    if (fd < 0) {
        std::printf("[tessora]Error ! Tessora main page not exist !!\n");
        return kFileMissing;
    }
    // No path: pages always go out as text/html, whatever their suffix.
    return streamFile(socket, fd, nullptr, "send header to main page!", "send data to main page!");
}

int printLog(int socket, const QueryParamTable& params) {
    const char* text = lookupValue("htmlLog", params);
    if (text != nullptr) {
        std::printf("log is %s\n", text);
        if (std::strcmp(text, "CLEAN") == 0)
            removeLog();
        else
            appendLog(text);
    }
    sendText(socket, buildOkHeader(0, nullptr));
    return kSent;
}

}  // namespace pellux
