// The send path. Connections are non-blocking and nothing here waits: what
// the socket does not take at once waits in the outbox, and the loop sends
// it in turns when the socket has room, between the other clients' turns.
// The kernel's tcp_info: the C library's may lack the bytes acknowledged.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "table.h"

namespace pellux {

namespace {

// At most 1 GiB a call: the count is 32 bits wide on the device.
static_assert(kTurnBytes <= std::size_t{1} << 30);

// Sends what it can at once; the rest waits in the outbox's tail behind
// whatever already waits there. False, with errno set, when the peer has
// gone or the rest does not fit (no answer sends that much).
bool queueBytes(int socket, const char* data, std::size_t length) {
    Answer& answer = outbox().answer;
    std::size_t sent = 0;
    while (answer.done()) {
        ssize_t n = ::send(socket, data, length, 0);
        if (n >= 0) {
            sent = static_cast<std::size_t>(n);
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;  // reset, gone
    }
    answer.queued += sent;
    if (sent == length) return true;
    std::size_t rest = length - sent;
    if (answer.left != 0 || answer.tailEnd + rest > kTailSize) {
        errno = ENOBUFS;
        return false;
    }
    std::memcpy(outbox().tail + answer.tailEnd, data + sent, rest);
    answer.tailEnd = static_cast<std::uint16_t>(answer.tailEnd + rest);
    return true;
}

}  // namespace

bool sendText(int socket, std::string_view text) {
    return queueBytes(socket, text.data(), text.size());
}

bool sendWithBody(int socket, std::string_view header, const char* body, std::size_t length,
                  bool* headerSent) {
    // One call for both: on a slow core every system call counts.
    char out[kHeaderBufferSize + kSmallBodySize];
    std::memcpy(out, header.data(), header.size());
    if (length != 0) std::memcpy(out + header.size(), body, length);
    unsigned long long before = outbox().answer.queued;
    bool all = queueBytes(socket, out, header.size() + length);
    if (headerSent != nullptr) *headerSent = all || outbox().answer.queued - before >= header.size();
    return all;
}

bool bytesAcked(int socket, unsigned long long& acked) {
    struct tcp_info info;
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return false;  // Linux before 4.1, or an emulator that passes only an int
    acked = info.tcpi_bytes_acked;
    return true;
}

void paceSocket(int socket, int lowWater) {
    // Without it (Linux before 3.12) the kernel's own buffer paces the turns.
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
}

ConnectionEvent sendTurn(int socket, Answer& answer, char* tail, int& error) {
    error = 0;
    std::size_t turn = 0;
    for (;;) {
        TurnStep step = nextStep(answer);
        ssize_t n = 0;
        switch (step.kind) {
        case TurnStep::kNone:
            return ConnectionEvent::kAnswerSent;
        case TurnStep::kSendTail:
            n = ::send(socket, tail + answer.tailAt, step.count, 0);
            break;
        case TurnStep::kSendFile: {
            off_t offset = static_cast<off_t>(step.offset);
            n = ::sendfile(socket, answer.file, &offset, step.count);
            // The kernel cannot send this file directly (some FUSE and older
            // file systems): read and send it from here on.
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                answer.copying = true;
                continue;
            }
            break;
        }
        case TurnStep::kReadFile:
            n = ::pread(answer.file, tail, step.count, static_cast<off_t>(step.offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                return ConnectionEvent::kPeerGone;
            }
            if (n == 0) return ConnectionEvent::kShrank;
            readIntoTail(answer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ConnectionEvent::kRoom;
            error = errno;
            return ConnectionEvent::kPeerGone;
        }
        if (n == 0 && step.kind == TurnStep::kSendFile) return ConnectionEvent::kShrank;
        tookBytes(answer, step, static_cast<std::size_t>(n));
        turn += static_cast<std::size_t>(n);
        if (answer.done()) return ConnectionEvent::kAnswerSent;
        // One sendfile a turn; the tail and copied chunks until the socket
        // is full or a turn's worth went.
        if (static_cast<std::size_t>(n) < step.count || step.kind == TurnStep::kSendFile ||
            turn >= kTurnBytes)
            return ConnectionEvent::kRoom;
    }
}

namespace {

// A file small enough to go out with its header in one send: read straight
// in after the header.
int sendSmallFile(int socket, int fd, std::size_t size, std::string_view header,
                  const char* headerFailure, const char* dataFailure) {
    char body[kSmallBodySize];
    body[0] = 0;  // an empty file sends none of it, but the copy is handed it
    std::size_t length = 0;
    while (length < size) {
        ssize_t got = ::read(fd, body + length, size - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // As from the chunked send: the header alone, then the report.
            int error = errno;
            sendText(socket, header);
            errno = error;
            reportSystemError(dataFailure);
            return kShortSend;
        }
        if (got == 0) break;  // it shrank: send what there is
        length += static_cast<std::size_t>(got);
    }
    bool headerSent;
    if (!sendWithBody(socket, header, body, length, &headerSent)) {
        reportSystemError(headerSent ? dataFailure : headerFailure);
        return kShortSend;
    }
    if (length == size) return kSent;
    reportFailure(dataFailure, "the file shrank while it was sent");
    return kShortSend;
}

}  // namespace

int streamFile(int socket, int fd, long long size, const char* path, const char* headerFailure,
               const char* dataFailure) {
    return streamFile(socket, fd, buildOkHeader(size, path), 0, size, headerFailure, dataFailure);
}

int streamFile(int socket, int fd, std::string_view header, long long offset, long long length,
               const char* headerFailure, const char* dataFailure) {
    // Read straight in after the header: only from the start, as the file's
    // position is there and no call may move it.
    if (header.empty() || (offset == 0 && length <= static_cast<long long>(kSmallBodySize))) {
        int status = kShortSend;
        if (header.empty())
            reportSystemError(headerFailure);
        else
            status = sendSmallFile(socket, fd, static_cast<std::size_t>(length), header,
                                   headerFailure, dataFailure);
        ::close(fd);
        return status;
    }
    // The header waits in the corked socket and leaves with the file's
    // first bytes; the kernel then sends the file without copying it here.
    if (!sendText(socket, header)) {
        reportSystemError(headerFailure);
        ::close(fd);
        return kShortSend;
    }
    // Never more than announced, even if the file grows meanwhile.
    Answer& answer = outbox().answer;
    answer.file = fd;
    answer.offset = offset;
    answer.left = length;
    answer.failure = dataFailure;
    // The first turn at once: a file the socket takes whole costs no more.
    int error;
    ConnectionEvent event = sendTurn(socket, answer, outbox().tail, error);
    if (event == ConnectionEvent::kRoom) return kSent;
    ::close(fd);
    answer = Answer{};
    if (event == ConnectionEvent::kAnswerSent) return kSent;
    if (event == ConnectionEvent::kShrank) {
        reportFailure(dataFailure, "the file shrank while it was sent");
    } else {
        errno = error;
        reportSystemError(dataFailure);
    }
    return kShortSend;
}

}  // namespace pellux
