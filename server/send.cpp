// The send path. Connections are non-blocking and nothing here waits: what
// the socket does not take at once is handed to the loop, which sends it
// in turns when the socket has room, between the other clients' turns.
// The kernel's tcp_info: the C library's may lack the bytes acknowledged.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "slot.h"

namespace pellux {

namespace {

// The answer of the handler under way, until the loop takes it.
Answer handoff;
char handoffTail[kTailSize];

bool underWay(const Answer& answer) { return !answer.done(); }

// At most 1 GiB a call: the count is 32 bits wide on the device.
static_assert(kTurnBytes <= std::size_t{1} << 30);

}  // namespace

bool sendBytes(int socket, const char* data, std::size_t length) {
    std::size_t sent = 0;
    // Bytes already waiting go first: these queue behind them.
    while (!underWay(handoff)) {
        ssize_t n = ::send(socket, data, length, 0);
        if (n >= 0) {
            sent = static_cast<std::size_t>(n);
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;  // reset, gone
    }
    handoff.queued += sent;
    if (sent == length) return true;
    std::size_t rest = length - sent;
    if (handoff.left != 0 || handoff.tailEnd + rest > kTailSize) {
        errno = ENOBUFS;  // no answer sends this much; none is cut silently
        return false;
    }
    std::memcpy(handoffTail + handoff.tailEnd, data + sent, rest);
    handoff.tailEnd = static_cast<std::uint16_t>(handoff.tailEnd + rest);
    return true;
}

bool sendText(int socket, std::string_view text) {
    // An empty view means a header that could not be built: nothing to send.
    if (text.empty()) return false;
    return sendBytes(socket, text.data(), text.size());
}

bool sendSmallResponse(int socket, std::string_view header, const char* body,
                       std::size_t length, bool& headerSent) {
    headerSent = false;
    if (header.empty() || length > kSmallBodySize) return false;
    // One call for both: on a slow core every system call counts.
    char out[kHeaderBufferSize + kSmallBodySize];
    std::memcpy(out, header.data(), header.size());
    if (length != 0) std::memcpy(out + header.size(), body, length);
    unsigned long long before = handoff.queued;
    bool all = sendBytes(socket, out, header.size() + length);
    headerSent = all || handoff.queued - before >= header.size();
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

void paceSocket(int socket) {
    // Without it (Linux before 3.12) the kernel's own buffer paces the turns.
    int lowWater = kUnsentLowWater;
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
}

SlotEvent sendTurn(int socket, Answer& answer, char* tail, int& error) {
    error = 0;
    bool took = false;
    std::size_t turn = 0;
    for (;;) {
        TurnStep step = nextStep(answer);
        ssize_t n = 0;
        switch (step.kind) {
        case TurnStep::kNone:
            return SlotEvent::kAnswerSent;
        case TurnStep::kSendTail:
            n = ::send(socket, tail + answer.tailAt, step.count, 0);
            break;
        case TurnStep::kSendFile: {
            off_t offset = static_cast<off_t>(step.offset);
            n = ::sendfile(socket, answer.file, &offset, step.count);
            // The kernel cannot send this file directly (some FUSE and older
            // file systems): read and send it, if no byte of it went yet.
            if (n < 0 && (errno == EINVAL || errno == ENOSYS) && answer.offset == 0) {
                answer.copying = true;
                continue;
            }
            break;
        }
        case TurnStep::kReadFile:
            n = ::read(answer.file, tail, step.count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : 0;  // a file that shrank ends its answer quietly
                return SlotEvent::kPeerGone;
            }
            readBytes(answer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return took ? SlotEvent::kRoom : SlotEvent::kTookNothing;
            error = errno;
            return SlotEvent::kPeerGone;
        }
        if (n == 0 && step.kind == TurnStep::kSendFile) return SlotEvent::kPeerGone;  // it shrank
        tookBytes(answer, step, static_cast<std::size_t>(n));
        took = took || n > 0;
        turn += static_cast<std::size_t>(n);
        if (answer.done()) return SlotEvent::kAnswerSent;
        // One sendfile a turn; the tail and copied chunks until the socket
        // is full or a turn's worth went.
        if (static_cast<std::size_t>(n) < step.count || step.kind == TurnStep::kSendFile ||
            turn >= kTurnBytes)
            return took ? SlotEvent::kRoom : SlotEvent::kTookNothing;
    }
}

Answer takeAnswer(char* tail) {
    Answer answer = handoff;
    std::size_t rest = static_cast<std::size_t>(answer.tailEnd - answer.tailAt);
    if (rest != 0) std::memmove(tail, handoffTail + answer.tailAt, rest);
    answer.tailAt = 0;
    answer.tailEnd = static_cast<std::uint16_t>(rest);
    handoff = Answer{};
    return answer;
}

namespace {

// A file small enough to go out with its header in one send: read straight
// in after the header.
int sendSmallFile(int socket, int fd, std::size_t size, std::string_view header,
                  const char* headerFailure, const char* dataFailure) {
    char out[kHeaderBufferSize + kSmallBodySize];
    if (header.size() > kHeaderBufferSize || size > kSmallBodySize) return kShortSend;
    std::memcpy(out, header.data(), header.size());
    std::size_t length = 0;
    while (length < size) {
        ssize_t got = ::read(fd, out + header.size() + length, size - length);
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
    unsigned long long before = handoff.queued;
    if (!sendBytes(socket, out, header.size() + length)) {
        bool headerSent = handoff.queued - before >= header.size();
        reportSystemError(headerSent ? dataFailure : headerFailure);
        return kShortSend;
    }
    return length == size ? kSent : kShortSend;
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
    handoff.file = fd;
    handoff.offset = offset;
    handoff.left = length;
    handoff.failure = dataFailure;
    // The first turn at once: a file the socket takes whole costs no more.
    int error;
    SlotEvent event = sendTurn(socket, handoff, handoffTail, error);
    if (event == SlotEvent::kRoom || event == SlotEvent::kTookNothing) return kSent;
    ::close(fd);
    handoff = Answer{};
    if (event == SlotEvent::kAnswerSent) return kSent;
    errno = error;
    if (error != 0) reportSystemError(dataFailure);
    return kShortSend;
}

}  // namespace pellux
