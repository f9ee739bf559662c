// The connection loop. One thread; every connection keeps an entry of the
// table from accept to close, and the loop alone decides, from one poll
// over the listener and every entry, what runs next:
// - headers are read side by side, each within its own budget, and a
//   complete one is answered at once; one that arrives in pieces waits in
//   a header buffer lent until it is whole;
// - an answer the socket did not take at once goes on in turns, one when
//   its socket has room, so no download holds the others;
// - when the table is full and a newcomer waits, a connection of the host
//   holding the most gives way (chooseGiveWay says which), or the newcomer
//   waits in the listen queue.
// Every path marks its connection done; closeIfDone alone releases it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loop.h"
#include "table.h"

namespace pellux {

namespace {

// The table's storage is raw and static: untouched until an entry is used,
// and nothing in the binary (an entry's defaults are not all zero).
alignas(Connection) unsigned char storage[kTableEntries * sizeof(Connection)];
BufferPool pool;
Table table;
// Every header that arrives is read here; only one left in pieces is
// copied into a buffer of the pool.
RequestBuffer scratch;
const RouteTable* routesServed = nullptr;
int listenerFd = -1;
long long acceptRetryMs = -1;  // a failed accept: the listener rests until then
long long lastTurnsMs = 0;     // the last round that gave turns

Connection& entry(std::size_t i) { return table.entries[i]; }

long long monotonicMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The clock, read at most once a round and only when something needs it:
// a request that comes with its connection costs no clock read.
struct Clock {
    long long ms = -1;
    long long now() {
        if (ms < 0) ms = monotonicMs();
        return ms;
    }
};

// Where an answer under way keeps its unsent tail: the end of its buffer.
constexpr std::size_t kTailStart = kRequestBufferSize - kTailSize;

char* tailOf(const Connection& c) {
    return c.buffer >= 0 ? pool.data(c.buffer) + kTailStart : nullptr;
}

const char* blockText(const Connection& c) {
    switch (c.blockAt) {
    case Connection::Block::kInline: return c.block;
    case Connection::Block::kInBuffer: return pool.data(c.buffer);
    case Connection::Block::kInOutbox: return outbox().block;
    case Connection::Block::kPrinted: break;
    }
    return nullptr;
}

// The one exit: a done connection's descriptors closed and its entry
// free, then its console block and its failure line after it. (Release
// leaves the entry's block and its buffer's bytes as they are until the
// next is taken, so the block is printed from where it is.)
void closeIfDone(std::size_t i) {
    Connection& c = entry(i);
    if (c.state != ConnectionState::kDone) return;
    const ConnectionEnd end = c.end;
    const Peer peer = c.peer;
    const int error = c.error;
    const char* failure = end == ConnectionEnd::kAnswered ? nullptr : c.answer.failure;
    const char* block = c.blockAt == Connection::Block::kPrinted ? nullptr : blockText(c);
    const std::size_t blockLength = c.blockLength;
    int fds[2];
    std::size_t n = release(table, i, fds);
    for (std::size_t k = 0; k < n; ++k) ::close(fds[k]);
    switch (end) {
    case ConnectionEnd::kReadFailed:
    case ConnectionEnd::kGaveWayReading:
    case ConnectionEnd::kRefused: {
        char lines[kFailedBlockSize];
        printBlock(lines, readFailedBlock(peer, end, lines));
        return;
    }
    default: break;
    }
    if (block != nullptr) printBlock(block, blockLength);
    if (failure == nullptr) return;
    switch (end) {
    case ConnectionEnd::kSendFailed:
        if (error != 0) {
            errno = error;
            reportSystemError(failure);
        }
        break;
    case ConnectionEnd::kStalled: reportFailure(failure, std::strerror(ETIMEDOUT)); break;
    case ConnectionEnd::kShrank: reportFailure(failure, "the file shrank while it was sent"); break;
    case ConnectionEnd::kGaveWayAnswering:
        reportFailure(failure, "gave way to a waiting connection");
        break;
    case ConnectionEnd::kCrowdedOut:
        reportFailure(failure,
                      "gave way to another host's connection: its host held over half the table");
        break;
    default: break;
    }
}

// A buffer of `size` bytes for entry `i`: a free one, or the one a header
// of the host holding the most gives up.
int lendFor(std::size_t i, std::size_t size, Clock& clock) {
    int id = pool.lend(size);
    if (id != BufferPool::kNone) return id;
    std::size_t v = chooseGiveWay(table, clock.now(), entry(i).peer.address, i, size);
    if (v == kNoEntry) return BufferPool::kNone;
    applyEvent(entry(v), ConnectionEvent::kGiveWay);
    closeIfDone(v);
    return pool.lend(size);
}

// What the client of an answer under way has taken: what it acknowledged,
// or what the sends took where the kernel does not say.
unsigned long long takenBy(const Connection& c) {
    unsigned long long acked = c.answer.queued;
    if (c.pace.acksKnown()) bytesAcked(c.socket, acked);
    return acked;
}

// Keeps what an answer that goes on needs past the handler: its tail and,
// beyond what its entry holds, its console block.
void keepAnswer(std::size_t i, Outbox& box, Clock& clock) {
    Connection& c = entry(i);
    c.answer = box.answer;
    c.blockLength = static_cast<std::uint16_t>(box.blockLength);
    bool inlineBlock = box.blockLength <= kInlineBlockSize;
    if (inlineBlock) std::memcpy(c.block, box.block, box.blockLength);
    bool tail = c.answer.hasTail();
    if (tail || !inlineBlock) {
        std::size_t size = tail ? kRequestBufferSize : box.blockLength;
        c.buffer = static_cast<std::int16_t>(lendFor(i, size, clock));
        if (c.buffer < 0 && tail) {
            c.blockAt = Connection::Block::kInOutbox;
            c.error = ENOBUFS;  // nowhere to keep it: the answer cannot go on
            applyEvent(c, ConnectionEvent::kPeerGone);
            return;
        }
        std::size_t room = tail ? kTailStart : box.blockLength;
        if (!inlineBlock && c.buffer >= 0 && box.blockLength <= room) {
            std::memcpy(pool.data(c.buffer), box.block, box.blockLength);
            c.blockAt = Connection::Block::kInBuffer;
        } else if (!inlineBlock) {
            // Too long to keep: printed now, still whole.
            printBlock(box.block, box.blockLength);
            c.blockAt = Connection::Block::kPrinted;
        }
        if (tail) {
            std::size_t rest = static_cast<std::size_t>(c.answer.tailEnd - c.answer.tailAt);
            std::memcpy(tailOf(c), box.tail + c.answer.tailAt, rest);
            c.answer.tailAt = 0;
            c.answer.tailEnd = static_cast<std::uint16_t>(rest);
        }
    }
    unsigned long long acked = c.answer.queued;
    bool known = bytesAcked(c.socket, acked);
    if (known) paceSocket(c.socket, lowWaterFor(table));
    c.pace.start(clock.now(), c.answer.queued, known);
    c.pace.ackedNow(clock.now(), acked);
}

// A complete header in the scratch buffer: its answer, and what the socket
// did not take at once kept for the turns to come.
void answer(std::size_t i, Clock& clock) {
    Connection& c = entry(i);
    startAnswer(table, c);
    Outbox& box = openOutbox();
    handleConnection(c.socket, c.peer, scratch, *routesServed);
    takeOutbox();
    if (box.answer.done()) {
        c.blockLength = static_cast<std::uint16_t>(box.blockLength);
        c.blockAt = Connection::Block::kInOutbox;
        applyEvent(c, ConnectionEvent::kAnswerSent);
        return;
    }
    keepAnswer(i, box, clock);
}

// Keeps the pieces of a header read so far, in a buffer that holds them.
void keepPieces(std::size_t i, std::size_t received, Clock& clock) {
    Connection& c = entry(i);
    if (c.buffer < 0 || BufferPool::sizeOf(c.buffer) <= received) {
        int id = lendFor(i, received + 1, clock);
        if (id == BufferPool::kNone) {
            applyEvent(c, ConnectionEvent::kGiveWay);  // no room for its header
            return;
        }
        if (c.buffer >= 0) pool.giveBack(c.buffer);
        c.buffer = static_cast<std::int16_t>(id);
    }
    std::memcpy(pool.data(c.buffer), scratch.data(), received);
    c.received = static_cast<std::uint16_t>(received);
}

void readHeader(std::size_t i, Clock& clock) {
    Connection& c = entry(i);
    std::size_t received = c.received;
    scratch.fill('\0');
    if (received != 0) std::memcpy(scratch.data(), pool.data(c.buffer), received);
    switch (_readData(c.socket, scratch, received)) {
    case ReadEnd::kComplete:
        if (c.buffer >= 0) pool.giveBack(c.buffer);
        c.buffer = BufferPool::kNone;
        c.received = static_cast<std::uint16_t>(received);
        answer(i, clock);
        break;
    case ReadEnd::kPending:
        // The budget starts once a read has had to wait.
        startBudget(c, clock.now());
        if (received > c.received) keepPieces(i, received, clock);
        break;
    case ReadEnd::kClosed:
    case ReadEnd::kFailed:
    case ReadEnd::kTooLong:
        applyEvent(c, ConnectionEvent::kPeerGone);
        break;
    }
    closeIfDone(i);
}

void giveTurn(std::size_t i, Clock& clock) {
    Connection& c = entry(i);
    int error;
    ConnectionEvent event = sendTurn(c.socket, c.answer, tailOf(c), error);
    c.error = error;
    applyEvent(c, event);
    if (c.state == ConnectionState::kAnswering) {
        c.pace.note(clock.now(), c.answer.queued);
        // Now and then, not every turn: what the client has acknowledged.
        if (c.pace.wantsAcked()) c.pace.ackedNow(clock.now(), takenBy(c));
    }
    closeIfDone(i);
}

// Takes the next connection, making room for it if the table is full.
// When nothing is under way the accept waits for it.
void admitNewcomer(Clock& clock) {
    struct sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    int connection = ::accept4(listenerFd, reinterpret_cast<struct sockaddr*>(&peer),
                               &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
        // A client that gave up before we got to it, or a signal: next.
        if (errno == ECONNABORTED || errno == EINTR) return;
        // Out of descriptors or memory: the listener stays readable, so
        // retrying at once would spin. Say so once, then rest it a little.
        if (acceptRetryMs < 0) reportSystemError("accept");
        acceptRetryMs = clock.now() + kAcceptRetryMs;
        return;
    }
    acceptRetryMs = -1;
    std::size_t i = admit(table, connection, {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)});
    if (table.used > table.capacity) {
        std::size_t v = makeRoomFor(table, i, clock.now());
        if (v != kNoEntry) closeIfDone(v);
        closeIfDone(i);
        if (entry(i).state == ConnectionState::kFree) return;
    }
    readHeader(i, clock);
}

// Ends what is past its deadline; gives the time until the next one.
long long checkDeadlines(long long now) {
    long long wait = -1;
    for (std::size_t i = 0; i < table.high; ++i) {
        Connection& c = entry(i);
        long long deadline = deadlineOf(c);
        if (deadline < 0) continue;
        if (now >= deadline) {
            if (c.state == ConnectionState::kReading) {
                applyEvent(c, ConnectionEvent::kBudgetOut);
                closeIfDone(i);
                continue;
            }
            // No turn for a while. Where acknowledgements cannot be read,
            // offer one: the socket takes bytes once its client took some,
            // before poll would say it has room.
            if (!c.pace.acksKnown()) {
                Clock at{now};
                giveTurn(i, at);
                if (c.state != ConnectionState::kAnswering) continue;
            }
            // Has the client taken anything of what the socket holds?
            if (c.pace.stalled(now, takenBy(c))) {
                applyEvent(c, ConnectionEvent::kStalled);
                closeIfDone(i);
                continue;
            }
            deadline = deadlineOf(c);
        }
        if (wait < 0 || deadline - now < wait) wait = deadline - now;
    }
    return wait;
}

// What the poll was asked for each of its entries: the connection (by its
// taken order, since an entry may change hands during the round) and
// whether it was reading or answering then.
struct Asked {
    std::size_t entry;
    unsigned long long order;
    ConnectionState state;
};
struct pollfd waits[kTableEntries + 1];
Asked asked[kTableEntries + 1];

bool stillAsked(nfds_t k) {
    const Asked& a = asked[k];
    return waits[k].revents != 0 && a.entry != kNoEntry && entry(a.entry).order == a.order &&
           entry(a.entry).state == a.state;
}

// Pass one: headers, so that a complete one is answered before anything
// else this round.
void readHeaders(nfds_t count, Clock& clock) {
    for (nfds_t k = 0; k < count; ++k) {
        if (!stillAsked(k) || asked[k].state != ConnectionState::kReading) continue;
        if ((waits[k].revents & POLLNVAL) != 0) {
            applyEvent(entry(asked[k].entry), ConnectionEvent::kPeerGone);
            closeIfDone(asked[k].entry);
        } else {
            readHeader(asked[k].entry, clock);
        }
    }
}

// Pass three: a turn for every answer whose socket has room.
void giveTurns(nfds_t count, Clock& clock) {
    for (nfds_t k = 0; k < count; ++k)
        if (stillAsked(k) && asked[k].state == ConnectionState::kAnswering)
            giveTurn(asked[k].entry, clock);
}

// One round: a poll over the listener and every entry in use (there is
// one: the loop comes here only then), then the headers, the newcomer,
// then the turns.
void pollRound() {
    Clock clock;
    long long wait = checkDeadlines(clock.now());
    // With many answers under way, their turns come in ticks, all whose
    // sockets have room in one round: otherwise each socket's room would
    // cost a poll over the whole table of its own. Headers and newcomers
    // are still read at once, between the ticks.
    const bool turnsDue =
        table.answering < kTickedAnswers || clock.now() - lastTurnsMs >= kTurnTickMs;
    if (!turnsDue) {
        long long tick = lastTurnsMs + kTurnTickMs - clock.now();
        if (wait < 0 || tick < wait) wait = tick;
    }
    nfds_t count = 0;
    for (std::size_t i = 0; i < table.high; ++i) {
        const Connection& c = entry(i);
        if (c.state == ConnectionState::kReading) {
            waits[count] = {c.socket, POLLIN, 0};
        } else if (c.state == ConnectionState::kAnswering && turnsDue) {
            waits[count] = {c.socket, POLLOUT, 0};
        } else {
            continue;
        }
        asked[count++] = {i, c.order, c.state};
    }
    const bool resting = acceptRetryMs >= 0 && clock.now() < acceptRetryMs;
    bool listening = !resting && (table.used < table.capacity + kOverflowEntries ||
                                  anyMayGiveWay(table, clock.now()));
    nfds_t listener = count;
    if (listening) {
        waits[count] = {listenerFd, POLLIN, 0};
        asked[count++] = {kNoEntry, 0, ConnectionState::kFree};
    } else {
        // Full, or resting: look again soon, for an answer that may give way.
        long long again = resting ? acceptRetryMs - clock.now() : kSendSliceMs;
        if (wait < 0 || again < wait) wait = again;
    }
    int ready = ::poll(waits, count, static_cast<int>(wait));
    if (ready <= 0) return;  // a deadline, or a signal: looked at next round
    clock.ms = -1;
    readHeaders(count, clock);
    if (listening && waits[listener].revents != 0) admitNewcomer(clock);
    if (turnsDue) {
        lastTurnsMs = clock.now();
        giveTurns(count, clock);
    }
}

}  // namespace

void serveForever(int listener, const RouteTable& routes, std::size_t capacity) {
    table.entries = reinterpret_cast<Connection*>(storage);
    table.capacity = capacity < 1 ? 1 : capacity > kMaxConnections ? kMaxConnections : capacity;
    table.buffers = &pool;
    routesServed = &routes;
    listenerFd = listener;
    for (;;) {
        // Nothing under way: wait for the next connection in accept itself,
        // as a server of one connection at a time would.
        if (table.used == 0) {
            Clock clock;
            admitNewcomer(clock);
            if (acceptRetryMs >= 0 && table.used == 0) ::poll(nullptr, 0, kAcceptRetryMs);
            continue;
        }
        pollRound();
    }
}

}  // namespace pellux
