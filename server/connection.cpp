// One connection: its request header, read as it arrives, then its answer.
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

ReadEnd readArrived(int socket, RequestBuffer& buffer, std::size_t& received) {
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
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadEnd::kPending;
        return ReadEnd::kFailed;
    }
}

long long monotonicMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ReadEnd _readData(int socket, RequestBuffer& buffer, int budgetMs) {
    std::size_t received = 0;
    // The clock is read only once a receive would block: a request that
    // arrived with its connection (nearly all of them) costs no clock read
    // and no poll.
    long long start = -1;
    for (;;) {
        ReadEnd end = readArrived(socket, buffer, received);
        if (end != ReadEnd::kPending) return end;
        // One budget for the whole header, so a client that trickles bytes
        // gets no more time than one that sends nothing.
        long long now = monotonicMs();
        if (start < 0) start = now;
        long long left = start + budgetMs - now;
        if (left <= 0) return ReadEnd::kTimedOut;
        struct pollfd wait = {socket, POLLIN, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return ReadEnd::kFailed;
        if ((wait.revents & POLLNVAL) != 0) return ReadEnd::kFailed;
    }
}

int handleConnection(int socket, const Peer& peer, RequestBuffer& buffer, ReadEnd end,
                     const RouteTable& routes) {
    std::printf("[tessora] handle request!\n");
    if (end == ReadEnd::kGaveWay) {
        std::printf("[tessora] Error! read http request gave way to a waiting connection!\n");
        return kReadFailed;
    }
    if (end != ReadEnd::kComplete) {
        std::printf("[tessora] Error! read http request fail!\n");
        return kReadFailed;
    }
    dispatchRequest(socket, buffer, peer.address, routes);
    return 0;
}

}  // namespace pellux
