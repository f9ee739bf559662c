// The table's states and steps, who gives way, the header buffers, an
// answer's turns and its pace: pure, so that every path can be driven by
// tests and fuzzers without a socket.
#include "table.h"

#include <new>

namespace pellux {

/* SendPace */

void SendPace::start(long long nowMs, unsigned long long queued, bool acksKnown) {
    *this = SendPace{};
    acksKnown_ = acksKnown;
    startMs_ = nowMs;
    progressMs_ = nowMs;
    ackedMs_ = nowMs;
    lastQueued_ = queued;
    wantsAcked_ = true;
}

void SendPace::note(long long nowMs, unsigned long long queued) {
    if (queued > lastQueued_) {
        lastQueued_ = queued;
        progressMs_ = nowMs;  // any byte taken starts the stall count afresh
    }
    wantsAcked_ = nowMs - ackedMs_ >= kSendSliceMs / 2;
}

void SendPace::ackedNow(long long nowMs, unsigned long long acked) {
    wantsAcked_ = false;
    ackedMs_ = nowMs;
    if (acked > lastAcked_) {
        lastAcked_ = acked;
        progressMs_ = nowMs;  // taken since the last look
    }
    // The newest sample at least a window old is the base the last window
    // is measured from; older ones are dropped.
    while (count_ >= 2 && nowMs - samples_[(head_ + 1) % samples_.size()].ms >= kCrawlWindowMs) {
        head_ = (head_ + 1) % samples_.size();
        --count_;
    }
    // Samples at least half a slice apart, so the ring spans a whole window
    // however often they come.
    if (count_ != 0 && nowMs - samples_[(head_ + count_ - 1) % samples_.size()].ms < kSendSliceMs / 2)
        return;
    samples_[(head_ + count_) % samples_.size()] = {nowMs, lastAcked_};
    ++count_;
}

bool SendPace::stalled(long long nowMs, unsigned long long acked) {
    ackedNow(nowMs, acked);
    return nowMs - progressMs_ >= kSendStallMs;
}

bool SendPace::takenInWindow(long long nowMs, unsigned long long& taken) const {
    if (nowMs - startMs_ < kCrawlWindowMs || count_ == 0) return false;  // too young to judge
    // What had been taken a window ago: the newest sample that old.
    unsigned long long base = samples_[head_].acked;
    for (std::size_t k = 1; k < count_; ++k) {
        const Sample& s = samples_[(head_ + k) % samples_.size()];
        if (nowMs - s.ms < kCrawlWindowMs) break;
        base = s.acked;
    }
    taken = lastAcked_ - base;
    return true;
}

/* Answer */

TurnStep nextStep(const Answer& answer) {
    if (answer.tailAt < answer.tailEnd)
        return {TurnStep::kSendTail, 0, static_cast<std::size_t>(answer.tailEnd - answer.tailAt)};
    if (answer.left <= 0) return {TurnStep::kNone, 0, 0};
    long long most = static_cast<long long>(answer.copying ? kChunkSize : kTurnBytes);
    std::size_t count = static_cast<std::size_t>(answer.left < most ? answer.left : most);
    return {answer.copying ? TurnStep::kReadFile : TurnStep::kSendFile, answer.offset, count};
}

void tookBytes(Answer& answer, TurnStep step, std::size_t count) {
    if (count > step.count) count = step.count;
    if (step.kind == TurnStep::kSendTail) {
        answer.tailAt = static_cast<std::uint16_t>(answer.tailAt + count);
    } else if (step.kind == TurnStep::kSendFile) {
        answer.offset += static_cast<long long>(count);
        answer.left -= static_cast<long long>(count);
    } else {
        return;
    }
    answer.queued += count;
}

void readIntoTail(Answer& answer, std::size_t count) {
    // A read asks for at most its step's count: within what is left, and a
    // chunk, which the tail holds (table.h).
    if (static_cast<long long>(count) > answer.left) count = static_cast<std::size_t>(answer.left);
    answer.tailAt = 0;
    answer.tailEnd = static_cast<std::uint16_t>(count);
    answer.offset += static_cast<long long>(count);
    answer.left -= static_cast<long long>(count);
}

/* BufferPool */

BufferPool::BufferPool() : smallCount_(kSmallBuffers), largeCount_(kLargeBuffers) {
    // Lent from the low end, so that a quiet server touches few pages.
    for (std::size_t k = 0; k < kSmallBuffers; ++k)
        freeSmall_[k] = static_cast<std::int16_t>(kSmallBuffers - 1 - k);
    for (std::size_t k = 0; k < kLargeBuffers; ++k)
        freeLarge_[k] = static_cast<std::int16_t>(kSmallBuffers + kLargeBuffers - 1 - k);
}

int BufferPool::lend(std::size_t size) {
    if (size <= kSmallBufferSize && smallCount_ != 0) return freeSmall_[--smallCount_];
    if (size <= kRequestBufferSize && largeCount_ != 0) return freeLarge_[--largeCount_];
    return kNone;
}

void BufferPool::giveBack(int id) {
    if (id < static_cast<int>(kSmallBuffers))
        freeSmall_[smallCount_++] = static_cast<std::int16_t>(id);
    else
        freeLarge_[largeCount_++] = static_cast<std::int16_t>(id);
}

bool BufferPool::anyFree(std::size_t size) const {
    return (size <= kSmallBufferSize && smallCount_ != 0) || largeCount_ != 0;
}

/* Connection */

namespace {

void endAs(Connection& c, ConnectionEnd end) {
    c.state = ConnectionState::kDone;
    c.end = end;
}

}  // namespace

void applyEvent(Connection& c, ConnectionEvent event) {
    using E = ConnectionEvent;
    if (c.state == ConnectionState::kReading) {
        switch (event) {
        case E::kHeaderEnd: c.state = ConnectionState::kAnswering; break;
        case E::kBudgetOut:
        case E::kPeerGone: endAs(c, ConnectionEnd::kReadFailed); break;
        case E::kGiveWay: endAs(c, ConnectionEnd::kGaveWayReading); break;
        case E::kRefused: endAs(c, ConnectionEnd::kRefused); break;
        default: break;
        }
    } else if (c.state == ConnectionState::kAnswering) {
        switch (event) {
        case E::kAnswerSent: endAs(c, ConnectionEnd::kAnswered); break;
        case E::kPeerGone: endAs(c, ConnectionEnd::kSendFailed); break;
        case E::kStalled: endAs(c, ConnectionEnd::kStalled); break;
        case E::kShrank: endAs(c, ConnectionEnd::kShrank); break;
        case E::kGiveWay: endAs(c, ConnectionEnd::kGaveWayAnswering); break;
        case E::kCrowded: endAs(c, ConnectionEnd::kCrowdedOut); break;
        default: break;
        }
    }
}

long long deadlineOf(const Connection& c) {
    if (c.state == ConnectionState::kReading)
        return c.budgetStartMs < 0 ? -1 : c.budgetStartMs + kHeaderBudgetMs;
    if (c.state == ConnectionState::kAnswering) return c.pace.checkAtMs();
    return -1;
}

/* HostCounts */

std::size_t HostCounts::home(std::uint32_t host) {
    // Fibonacci hashing: addresses of one network differ in their low bits.
    return static_cast<std::size_t>((host * 2654435769u) >> 21) & (kRows - 1);
}

std::size_t HostCounts::find(std::uint32_t host) const {
    std::size_t at = home(host);
    while (rows_[at].count != 0 && rows_[at].host != host) at = (at + 1) & (kRows - 1);
    return at;
}

void HostCounts::add(std::uint32_t host) {
    Row& row = rows_[find(host)];
    row.host = host;
    ++row.count;
}

void HostCounts::remove(std::uint32_t host) {
    std::size_t at = find(host);
    if (rows_[at].count == 0 || --rows_[at].count != 0) return;
    // Backward-shift deletion keeps every other row findable without
    // tombstones.
    std::size_t hole = at;
    for (std::size_t next = (hole + 1) & (kRows - 1); rows_[next].count != 0;
         next = (next + 1) & (kRows - 1)) {
        std::size_t origin = home(rows_[next].host);
        // Move the row back if its home is not between the hole and it.
        bool between = hole <= next ? (hole < origin && origin <= next)
                                    : (hole < origin || origin <= next);
        if (between) continue;
        rows_[hole] = rows_[next];
        rows_[next].count = 0;
        hole = next;
    }
}

std::size_t HostCounts::of(std::uint32_t host) const { return rows_[find(host)].count; }

/* Who gives way */

namespace {

// How readily a connection gives way within its host: lower first.
enum Rank : int {
    kSilent = 0,
    kPartial = 1,
    kBelowFloor = 2,
    kAboveFloor = 3,
    kNever = 4,
};

struct Candidate {
    Rank rank;
    unsigned long long key;  // within a rank, lower first
};

Candidate rankOf(const Connection& c, long long nowMs) {
    if (c.state == ConnectionState::kReading)
        return {c.received == 0 ? kSilent : kPartial, c.order};  // longest held first
    if (c.state == ConnectionState::kAnswering) {
        unsigned long long taken;
        if (!c.pace.takenInWindow(nowMs, taken)) return {kNever, 0};  // too young to judge
        return {taken < kCrawlFloorBytes ? kBelowFloor : kAboveFloor, taken};
    }
    return {kNever, 0};
}

}  // namespace

std::size_t chooseGiveWay(const Table& table, long long nowMs, std::uint32_t newcomer,
                          std::size_t exclude, std::size_t bufferSize) {
    std::size_t pick = kNoEntry;
    std::size_t pickHost = 0;
    Candidate best{kNever, 0};
    for (std::size_t i = 0; i < table.high; ++i) {
        const Connection& c = table.entries[i];
        if (i == exclude) continue;
        if (bufferSize != 0 && (c.state != ConnectionState::kReading || c.buffer < 0 ||
                                BufferPool::sizeOf(c.buffer) < bufferSize))
            continue;
        Candidate cand = rankOf(c, nowMs);
        if (cand.rank == kNever) continue;
        std::size_t held = table.hosts.of(c.peer.address);
        if (cand.rank == kAboveFloor && (newcomer == c.peer.address || 2 * held <= table.capacity))
            continue;
        bool better = pick == kNoEntry || held > pickHost ||
                      (held == pickHost &&
                       (cand.rank < best.rank || (cand.rank == best.rank && cand.key < best.key)));
        if (better) {
            pick = i;
            pickHost = held;
            best = cand;
        }
    }
    return pick;
}

bool anyMayGiveWay(const Table& table, long long nowMs) {
    for (std::size_t i = 0; i < table.high; ++i) {
        const Connection& c = table.entries[i];
        Candidate cand = rankOf(c, nowMs);
        if (cand.rank < kAboveFloor) return true;
        if (cand.rank == kAboveFloor && 2 * table.hosts.of(c.peer.address) > table.capacity)
            return true;
    }
    return false;
}

/* The loop's steps */

std::size_t admit(Table& table, int socket, Peer peer) {
    std::size_t i = 0;
    while (i < table.high && table.entries[i].state != ConnectionState::kFree) ++i;
    if (i == table.high) ++table.high;
    // Placement: the table's storage is raw until an entry is first used.
    Connection& c = *new (&table.entries[i]) Connection{};
    c.state = ConnectionState::kReading;
    c.socket = socket;
    c.peer = peer;
    c.order = ++table.taken;
    ++table.used;
    table.hosts.add(peer.address);
    return i;
}

std::size_t makeRoomFor(Table& table, std::size_t i, long long nowMs) {
    if (table.used <= table.capacity) return kNoEntry;
    Connection& newcomer = table.entries[i];
    std::size_t v = chooseGiveWay(table, nowMs, newcomer.peer.address, i);
    if (v == kNoEntry) {
        // Its host's count includes the newcomer itself.
        std::size_t mine = table.hosts.of(newcomer.peer.address) - 1;
        std::size_t most = 0;
        for (std::size_t k = 0; k < table.high; ++k) {
            const Connection& c = table.entries[k];
            if (k == i || c.state == ConnectionState::kFree ||
                c.peer.address == newcomer.peer.address)
                continue;
            std::size_t held = table.hosts.of(c.peer.address);
            if (held > most) most = held;
        }
        // Past the capacity only for a host holding little: less than half
        // what the host holding the most does.
        if (2 * mine >= most || table.used > table.capacity + kOverflowEntries)
            applyEvent(newcomer, ConnectionEvent::kRefused);
        return kNoEntry;
    }
    Connection& c = table.entries[v];
    bool above = rankOf(c, nowMs).rank == kAboveFloor;
    applyEvent(c, above ? ConnectionEvent::kCrowded : ConnectionEvent::kGiveWay);
    return v;
}

void startAnswer(Table& table, Connection& c) {
    applyEvent(c, ConnectionEvent::kHeaderEnd);
    ++table.answering;
}

void startBudget(Connection& c, long long nowMs) {
    if (c.budgetStartMs < 0) c.budgetStartMs = nowMs;
}

int lowWaterFor(const Table& table) {
    long long share = kUnsentBudget / static_cast<long long>(table.answering + 1);
    if (share > kUnsentLowWater) return kUnsentLowWater;
    if (share < kUnsentLowWaterFloor) return kUnsentLowWaterFloor;
    return static_cast<int>(share);
}

std::size_t release(Table& table, std::size_t i, int (&fds)[2]) {
    Connection& c = table.entries[i];
    std::size_t n = 0;
    if (c.socket >= 0) fds[n++] = c.socket;
    if (c.answer.file >= 0) fds[n++] = c.answer.file;
    if (c.buffer >= 0) table.buffers->giveBack(c.buffer);
    if (c.end != ConnectionEnd::kReadFailed && c.end != ConnectionEnd::kGaveWayReading &&
        c.end != ConnectionEnd::kRefused)
        --table.answering;  // it ended answering
    table.hosts.remove(c.peer.address);
    --table.used;
    c.state = ConnectionState::kFree;
    c.socket = -1;
    c.answer.file = -1;
    c.buffer = BufferPool::kNone;
    while (table.high > 0 && table.entries[table.high - 1].state == ConnectionState::kFree)
        --table.high;
    return n;
}

}  // namespace pellux
