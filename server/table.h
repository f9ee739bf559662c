// The connection table's inside: one entry per connection from accept to
// close, its states and the loop's steps over them, which connection gives
// way, the header buffers lent while a header arrives, how an answer that
// did not go out at once goes on, and the outbox a handler's answer and
// console lines go to. Pure where it can be; loop.cpp and send.cpp make
// the system calls around it. Not for the endpoints: they see server.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "server.h"

namespace pellux {

/* connection.cpp: the header reader */

// Offset just past "\r\n\r\n" in the first `received` bytes, or 0 if absent.
// `searched` bytes were already known to hold no terminator.
std::size_t findHeaderEnd(const char* data, std::size_t received, std::size_t searched);

// Why a header read ended, or that it goes on.
enum class ReadEnd : unsigned char {
    kPending,   // nothing more has arrived yet
    kComplete,  // the terminator arrived
    kClosed,    // the peer closed first
    kFailed,    // a receive failed
    kTooLong,   // the buffer filled up without a terminator
};

// Takes what has arrived, without waiting, into the buffer after its first
// `received` bytes, each byte after them zero. The budget is the entry's
// (deadlineOf).
ReadEnd _readData(int socket, RequestBuffer& buffer, std::size_t& received);

struct Peer {
    std::uint32_t address;  // IPv4, host byte order
    std::uint16_t port;
};

/* table.cpp: the pace of an answer */

// What an answer's client has taken: what its turns handed the kernel, and
// what the client acknowledged, looked at now and then (at turns, at most
// every half slice; once a second while no turn comes). Enough to tell a
// send that took nothing for kSendStallMs, and the bytes taken in the last
// kCrawlWindowMs, however much the kernel holds.
class SendPace {
public:
    // An answer that goes on: `queued` bytes went at once. Without
    // `acksKnown` what the sends took stands for what the client took.
    void start(long long nowMs, unsigned long long queued, bool acksKnown);
    bool acksKnown() const { return acksKnown_; }
    // A turn at `nowMs`: `queued` bytes handed to the kernel so far.
    void note(long long nowMs, unsigned long long queued);
    // What the client has acknowledged is due for a look (ackedNow).
    bool wantsAcked() const { return wantsAcked_; }
    void ackedNow(long long nowMs, unsigned long long acked);
    // When to look again at what the client has acknowledged: once a
    // second while no turn comes, and when kSendStallMs would have passed.
    long long checkAtMs() const {
        long long stall = progressMs_ + kSendStallMs;
        long long look = ackedMs_ + kAckCheckMs;
        return stall < look ? stall : look;
    }
    // At checkAtMs(): `acked` is what the client has acknowledged (or what
    // the sends took, where the kernel does not tell). True: nothing taken
    // for kSendStallMs (give or take a look's interval).
    bool stalled(long long nowMs, unsigned long long acked);
    // Bytes taken in the last window; false while the answer is younger.
    bool takenInWindow(long long nowMs, unsigned long long& taken) const;

private:
    struct Sample {
        long long ms;
        unsigned long long acked;
    };
    // A window's worth of samples at least half a slice apart, and one more.
    std::array<Sample, 2 * kCrawlWindowMs / kSendSliceMs + 2> samples_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool wantsAcked_ = false;
    bool acksKnown_ = true;
    long long startMs_ = 0;
    long long progressMs_ = 0;
    unsigned long long lastQueued_ = 0;
    unsigned long long lastAcked_ = 0;
    long long ackedMs_ = 0;
};

/* table.cpp: an answer that goes on after its handler */

// Room for an answer's unsent tail: a header and a small body, or a chunk
// read from a file that cannot be sent directly.
constexpr std::size_t kTailSize = kHeaderBufferSize + kSmallBodySize;
static_assert(kChunkSize <= kTailSize);

// What is left of an answer: first the bytes of its tail, then a range of
// an open file. Pure bookkeeping; send.cpp makes the calls.
struct Answer {
    std::uint16_t tailAt = 0;   // the tail's unsent bytes, kTailSize at most
    std::uint16_t tailEnd = 0;
    int file = -1;              // owned by the answer until it ends
    long long offset = 0;       // the file's next byte to send
    long long left = 0;         // file bytes still to send
    bool copying = false;       // the kernel cannot sendfile it: read, then send
    const char* failure = nullptr;  // how a failure is reported; nullptr: not at all
    unsigned long long queued = 0;  // bytes handed to the kernel so far

    bool done() const { return tailAt == tailEnd && left == 0; }
    bool hasTail() const { return tailEnd != 0 || copying; }
};

// What a turn does next.
struct TurnStep {
    enum Kind { kNone, kSendTail, kSendFile, kReadFile } kind;
    long long offset;   // kSendFile, kReadFile: from this byte of the file
    std::size_t count;  // at most this many
};
TurnStep nextStep(const Answer& answer);
// The socket took `count` bytes of the step (kSendTail, kSendFile).
void tookBytes(Answer& answer, TurnStep step, std::size_t count);
// `count` bytes of the file were read into the tail (kReadFile).
void readIntoTail(Answer& answer, std::size_t count);

/* send.cpp, console.cpp: the outbox */

// The longest console block: the connection's lines, a request line of a
// whole header and a handler's lines.
constexpr std::size_t kBlockSize = kRequestBufferSize + 2048;

// Where the handler under way sends: the loop opens it before the dispatch
// and takes it after. What the socket did not take at once waits in it as
// an answer; the console lines wait as the connection's block.
struct Outbox {
    Answer answer;
    char tail[kTailSize];
    char block[kBlockSize];
    std::size_t blockLength;
    bool open;
};
// The one outbox. Sends go to it whether or not it is open; console lines
// go to it while it is open, to standard output otherwise (start-up).
Outbox& outbox();
// Empties the outbox and opens it.
Outbox& openOutbox();
// Closes it. Its answer and block stay in it until the next open.
Outbox& takeOutbox();

/* table.cpp: the header buffers */

// Buffers for headers that arrive in pieces, lent and given back; also for
// an answer's tail and a console block too long for its entry. Ids below
// kSmallBuffers are small. The storage is static, touched only as used.
class BufferPool {
public:
    static constexpr int kNone = -1;
    BufferPool();
    // A buffer of at least `size` bytes (kRequestBufferSize at most): a
    // small one if it fits and one is free, else a large one; kNone if none.
    int lend(std::size_t size);
    void giveBack(int id);
    bool anyFree(std::size_t size) const;
    static std::size_t sizeOf(int id) {
        return id < static_cast<int>(kSmallBuffers) ? kSmallBufferSize : kRequestBufferSize;
    }
    char* data(int id) {
        return id < static_cast<int>(kSmallBuffers)
                   ? small_[static_cast<std::size_t>(id)].data()
                   : large_[static_cast<std::size_t>(id) - kSmallBuffers].data();
    }

private:
    std::array<std::array<char, kSmallBufferSize>, kSmallBuffers> small_;
    std::array<RequestBuffer, kLargeBuffers> large_;
    std::array<std::int16_t, kSmallBuffers> freeSmall_;
    std::array<std::int16_t, kLargeBuffers> freeLarge_;
    std::size_t smallCount_;
    std::size_t largeCount_;
};

/* table.cpp: an entry's states */

enum class ConnectionState : unsigned char {
    kFree,
    kReading,    // its header is arriving
    kAnswering,  // its answer is going out, a turn at a time
    kDone,       // to be reported and closed
};

enum class ConnectionEvent : unsigned char {
    kBytes,       // part of a header arrived
    kHeaderEnd,   // the header is complete: its answer starts
    kRoom,        // a turn: the socket took bytes
    kAnswerSent,  // an answer's last byte went
    kBudgetOut,   // the header's budget ran out
    kPeerGone,    // closed, reset, or a read or send that cannot go on
    kStalled,     // the client took nothing for kSendStallMs
    kShrank,      // the file ended before its announced length
    kGiveWay,     // a newcomer needs the entry (or its header buffer)
    kCrowded,     // the same, for an answer above the floor: its host holds
                  // more than half the table
    kRefused,     // a newcomer of a host holding the most, nothing of its own
                  // free to give way
};

// How a connection ended, for its console block and failure line.
enum class ConnectionEnd : unsigned char {
    kNone,
    kAnswered,
    kReadFailed,        // header not read: closed, failed, too long, timed out
    kGaveWayReading,
    kRefused,
    kSendFailed,        // the peer has gone: `error` says how
    kStalled,
    kShrank,
    kGaveWayAnswering,  // below the floor, to a newcomer
    kCrowdedOut,        // above the floor, its host holding over half the table
};

struct Connection {
    ConnectionState state = ConnectionState::kFree;
    ConnectionEnd end = ConnectionEnd::kNone;
    std::uint16_t received = 0;      // header bytes so far
    std::int16_t buffer = BufferPool::kNone;  // lent: a header's pieces, a tail, a block
    std::uint16_t blockLength = 0;   // its console block
    enum class Block : unsigned char { kInline, kInBuffer, kInOutbox, kPrinted } blockAt =
        Block::kInline;
    int socket = -1;
    int error = 0;                   // kSendFailed: errno of the send
    Peer peer{};
    unsigned long long order = 0;    // taken order: who has held its place longest
    long long budgetStartMs = -1;    // the header's budget start; -1 until needed
    Answer answer;
    SendPace pace;
    char block[kInlineBlockSize];
};

// Applies an event. Events that make no sense in a state change nothing.
void applyEvent(Connection& c, ConnectionEvent event);
// The moment a reading entry's budget runs out, an answer's look at its
// pace is due, or -1 for none.
long long deadlineOf(const Connection& c);

/* table.cpp: how many each host holds */

// Connections per IPv4 address, for who gives way. Open addressing over
// twice the table, so a lookup is short whatever the addresses.
class HostCounts {
public:
    void add(std::uint32_t host);
    void remove(std::uint32_t host);
    std::size_t of(std::uint32_t host) const;

private:
    static constexpr std::size_t kRows = 2 * kMaxConnections;
    static_assert((kRows & (kRows - 1)) == 0, "a power of two");
    static std::size_t home(std::uint32_t host);
    std::size_t find(std::uint32_t host) const;
    struct Row {
        std::uint32_t host;
        std::uint32_t count;  // 0: empty
    };
    std::array<Row, kRows> rows_{};
};

/* table.cpp: the table and the loop's steps over it */

struct Table {
    Connection* entries;     // kTableEntries of them
    std::size_t capacity;    // how many may be used
    std::size_t high = 0;    // entries past this are free and untouched
    std::size_t used = 0;
    unsigned long long taken = 0;
    std::size_t answering = 0;  // answers under way
    HostCounts hosts;
    BufferPool* buffers;
};

constexpr std::size_t kNoEntry = ~std::size_t{0};

// Who gives way to a newcomer from `newcomer` (`exclude` aside, the
// newcomer's own entry) when the table is full, or, with `bufferSize` not
// 0, when a header buffer of that size is wanted and none is free (then
// only headers holding one at least that large count). The connection
// chosen belongs to the host holding the most that has one that may:
// within it, one that sent nothing, then the part of a header that has
// held its place longest, then the answer whose client took least, if
// below the floor, or above it when that host holds more than half the
// table and the newcomer is another's. kNoEntry: none may.
std::size_t chooseGiveWay(const Table& table, long long nowMs, std::uint32_t newcomer,
                          std::size_t exclude, std::size_t bufferSize = 0);
// True when a newcomer from some host could have a connection give way:
// worth accepting it to learn who it is.
bool anyMayGiveWay(const Table& table, long long nowMs);

// Past the capacity: kOverflowEntries, and one more for a newcomer while
// it is decided who gives way to it.
constexpr std::size_t kTableEntries = kMaxConnections + kOverflowEntries + 1;

// Takes the lowest free entry for a new connection; its index.
std::size_t admit(Table& table, int socket, Peer peer);
// A newcomer just admitted into `i`: if the table is now over its capacity,
// the connection that gives way to it is marked done (its index returned).
// With none, the newcomer waits past the capacity if its host holds less
// than half what the host holding the most does, or else it is refused
// (kNoEntry either way).
std::size_t makeRoomFor(Table& table, std::size_t i, long long nowMs);
// A complete header: its entry answers.
void startAnswer(Table& table, Connection& c);
// A read that had to wait: the header's budget starts, once.
void startBudget(Connection& c, long long nowMs);
// The unsent low-water mark for the answer about to go on in turns.
int lowWaterFor(const Table& table);
// Frees a done entry: the descriptors it held go to `fds` for the caller
// to close (how many are returned), its buffer back to the pool.
std::size_t release(Table& table, std::size_t i, int (&fds)[2]);

/* console.cpp */

// Prints a block at once, with one write, standard output flushed after.
void printBlock(const char* text, std::size_t length);

/* connection.cpp */

// A connection's first console lines and, for a complete header, its
// dispatch through `routes`.
void handleConnection(int socket, const Peer& peer, RequestBuffer& buffer,
                      const RouteTable& routes);
// The console block of a connection whose header was not read, in `out`
// (not the outbox, which may hold another's answer then); its length.
constexpr std::size_t kFailedBlockSize = 192;
std::size_t readFailedBlock(const Peer& peer, ConnectionEnd end, char (&out)[kFailedBlockSize]);

/* send.cpp: answers that go on */

// One turn of an answer under way, without waiting: its tail, then at most
// kTurnBytes of its file. kRoom (whatever the socket took, nothing
// included), kAnswerSent, kShrank, or kPeerGone with `error` its reason.
ConnectionEvent sendTurn(int socket, Answer& answer, char* tail, int& error);
// An answer goes on in turns: from now on its socket takes bytes as its
// client reads them. Only where acknowledgements can be read: elsewhere
// the socket's own buffer, offered a turn once a second, shows what the
// client took.
void paceSocket(int socket, int lowWater);
// What the client has acknowledged; false where the kernel does not say.
bool bytesAcked(int socket, unsigned long long& acked);

}  // namespace pellux
