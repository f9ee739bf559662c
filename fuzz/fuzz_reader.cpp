// The header terminator search, fed the way the reader feeds it: in pieces
// of at most 1024 bytes, 4095 at most in all. Whatever the pieces, it must
// agree with one search over everything received. Then the same data goes
// through _readData over a socket pair, one packet per piece (when there
// are not too many pieces).
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "check.h"
#include "server/table.h"

using namespace pellux;

namespace {

constexpr std::size_t kMaxPackets = 64;

struct Input {
    std::vector<std::size_t> pieces;  // sizes, used in turn
    std::string_view data;
};

// Byte 0: how many size bytes follow (0..15). Each size byte b gives a
// piece of 1 + b * 4 bytes (1..1021), or 1024 for 255.
Input decode(const std::uint8_t* bytes, std::size_t size) {
    Input in;
    std::size_t n = size > 0 ? bytes[0] % 16 : 0;
    std::size_t pos = size > 0 ? 1 : 0;
    for (std::size_t i = 0; i < n && pos < size; ++i, ++pos)
        in.pieces.push_back(bytes[pos] == 255 ? kReadChunk : 1 + bytes[pos] * 4u);
    if (in.pieces.empty()) in.pieces.push_back(kReadChunk);
    std::size_t length = size - pos;
    if (length > kMaxRequestBytes) length = kMaxRequestBytes;
    in.data = std::string_view(reinterpret_cast<const char*>(bytes) + pos, length);
    return in;
}

// End of the first terminator in `data`, or 0.
std::size_t oneShot(std::string_view data) {
    std::size_t at = data.find("\r\n\r\n");
    return at == std::string_view::npos ? 0 : at + 4;
}

// Piece boundaries as the reader would see them: cumulative counts.
std::vector<std::size_t> boundaries(const Input& in) {
    std::vector<std::size_t> ends;
    std::size_t received = 0, i = 0;
    while (received < in.data.size()) {
        std::size_t piece = in.pieces[i++ % in.pieces.size()];
        if (piece > in.data.size() - received) piece = in.data.size() - received;
        received += piece;
        ends.push_back(received);
    }
    return ends;
}

void checkSearch(const Input& in, const std::vector<std::size_t>& ends) {
    RequestBuffer buffer{};
    std::size_t received = 0;
    for (std::size_t end : ends) {
        std::memcpy(buffer.data() + received, in.data.data() + received, end - received);
        std::size_t searched = received;
        received = end;
        std::size_t found = findHeaderEnd(buffer.data(), received, searched);
        FUZZ_CHECK(found == oneShot(in.data.substr(0, received)));
        if (found != 0) return;
    }
}

struct Writer {
    int fd;
    const Input* in;
    const std::vector<std::size_t>* ends;
    std::size_t sent;  // bytes the reader was given
    int error;         // of the send that failed, or 0
};

void* writePieces(void* arg) {
    Writer& w = *static_cast<Writer*>(arg);
    for (std::size_t end : *w.ends) {
        // Fails once the reader has stopped and closed its end.
        if (::send(w.fd, w.in->data.data() + w.sent, end - w.sent, MSG_NOSIGNAL) < 0) {
            w.error = errno;
            break;
        }
        w.sent = end;
    }
    // A receive that does not wait, on a SOCK_SEQPACKET socket, can report
    // the end while the last packet is being queued (the kernel looks at the
    // queue, then at the shutdown, with no lock held between): shut down
    // only once the reader has taken every packet, or has closed its end.
    int queued = 0;
    while (::ioctl(w.fd, SIOCOUTQ, &queued) == 0 && queued > 0) ::usleep(50);
    ::shutdown(w.fd, SHUT_WR);
    return nullptr;
}

// Each packet is one recv for the reader, so the pieces arrive as chosen.
void checkReadData(const Input& in, const std::vector<std::size_t>& ends) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0);
    Writer writer{fds[1], &in, &ends, 0, 0};
    // libFuzzer's periodic SIGALRM would cut the wait short (the server
    // installs no handlers, so it never sees EINTR). Held back meanwhile;
    // the writer inherits the mask.
    sigset_t alarm, old;
    ::sigemptyset(&alarm);
    ::sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, &old);
    pthread_t thread;
    FUZZ_CHECK(::pthread_create(&thread, nullptr, writePieces, &writer) == 0);
    RequestBuffer buffer{};
    // As the loop reads: what has arrived, each time the socket is readable.
    std::size_t received = 0;
    ReadEnd result;
    while ((result = _readData(fds[0], buffer, received)) == ReadEnd::kPending) {
        struct pollfd wait = {fds[0], POLLIN, 0};
        if (::poll(&wait, 1, 5000) <= 0) break;
    }
    ::close(fds[0]);
    ::pthread_join(thread, nullptr);
    ::close(fds[1]);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

    std::size_t end = oneShot(in.data);
    if ((result == ReadEnd::kComplete) != (end != 0))
        std::fprintf(stderr, "read ended %d after %zu of %zu bytes in %zu packets (writer: %s)\n",
                     static_cast<int>(result), writer.sent, in.data.size(), ends.size(),
                     writer.error != 0 ? std::strerror(writer.error) : "no error");
    FUZZ_CHECK((result == ReadEnd::kComplete) == (end != 0));
    // Everything up to the piece that completed the terminator (or all of
    // it) is in the buffer; the rest, and the final byte, are still zero.
    std::size_t stored = in.data.size();
    if (end != 0) {
        for (std::size_t e : ends)
            if (e >= end) {
                stored = e;
                break;
            }
    }
    FUZZ_CHECK(std::memcmp(buffer.data(), in.data.data(), stored) == 0);
    for (std::size_t i = stored; i < buffer.size(); ++i) FUZZ_CHECK(buffer[i] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Input in = decode(bytes, size);
    std::vector<std::size_t> ends = boundaries(in);
    checkSearch(in, ends);
    // Each packet costs a wake-up of the writer thread: keep it quick.
    if (ends.size() <= kMaxPackets) checkReadData(in, ends);
    return 0;
}
