// Start-up checks, the descriptor limit and the listening socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loop.h"

namespace pellux {

int parsePort(const char* text) {
    errno = 0;
    long port = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || port < 1 || port > 65535) return 0;
    return static_cast<int>(port);
}

void prepareConsole() {
    // A static buffer: otherwise stdio allocates one on the first request.
    static char buffer[BUFSIZ];
    // Should it fail, stdio keeps its own buffering: nothing to do.
    (void)std::setvbuf(stdout, buffer, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof buffer);
}

int checkStartup(int argc, char** argv) {
    if (argc != 3) {
        std::printf("pellux, please run like this:  pelluxd  /usr/local/  90 &");
        std::exit(1);
    }
    std::size_t rootLength = std::strlen(argv[1]);
    if (rootLength >= rootPath.size()) {
        std::printf("pellux, root path too long, the max size is 128\n");
        std::exit(1);
    }
    rootPath.fill('\0');
    std::memcpy(rootPath.data(), argv[1], rootLength);
    struct stat st;
    if (::stat(rootPath.data(), &st) != 0) {
        std::printf("pellux, root path: %s   not exist\n", rootPath.data());
        std::exit(1);
    }
    int port = parsePort(argv[2]);
    if (port == 0) {
        std::printf("pellux, port error, should be 0~65535\n");
        std::exit(1);
    }
    return port;
}

namespace {

[[noreturn]] void fail(const char* message) {
    reportSystemError(message);
    std::exit(1);
}

// Options set here are inherited by every accepted connection, which saves
// two system calls per request. Neither changes a byte on the wire.
void tuneConnections(int listener) {
    // Header and body leave in full segments; close() flushes the rest.
    int one = 1;
    ::setsockopt(listener, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    // Hand over a connection once its request has come (kDeferAcceptSeconds
    // says why). Not every kernel has it; serving goes on without.
    int defer = kDeferAcceptSeconds;
    ::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
}

}  // namespace

std::size_t connectionCapacity() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMinConnections;
    const rlim_t wanted = 2 * kMaxConnections + kSpareDescriptors + 1;
    if (limit.rlim_cur < wanted && limit.rlim_cur != RLIM_INFINITY) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted
                                                                                   : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    rlim_t spare = limit.rlim_cur > kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors : 0;
    rlim_t capacity = spare / 2;
    if (capacity < 1) capacity = 1;
    return capacity > kMaxConnections ? kMaxConnections : static_cast<std::size_t>(capacity);
}

int openListener(int port, std::uint32_t listenAddress) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail("Socket");
    int one = 1;
    if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        fail("Setsockopt");
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(listenAddress);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
        fail("Unable to bind");
    if (::listen(listener, kListenBacklog) != 0) fail("Listen");
    tuneConnections(listener);
    (void)std::fflush(stdout);
    return listener;
}

}  // namespace pellux
