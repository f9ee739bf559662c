// One connection: read the request header within its budget, then dispatch.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server.h"

namespace pellux {

std::size_t findHeaderEnd(const char* data, std::size_t received, std::size_t searched) {
    // The terminator may straddle the previous read: back up three bytes.
    std::size_t from = searched > 3 ? searched - 3 : 0;
    if (received < from + 4) return 0;
    const void* hit = ::memmem(data + from, received - from, "\r\n\r\n", 4);
    if (hit == nullptr) return 0;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - data) + 4;
}

namespace {

long long nowMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ReadEnd _readData(int socket, RequestBuffer& buffer, const ReadLimits& limits) {
    std::size_t received = 0;
    // The clock is read only once a receive would block: a request that
    // arrived with its connection (nearly all of them) costs no clock read
    // and no poll. The budget starts then, a few microseconds after accept.
    long long start = -1;
    bool someoneWaits = false;
    for (;;) {
        std::size_t room = kMaxRequestBytes - received;
        std::size_t want = room < kReadChunk ? room : kReadChunk;
        ssize_t got = ::recv(socket, buffer.data() + received, want, MSG_DONTWAIT);
        if (got > 0) {
            std::size_t searched = received;
            received += static_cast<std::size_t>(got);
            if (findHeaderEnd(buffer.data(), received, searched) != 0) return ReadEnd::kComplete;
            // The buffer is full and still holds no terminator.
            if (received >= kMaxRequestBytes) return ReadEnd::kTooLong;
            continue;
        }
        if (got == 0) return ReadEnd::kClosed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadEnd::kFailed;

        // Nothing to read yet: wait, within one budget for the whole header,
        // so a client that trickles bytes gets no more time than one that
        // sends nothing.
        long long now = nowMs();
        if (start < 0) start = now;
        long long left = start + limits.budgetMs - now;
        if (left <= 0) return ReadEnd::kTimedOut;
        int wait = static_cast<int>(left);
        struct pollfd waits[2] = {{socket, POLLIN, 0}, {limits.listener, POLLIN, 0}};
        nfds_t count = 1;
        if (someoneWaits) {
            // Another client is queued behind this incomplete header: it
            // gets the grace, no more (see kGiveWayGraceMs).
            long long grace = start + limits.graceMs - now;
            if (grace <= 0) return ReadEnd::kGaveWay;
            if (grace < wait) wait = static_cast<int>(grace);
        } else if (limits.listener >= 0) {
            count = 2;  // also wake when a connection queues up
        }
        int ready = ::poll(waits, count, wait);
        if (ready < 0 && errno != EINTR) return ReadEnd::kFailed;
        if ((waits[0].revents & POLLNVAL) != 0) return ReadEnd::kFailed;
        if (count == 2 && (waits[1].revents & POLLIN) != 0) someoneWaits = true;
    }
}

int handleConnection(int socket, std::uint32_t peer, const RouteEntry* routes, int listener) {
    RequestBuffer requestBuffer{};
    std::printf("[tessora] handle request!\n");
    ReadLimits limits;
    limits.listener = listener;
    ReadEnd end = _readData(socket, requestBuffer, limits);
    if (end == ReadEnd::kGaveWay) {
        std::printf("[tessora] Error! read http request gave way to a waiting connection!\n");
        return kReadFailed;
    }
    if (end != ReadEnd::kComplete) {
        std::printf("[tessora] Error! read http request fail!\n");
        return kReadFailed;
    }
    dispatchRequest(socket, requestBuffer, peer, routes);
    return 0;
}

}  // namespace pellux
