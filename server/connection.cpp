// One connection: read the request header within its budget, then dispatch.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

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

int _readData(int socket, RequestBuffer& buffer, int budgetMs) {
    // One deadline for the whole header: a client that trickles bytes gets
    // no more time than one that sends nothing.
    const long long deadline = nowMs() + budgetMs;
    std::size_t received = 0;
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0) return -1;
        struct pollfd pfd = {socket, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) != 1) return -1;
        if ((pfd.revents & POLLNVAL) != 0) return -1;

        std::size_t room = kMaxRequestBytes - received;
        std::size_t want = room < kReadChunk ? room : kReadChunk;
        ssize_t got = ::recv(socket, buffer.data() + received, want, 0);
        if (got <= 0) return -1;
        std::size_t searched = received;
        received += static_cast<std::size_t>(got);
        if (findHeaderEnd(buffer.data(), received, searched) != 0) return 0;
        // The buffer is full and still holds no terminator.
        if (received >= kMaxRequestBytes) return -1;
    }
}

int handleConnection(int socket, std::uint32_t peer, const RouteEntry* routes) {
    RequestBuffer requestBuffer{};
    std::printf("[tessora] handle request!\n");
    if (_readData(socket, requestBuffer) != 0) {
        std::printf("[tessora] Error! read http request fail!\n");
        return kReadFailed;
    }
    dispatchRequest(socket, requestBuffer, peer, routes);
    return 0;
}

}  // namespace pellux
