// What the core's unit tests share: the two headers as clients expect
// them, a temporary directory, files, descriptors and a socket pair.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "server/table.h"

namespace pellux {

// What the loop does after a handler: takes what did not go out at once and
// sends it in turns, each when the socket has room, until it is all gone,
// the peer has gone, or the socket has had no room for `idleMs`
// (kBudgetOut). Closes the answer's file. Leaves nothing under way.
inline ConnectionEvent finishAnswer(int socket, int* error = nullptr, int idleMs = 5000) {
    Outbox& box = takeOutbox();
    Answer answer = box.answer;
    box.answer = Answer{};
    ConnectionEvent event = ConnectionEvent::kAnswerSent;
    int reason = 0;
    while (!answer.done()) {
        event = sendTurn(socket, answer, box.tail, reason);
        if (event != ConnectionEvent::kRoom) break;
        struct pollfd room = {socket, POLLOUT, 0};
        if (::poll(&room, 1, idleMs) == 0) {
            event = ConnectionEvent::kBudgetOut;
            break;
        }
    }
    if (answer.file >= 0) ::close(answer.file);
    if (error != nullptr) *error = reason;
    return event;
}

// The 200 header as clients expect it, built independently of the
// server's format string.
inline std::string okHeader(const std::string& type, const std::string& length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
           ";charset=utf-8\r\nContent-Encoding: none\r\nConnection: Close\r\nContent-Length: " +
           length + "\r\n\r\n";
}

inline std::string notFoundHeader(const std::string& message) {
    return "HTTP/1.1 404 NOT FOUND " + message +
           "\r\nContent-Type: text/html;charset=utf-8\r\nContent-Encoding: none\r\n"
           "Content-Length: 0\r\n\r\n";
}

inline const std::string kFileNotFound = notFoundHeader("FILE NOT FOUND!");

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/pellux_unit_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) std::abort();
        path_ = made;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// Every byte value, so that nothing is treated as text on the way.
inline std::string patternOf(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return s;
}

inline bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// The lowest free descriptor number: equal before and after means no leak.
inline int lowestFreeFd() {
    int probe = ::dup(0);
    ::close(probe);
    return probe;
}

struct SocketPair {
    int fds[2] = {-1, -1};
    explicit SocketPair(int type = SOCK_STREAM) {
        if (::socketpair(AF_UNIX, type, 0, fds) != 0) std::abort();
    }
    ~SocketPair() {
        closeServer();
        closeClient();
    }
    int server() const { return fds[0]; }
    int client() const { return fds[1]; }
    void closeServer() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void closeClient() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    // Everything the server side sent; the server end must be closed first.
    std::string drainClient() const {
        std::string all;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::recv(fds[1], chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            all.append(chunk, static_cast<std::size_t>(n));
        }
        return all;
    }
};
}  // namespace pellux
