// The header reader, and a connection's answer once its header is read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "slot.h"

namespace pellux {

std::size_t findHeaderEnd(const char* data, std::size_t received, std::size_t searched) {
    // The terminator may straddle the previous read: back up three bytes.
    std::size_t from = searched > 3 ? searched - 3 : 0;
    if (received < from + 4) return 0;
    const void* hit = ::memmem(data + from, received - from, "\r\n\r\n", 4);
    if (hit == nullptr) return 0;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - data) + 4;
}

ReadEnd _readData(int socket, RequestBuffer& buffer, std::size_t& received) {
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

int handleConnection(int socket, const Peer& peer, RequestBuffer& buffer, SlotEnd end,
                     const RouteTable& routes) {
    struct in_addr address;
    address.s_addr = htonl(peer.address);
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    say(" I got a connection from (%s , %d)\n", dotted, peer.port);
    say("[tessora] handle request!\n");
    if (end == SlotEnd::kGaveWayReading) {
        say("[tessora] Error! read http request gave way to a waiting connection!\n");
        return kReadFailed;
    }
    if (end != SlotEnd::kNone) {
        say("[tessora] Error! read http request fail!\n");
        return kReadFailed;
    }
    dispatchRequest(socket, buffer, peer.address, routes);
    return 0;
}

}  // namespace pellux
