// The connection loop. One thread; every connection keeps a slot from
// accept to close, and the loop alone decides, from one poll over the
// listener and every slot, what runs next:
// - headers are read side by side, each within its own budget, and a
//   complete one is answered at once;
// - an answer the socket did not take at once goes on in turns, one when
//   its socket has room, so no download holds the others and none is cut
//   for being slow while a slot is to spare;
// - when every slot is taken and a newcomer waits, one gives way
//   (slotToGiveWay says which), or the newcomer waits in the listen queue.
// A lone client sees what it always saw: the same calls, lines and budget.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "loop.h"
#include "slot.h"

namespace pellux {

namespace {

// The table lives in serveForever's frame: a slot's defaults are not all
// zero, and as a static the table would take its 14 KiB in the binary.
Slot* slots = nullptr;
std::array<RequestBuffer, kSlots> buffers;
int listenerFd = -1;
unsigned long long takenCount = 0;
long long acceptRetryMs = -1;  // a failed accept: the listener rests until then

// The clock, read at most once a round and only when something needs it:
// a request that comes with its connection costs no clock read.
struct Clock {
    long long ms = -1;
    long long now() {
        if (ms < 0) ms = monotonicMs();
        return ms;
    }
};

char* tailOf(std::size_t i) { return buffers[i].data() + kTailStart; }

void closeFds(Slot& slot) {
    int fds[2];
    std::size_t n = releaseSlot(slot, fds);
    for (std::size_t k = 0; k < n; ++k) ::close(fds[k]);
}

// A done slot: its console block, its descriptors closed, the slot free.
// `error` is why an answer under way was cut.
void closeSlot(std::size_t i, const RouteTable& routes, int error) {
    Slot& slot = slots[i];
    if (slot.end == SlotEnd::kReadFailed || slot.end == SlotEnd::kGaveWayReading) {
        openBlock();
        handleConnection(slot.socket, slot.peer, buffers[i], slot.end, routes);
        closeFds(slot);
        endBlock();
        return;
    }
    const char* failure = slot.answer.failure;
    bool cut = slot.end != SlotEnd::kAnswered;
    std::size_t length = slot.blockLength;
    closeFds(slot);
    printBlock(buffers[i].data(), length);
    if (cut && failure != nullptr && error != 0) {
        errno = error;
        reportSystemError(failure);
    }
}

// A complete header: its answer, and what the socket did not take at once
// left in the slot, with the block, for the turns to come.
void answer(std::size_t i, const RouteTable& routes, Clock& clock) {
    Slot& slot = slots[i];
    applyEvent(slot, SlotEvent::kHeaderEnd, 0);
    openBlock();
    handleConnection(slot.socket, slot.peer, buffers[i], SlotEnd::kNone, routes);
    slot.answer = takeAnswer(tailOf(i));
    if (slot.answer.done()) {
        applyEvent(slot, SlotEvent::kAnswerSent, 0);
        closeFds(slot);
        endBlock();
        return;
    }
    slot.blockLength = static_cast<std::uint16_t>(takeBlock(buffers[i].data(), kTailStart));
    unsigned long long acked = slot.answer.queued;
    bool known = bytesAcked(slot.socket, acked);
    if (known) paceSocket(slot.socket);
    slot.pace.start(clock.now(), slot.answer.queued, known);
    slot.pace.ackedNow(clock.now(), acked);
}

// What the client of an answer under way has taken: what it acknowledged,
// or what the sends took where the kernel does not say.
unsigned long long takenBy(const Slot& slot) {
    unsigned long long acked = slot.answer.queued;
    if (slot.pace.acksKnown()) bytesAcked(slot.socket, acked);
    return acked;
}

void readSlot(std::size_t i, const RouteTable& routes, Clock& clock) {
    Slot& slot = slots[i];
    std::size_t before = slot.received;
    switch (_readData(slot.socket, buffers[i], slot.received)) {
    case ReadEnd::kComplete:
        answer(i, routes, clock);
        return;
    case ReadEnd::kPending:
        // The budget starts once a read has had to wait.
        if (slot.startMs < 0) slot.startMs = slot.heardMs = clock.now();
        if (slot.received > before) applyEvent(slot, SlotEvent::kBytes, clock.now());
        return;
    case ReadEnd::kClosed:
    case ReadEnd::kFailed:
    case ReadEnd::kTooLong:
        applyEvent(slot, SlotEvent::kPeerGone, 0);
        closeSlot(i, routes, 0);
        return;
    }
}

void turn(std::size_t i, const RouteTable& routes, Clock& clock) {
    Slot& slot = slots[i];
    int error;
    SlotEvent event = sendTurn(slot.socket, slot.answer, tailOf(i), error);
    applyEvent(slot, event, event == SlotEvent::kRoom ? clock.now() : 0);
    if (slot.state == SlotState::kDone) {
        closeSlot(i, routes, error);
        return;
    }
    // Now and then, not every turn: what the client has acknowledged.
    if (slot.pace.wantsAcked()) slot.pace.ackedNow(clock.now(), takenBy(slot));
}

// Takes the next connection into a free slot, or into the slot of one that
// gives way. When nothing is under way the accept waits for it.
void acceptOne(const RouteTable& routes, Clock& clock) {
    std::size_t i = freeSlot(slots, kSlots);
    std::size_t yielding =
        i < kSlots ? i : slotToGiveWay(slots, kSlots, clock.now());
    if (yielding == kSlots) return;
    struct sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    int connection = ::accept4(listenerFd, reinterpret_cast<struct sockaddr*>(&peer),
                               &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
        // A client that gave up before we got to it, or a signal: next.
        if (errno == ECONNABORTED || errno == EINTR || errno == EAGAIN) return;
        // Out of descriptors or memory: the listener stays readable, so
        // retrying at once would spin. Say so once, then rest it a little.
        if (acceptRetryMs < 0) reportSystemError("accept");
        acceptRetryMs = clock.now() + kAcceptRetryMs;
        return;
    }
    acceptRetryMs = -1;
    if (i == kSlots) {
        i = yielding;
        bool answering = slots[i].state == SlotState::kAnswering;
        applyEvent(slots[i], SlotEvent::kGiveWay, 0);
        closeSlot(i, routes, answering ? kGaveWayError : 0);
    }
    takeSlot(slots[i], connection, {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)}, 0,
             ++takenCount);
    buffers[i].fill('\0');
    readSlot(i, routes, clock);
}

bool anyInUse() {
    for (std::size_t i = 0; i < kSlots; ++i)
        if (slots[i].state != SlotState::kFree) return true;
    return false;
}

// Ends what is past its deadline; gives the time until the next one.
long long checkDeadlines(const RouteTable& routes, long long now) {
    long long wait = -1;
    for (std::size_t i = 0; i < kSlots; ++i) {
        Slot& slot = slots[i];
        long long deadline = slotDeadline(slot);
        if (deadline < 0) continue;
        if (now >= deadline) {
            if (slot.state == SlotState::kReading) {
                applyEvent(slot, SlotEvent::kBudgetOut, now);
                closeSlot(i, routes, 0);
                continue;
            }
            // No turn for a while. Where acknowledgements cannot be read,
            // offer one: the socket takes bytes once its client took some,
            // before poll would say it has room.
            if (!slot.pace.acksKnown()) {
                Clock at{now};
                turn(i, routes, at);
                if (slot.state != SlotState::kAnswering) continue;
            }
            // Has the client taken anything of what the socket holds?
            if (slot.pace.stalled(now, takenBy(slot))) {
                applyEvent(slot, SlotEvent::kBudgetOut, now);
                closeSlot(i, routes, ETIMEDOUT);
                continue;
            }
            deadline = slotDeadline(slot);
        }
        if (wait < 0 || deadline - now < wait) wait = deadline - now;
    }
    return wait;
}

// One round: a poll over the listener and every slot, then reads first (a
// complete header is answered at once), the newcomer, then the turns.
void pollRound(const RouteTable& routes) {
    struct pollfd waits[kSlots + 1];
    std::size_t owner[kSlots + 1];
    unsigned long long orders[kSlots + 1];
    Clock clock;
    long long wait = checkDeadlines(routes, clock.now());
    nfds_t count = 0;
    for (std::size_t i = 0; i < kSlots; ++i) {
        const Slot& slot = slots[i];
        if (slot.state == SlotState::kFree) continue;
        short events = slot.state == SlotState::kReading ? POLLIN : POLLOUT;
        waits[count] = {slot.socket, events, 0};
        owner[count] = i;
        orders[count++] = slot.order;
    }
    const bool resting = acceptRetryMs >= 0 && clock.now() < acceptRetryMs;
    bool listening = !resting && (freeSlot(slots, kSlots) < kSlots ||
                                  slotToGiveWay(slots, kSlots, clock.now()) <
                                      kSlots);
    if (listening) {
        waits[count] = {listenerFd, POLLIN, 0};
        owner[count] = kSlots;
        orders[count++] = 0;
    } else {
        // Full, or resting: look again soon, for an answer that may give way.
        long long again = resting ? acceptRetryMs - clock.now() : kSendSliceMs;
        if (wait < 0 || again < wait) wait = again;
    }
    if (count == 0) return;
    int ready = ::poll(waits, count, static_cast<int>(wait));
    if (ready <= 0) return;  // a deadline, or a signal: looked at next round
    clock.ms = -1;
    for (int pass = 0; pass < 3; ++pass) {
        for (nfds_t k = 0; k < count; ++k) {
            if (waits[k].revents == 0) continue;
            std::size_t i = owner[k];
            if (i == kSlots) {
                if (pass == 1) acceptOne(routes, clock);
                continue;
            }
            // The slot may have changed hands since the poll.
            if (slots[i].order != orders[k]) continue;
            if (pass == 0 && slots[i].state == SlotState::kReading) {
                if ((waits[k].revents & POLLNVAL) != 0) {
                    applyEvent(slots[i], SlotEvent::kPeerGone, 0);
                    closeSlot(i, routes, 0);
                } else {
                    readSlot(i, routes, clock);
                }
            } else if (pass == 2 && slots[i].state == SlotState::kAnswering &&
                       waits[k].events == POLLOUT) {
                turn(i, routes, clock);
            }
        }
    }
}

}  // namespace

void serveForever(int listener, const RouteTable& routes) {
    std::array<Slot, kSlots> table{};
    slots = table.data();
    listenerFd = listener;
    for (;;) {
        // Nothing under way: wait for the next connection in accept itself,
        // as a server of one connection at a time would.
        if (!anyInUse()) {
            Clock clock;
            acceptOne(routes, clock);
            if (acceptRetryMs >= 0 && !anyInUse()) ::poll(nullptr, 0, kAcceptRetryMs);
            continue;
        }
        pollRound(routes);
    }
}

}  // namespace pellux
