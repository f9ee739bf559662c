// The header reader, and a connection's answer once its header is read.
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "slot.h"

namespace pellux {

std::size_t findHeaderEnd(const char* data, std::size_t received, std::size_t searched) {
    // The terminator may straddle the previous read: back up three bytes.
    // A plain scan, not memmem: its two-way search costs the board's binary
    // a kilobyte and a half for a four-byte needle.
    std::size_t at = searched > 3 ? searched - 3 : 0;
    while (received >= at + 4) {
        const void* cr = std::memchr(data + at, '\r', received - at - 3);
        if (cr == nullptr) return 0;
        at = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
        if (std::memcmp(data + at, "\r\n\r\n", 4) == 0) return at + 4;
        ++at;
    }
    return 0;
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
    char dotted[16];
    dottedQuad(peer.address, dotted);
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
