// The connection table's inside: one slot per connection from accept to
// close, its state and transitions, which slot gives way, how an answer that
// did not go out at once goes on, and the header reader. Pure where it can
// be; the loop and the send path do the socket calls around it. Not for the
// endpoints: they see only server.h.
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

// Takes what has arrived, without waiting, into the zero-filled buffer after
// its first `received` bytes. The budget is the slot's (slotDeadline).
ReadEnd _readData(int socket, RequestBuffer& buffer, std::size_t& received);

// CLOCK_MONOTONIC in milliseconds.
long long monotonicMs();

struct Peer {
    std::uint32_t address;  // IPv4, host byte order
    std::uint16_t port;
};

/* slot.cpp: the pace of an answer */

// What an answer's client has taken: what its turns handed the kernel, and
// what the client acknowledged, looked at now and then (at turns, at most
// every half slice; once a second while no turn comes). Enough to tell a
// send that took nothing for kSendStallMs, and the bytes taken in the last
// kCrawlWindowMs, however much the kernel holds. Pure.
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
    // A window's worth of samples at least half a slice apart, and room.
    std::array<Sample, 2 * kCrawlWindowMs / kSendSliceMs + 2> samples_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    long long startMs_ = 0;
    long long progressMs_ = 0;
    unsigned long long lastQueued_ = 0;
    unsigned long long lastAcked_ = 0;
    long long ackedMs_ = 0;
    bool wantsAcked_ = false;
    bool acksKnown_ = true;
};

/* slot.cpp: an answer that goes on after its handler */

// What is left of an answer: first the bytes in the slot's tail, then a
// range of an open file. Pure bookkeeping; send.cpp makes the calls.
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
void readBytes(Answer& answer, std::size_t count);

/* slot.cpp: a slot's states */

enum class SlotState : unsigned char {
    kFree,
    kReading,    // its header is arriving
    kAnswering,  // its answer is going out, a turn at a time
    kDone,       // to be reported and closed
};

enum class SlotEvent : unsigned char {
    kBytes,        // part of a header arrived
    kHeaderEnd,    // the header is complete: its answer starts
    kRoom,         // a turn: the socket had room
    kTookNothing,  // a send that took nothing
    kAnswerSent,   // an answer's last byte went
    kBudgetOut,    // the header's budget, or a send's, ran out
    kPeerGone,     // closed, reset, or a read that cannot go on
    kGiveWay,      // a newcomer needs the slot
};

// How a connection ended, for its console block.
enum class SlotEnd : unsigned char {
    kNone,
    kAnswered,
    kReadFailed,   // header not read: closed, failed, too long, timed out
    kGaveWayReading,
    kSendFailed,   // the answer was cut: peer gone or stalled
    kGaveWayAnswering,
};

struct Slot {
    SlotState state = SlotState::kFree;
    SlotEnd end = SlotEnd::kNone;
    int socket = -1;
    Peer peer{};
    std::size_t received = 0;      // header bytes so far
    long long startMs = -1;        // the header's budget start; -1 until needed
    long long heardMs = 0;         // when it last sent header bytes, or was taken
    std::uint16_t pieces = 0;      // reads that brought header bytes
    unsigned long long order = 0;  // taken order: breaks ties
    std::uint16_t blockLength = 0; // console lines kept at the buffer's start
    Answer answer;
    SendPace pace;
};

// Takes a free slot for a new connection.
void takeSlot(Slot& slot, int socket, Peer peer, long long nowMs, unsigned long long order);
// Applies an event. Events that make no sense in a state change nothing.
void applyEvent(Slot& slot, SlotEvent event, long long nowMs);
// The descriptors a done slot still holds, for the caller to close; the
// slot is free afterwards. Returns how many were written to `fds`.
std::size_t releaseSlot(Slot& slot, int (&fds)[2]);

// The moment a reading slot's budget runs out, or -1 while it has none.
long long slotDeadline(const Slot& slot);

// Slot choices. Each returns an index, or `count` for none.
std::size_t freeSlot(const Slot* slots, std::size_t count);
// Who gives way to a newcomer when no slot is free: a connection that has
// sent nothing, then one with part of a header (one that sent once before
// one that keeps sending pieces, then the one silent longest); then the
// answer whose client took least in the last window, if below the floor.
// Complete headers never wait, so never give way.
std::size_t slotToGiveWay(const Slot* slots, std::size_t count, long long nowMs);

/* send.cpp: answers that go on */

// Room for an answer's unsent tail: a header and a small body, or a chunk
// read from a file that cannot be sent directly.
constexpr std::size_t kTailSize = kHeaderBufferSize + kSmallBodySize;
// Where the tail lives in a slot's buffer once its header is used up; the
// console block keeps what is before it.
constexpr std::size_t kTailStart = kRequestBufferSize - kTailSize;
static_assert(kChunkSize <= kTailSize);

// What did not go out at once of the answer the handler just sent, its tail
// moved to `tail` (kTailSize bytes); nothing is under way afterwards. An
// answer that is done owns nothing.
Answer takeAnswer(char* tail);
// One turn of an answer under way, without waiting: its tail, then at most
// kTurnBytes of its file. kRoom, kTookNothing, kAnswerSent, or kPeerGone
// with `error` the reason to report (0: none, as for a file that shrank).
SlotEvent sendTurn(int socket, Answer& answer, char* tail, int& error);
// An answer goes on in turns: from now on its socket takes bytes as its
// client reads them (kUnsentLowWater). Only where acknowledgements can be
// read: elsewhere the socket's own buffer, offered a turn once a second,
// shows what the client took.
void paceSocket(int socket);
// What the client has acknowledged; false where the kernel does not say.
bool bytesAcked(int socket, unsigned long long& acked);

/* console.cpp */

// Lines of the connection under way go to its block, printed whole when the
// connection ends; `say` writes there (to standard output when no block
// is open, as before the loop starts).
void openBlock();
// Closes the block and keeps it in `out`, returning its length; one longer
// than `room` is printed at once instead (0).
std::size_t takeBlock(char* out, std::size_t room);
// Closes the block and prints it.
void endBlock();
// Prints a block at once, with one write.
void printBlock(const char* text, std::size_t length);

/* connection.cpp */

// A connection's console block and, for a complete header (`end` kNone),
// its dispatch through `routes`. 0, or -1 when the header was not read.
int handleConnection(int socket, const Peer& peer, RequestBuffer& buffer, SlotEnd end,
                     const RouteTable& routes);

}  // namespace pellux
