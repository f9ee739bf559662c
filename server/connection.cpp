// The header reader, and a connection's first console lines.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "table.h"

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

// Every connection's first two lines.
#define PELLUX_CONNECTED_LINES " I got a connection from (%s , %d)\n[tessora] handle request!\n"

void handleConnection(int socket, const Peer& peer, RequestBuffer& buffer,
                      const RouteTable& routes) {
    char dotted[16];
    dottedQuad(peer.address, dotted);
    say(PELLUX_CONNECTED_LINES, dotted, peer.port);
    dispatchRequest(socket, buffer, peer.address, routes);
}

std::size_t readFailedBlock(const Peer& peer, ConnectionEnd end, char (&out)[kFailedBlockSize]) {
    char dotted[16];
    dottedQuad(peer.address, dotted);
    const char* why = end == ConnectionEnd::kGaveWayReading
                          ? "gave way to a waiting connection"
                      : end == ConnectionEnd::kRefused ? "refused: its host holds the most connections"
                                                       : "fail";
    int n = std::snprintf(out, sizeof out, PELLUX_CONNECTED_LINES "[tessora] Error! read http request %s!\n",
                          dotted, peer.port, why);
    // The longest address, port and reason fit (kFailedBlockSize).
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

}  // namespace pellux
