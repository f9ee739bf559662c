// The connection loop. One thread, one answer sent at a time; what waits on
// a client is bounded and gives way when others wait:
// - headers still arriving are read side by side in a small fixed table of
//   slots, each within its own budget from when it was taken, so a stream
//   of connections that send nothing, or part of a header, costs a
//   legitimate request one slot's turn rather than a budget or a grace each;
// - when all slots are taken and another connection waits, the one waiting
//   longest gives way (one that sent nothing first);
// - an answer that crawls gives way while another waits (SendPace).
// A lone client sees what it always saw: its block of console lines,
// printed once its connection is served or given up, and its budget.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "server.h"

namespace pellux {

namespace {

std::array<HeaderSlot, kHeaderSlots> slots;
std::array<RequestBuffer, kHeaderSlots> buffers;
int listenerFd = -1;
unsigned long long takenCount = 0;
unsigned long long completedCount = 0;

// After a receive: note a completion's turn, and start the budget once a
// read has had to wait (a request that came with its connection costs no
// clock read).
void noteRead(HeaderSlot& slot, ReadEnd end) {
    slot.end = end;
    if (end == ReadEnd::kComplete) slot.completed = ++completedCount;
    if (end == ReadEnd::kPending && slot.takenMs < 0) slot.takenMs = monotonicMs();
}

void readInto(std::size_t i) {
    noteRead(slots[i], readArrived(slots[i].socket, buffers[i], slots[i].received));
}

// The connection's block, its answer, the close.
void finish(std::size_t i, const RouteTable& routes) {
    HeaderSlot& slot = slots[i];
    struct in_addr address;
    address.s_addr = htonl(slot.peer.address);
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    std::printf(" I got a connection from (%s , %d)\n", dotted, slot.peer.port);
    slot.serving = true;
    handleConnection(slot.socket, slot.peer, buffers[i], slot.end, routes);
    ::close(slot.socket);
    slot = HeaderSlot{};
    // So the console can be followed live and nothing is lost on a kill.
    // A console that cannot be written must not stop the serving.
    (void)std::fflush(stdout);
}

bool anyInUse() {
    for (const HeaderSlot& slot : slots)
        if (slot.socket >= 0) return true;
    return false;
}

bool roomForOneMore() {
    return freeSlot(slots.data(), slots.size()) < slots.size() ||
           slotToGiveWay(slots.data(), slots.size()) < slots.size();
}

// Takes the next connection into a slot (the listener is known to hold one,
// or nothing else is going on). A slot whose connection waited longest
// gives way when all are taken.
void acceptOne(const RouteTable& routes) {
    static bool failing = false;
    // Every slot holds a complete header: those are served first.
    std::size_t i = freeSlot(slots.data(), slots.size());
    std::size_t yielding = i < slots.size() ? i : slotToGiveWay(slots.data(), slots.size());
    if (yielding == slots.size()) return;
    struct sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    int connection = ::accept4(listenerFd, reinterpret_cast<struct sockaddr*>(&peer),
                               &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
        // A client that gave up before we got to it, or a signal: next.
        if (errno == ECONNABORTED || errno == EINTR) return;
        // Out of descriptors or memory: the listener stays readable, so
        // retrying at once would spin. Say so once, then wait a little.
        if (!failing) reportSystemError("accept");
        failing = true;
        ::poll(nullptr, 0, kAcceptRetryMs);
        return;
    }
    failing = false;
    if (i == slots.size()) {
        i = yielding;
        slots[i].end = ReadEnd::kGaveWay;
        finish(i, routes);
    }
    HeaderSlot& slot = slots[i];
    slot.socket = connection;
    slot.peer = {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
    slot.taken = ++takenCount;
    buffers[i].fill('\0');
    readInto(i);
}

// Waits until a reading slot has news, a budget runs out or a connection
// queues (when there is room for it), then takes what came.
void waitForNews(const RouteTable& routes) {
    struct pollfd waits[kHeaderSlots + 1];
    std::size_t owner[kHeaderSlots + 1] = {};
    nfds_t count = 0;
    long long now = monotonicMs();
    long long wait = -1;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        HeaderSlot& slot = slots[i];
        if (slot.socket < 0 || slot.end != ReadEnd::kPending) continue;
        long long left = slot.takenMs + kHeaderBudgetMs - now;
        if (left <= 0) {
            slot.end = ReadEnd::kTimedOut;
            finish(i, routes);
            continue;
        }
        if (wait < 0 || left < wait) wait = left;
        waits[count] = {slot.socket, POLLIN, 0};
        owner[count++] = i;
    }
    bool listening = roomForOneMore();
    if (listening) waits[count++] = {listenerFd, POLLIN, 0};
    if (count == 0) return;
    int ready = ::poll(waits, count, static_cast<int>(wait));
    if (ready <= 0) return;  // a budget ran out, or a signal: looked at next round
    for (nfds_t k = 0; k < count; ++k) {
        if (waits[k].revents == 0) continue;
        if (listening && k == count - 1) {
            acceptOne(routes);
        } else if ((waits[k].revents & POLLNVAL) != 0) {
            slots[owner[k]].end = ReadEnd::kFailed;
        } else {
            readInto(owner[k]);
        }
    }
}

}  // namespace

bool othersWaiting() {
    if (slotToServe(slots.data(), slots.size()) < slots.size()) return true;
    struct pollfd waits[kHeaderSlots + 1];
    std::size_t owner[kHeaderSlots + 1] = {};
    nfds_t count = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const HeaderSlot& slot = slots[i];
        if (slot.socket < 0 || slot.serving || slot.end != ReadEnd::kPending) continue;
        waits[count] = {slot.socket, POLLIN, 0};
        owner[count++] = i;
    }
    if (listenerFd >= 0) waits[count++] = {listenerFd, POLLIN, 0};
    if (count == 0 || ::poll(waits, count, 0) <= 0) return false;
    bool waiting = false;
    for (nfds_t k = 0; k < count; ++k) {
        if (waits[k].revents == 0) continue;
        if (waits[k].fd == listenerFd) {
            waiting = true;
        } else {
            // Read on; a slot that ends here is reported after this answer.
            readInto(owner[k]);
            if (slots[owner[k]].end == ReadEnd::kComplete) waiting = true;
        }
    }
    return waiting;
}

void serveForever(int listener, const RouteTable& routes) {
    listenerFd = listener;
    for (;;) {
        std::size_t i;
        while ((i = slotEnded(slots.data(), slots.size())) < slots.size()) finish(i, routes);
        if ((i = slotToServe(slots.data(), slots.size())) < slots.size()) {
            finish(i, routes);
            continue;
        }
        // Nothing under way: wait for the next connection in accept itself,
        // as a server of one connection at a time would.
        if (!anyInUse()) {
            acceptOne(routes);
            continue;
        }
        waitForNews(routes);
    }
}

}  // namespace pellux
