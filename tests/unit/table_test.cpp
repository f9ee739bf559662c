// The connection table's states, steps and choices, an answer's steps and
// its pace: pure code, fed made-up times and progress.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "server/table.h"

namespace pellux {
namespace {

constexpr long long kT0 = 1000000;  // any clock value
constexpr std::uint32_t kHostA = 0x7f000001;
constexpr std::uint32_t kHostB = 0x7f000002;
constexpr std::uint32_t kHostC = 0x7f000003;

// A table of `capacity` on the heap (the loop's is static), with its pool.
struct TableFixture {
    std::unique_ptr<unsigned char[]> storage{
        new unsigned char[kTableEntries * sizeof(Connection)]()};
    std::unique_ptr<BufferPool> pool{new BufferPool};
    std::unique_ptr<Table> table{new Table{}};
    int nextFd = 100;

    explicit TableFixture(std::size_t capacity) {
        table->entries = reinterpret_cast<Connection*>(storage.get());
        table->capacity = capacity;
        table->buffers = pool.get();
    }
    Connection& operator[](std::size_t i) { return table->entries[i]; }

    // A connection of `host` that has sent `received` bytes of its header.
    std::size_t reading(std::uint32_t host, std::size_t received = 0) {
        std::size_t i = admit(*table, nextFd++, {host, 5000});
        (*this)[i].received = static_cast<std::uint16_t>(received);
        if (received != 0) (*this)[i].buffer = static_cast<std::int16_t>(pool->lend(received + 1));
        return i;
    }
    // An answer of `host` started at `startMs` whose client took `rate`
    // bytes a second, looked at every 100 ms until `nowMs`.
    std::size_t answering(std::uint32_t host, long long startMs, unsigned long long rate,
                          long long nowMs) {
        std::size_t i = reading(host);
        Connection& c = (*this)[i];
        startAnswer(*table, c);
        c.answer.left = 1;
        c.pace.start(startMs, 0, true);
        for (long long t = startMs; t <= nowMs; t += 100)
            c.pace.ackedNow(t, static_cast<unsigned long long>(t - startMs) * rate / 1000);
        return i;
    }
    void end(std::size_t i, ConnectionEvent event) {
        applyEvent((*this)[i], event);
        int fds[2];
        release(*table, i, fds);
    }
};

Connection inState(ConnectionState state) {
    Connection c;
    if (state == ConnectionState::kFree) return c;
    c.state = ConnectionState::kReading;
    if (state == ConnectionState::kReading) return c;
    applyEvent(c, ConnectionEvent::kHeaderEnd);
    if (state == ConnectionState::kAnswering) return c;
    applyEvent(c, ConnectionEvent::kAnswerSent);
    return c;
}

TEST(Connection, EachEventInEachState) {
    using S = ConnectionState;
    using E = ConnectionEvent;
    using End = ConnectionEnd;
    struct Case {
        int line;
        S from;
        E event;
        S to;
        End end;
    } const cases[] = {
        // A free entry ignores everything: only admit fills it.
        {__LINE__, S::kFree, E::kBytes, S::kFree, End::kNone},
        {__LINE__, S::kFree, E::kHeaderEnd, S::kFree, End::kNone},
        {__LINE__, S::kFree, E::kPeerGone, S::kFree, End::kNone},
        {__LINE__, S::kFree, E::kGiveWay, S::kFree, End::kNone},
        // Reading: bytes keep it, the end of the header starts the answer.
        {__LINE__, S::kReading, E::kBytes, S::kReading, End::kNone},
        {__LINE__, S::kReading, E::kHeaderEnd, S::kAnswering, End::kNone},
        {__LINE__, S::kReading, E::kRoom, S::kReading, End::kNone},
        {__LINE__, S::kReading, E::kAnswerSent, S::kReading, End::kNone},
        {__LINE__, S::kReading, E::kBudgetOut, S::kDone, End::kReadFailed},
        {__LINE__, S::kReading, E::kPeerGone, S::kDone, End::kReadFailed},
        {__LINE__, S::kReading, E::kGiveWay, S::kDone, End::kGaveWayReading},
        {__LINE__, S::kReading, E::kRefused, S::kDone, End::kRefused},
        {__LINE__, S::kReading, E::kStalled, S::kReading, End::kNone},
        // Answering: turns keep it until the last byte, the peer gone, a
        // stall, a file that shrank, or a give-way.
        {__LINE__, S::kAnswering, E::kBytes, S::kAnswering, End::kNone},
        {__LINE__, S::kAnswering, E::kRoom, S::kAnswering, End::kNone},
        {__LINE__, S::kAnswering, E::kAnswerSent, S::kDone, End::kAnswered},
        {__LINE__, S::kAnswering, E::kBudgetOut, S::kAnswering, End::kNone},
        {__LINE__, S::kAnswering, E::kPeerGone, S::kDone, End::kSendFailed},
        {__LINE__, S::kAnswering, E::kStalled, S::kDone, End::kStalled},
        {__LINE__, S::kAnswering, E::kShrank, S::kDone, End::kShrank},
        {__LINE__, S::kAnswering, E::kGiveWay, S::kDone, End::kGaveWayAnswering},
        {__LINE__, S::kAnswering, E::kCrowded, S::kDone, End::kCrowdedOut},
        {__LINE__, S::kAnswering, E::kRefused, S::kAnswering, End::kNone},
        // Done stays done, with the end it had, until released.
        {__LINE__, S::kDone, E::kPeerGone, S::kDone, End::kAnswered},
        {__LINE__, S::kDone, E::kGiveWay, S::kDone, End::kAnswered},
        {__LINE__, S::kDone, E::kCrowded, S::kDone, End::kAnswered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Connection conn = inState(c.from);
        applyEvent(conn, c.event);
        EXPECT_EQ(conn.state, c.to);
        EXPECT_EQ(conn.end, c.end);
    }
}

TEST(Table, ReleaseGivesBackEveryDescriptorAndBufferOnce) {
    TableFixture t(4);
    std::size_t i = t.reading(kHostA, 10);
    int buffer = t[i].buffer;
    ASSERT_GE(buffer, 0);
    t[i].answer.file = 11;
    t[i].socket = 10;
    applyEvent(t[i], ConnectionEvent::kPeerGone);
    int fds[2] = {-1, -1};
    ASSERT_EQ(release(*t.table, i, fds), 2u);
    EXPECT_EQ(fds[0], 10);
    EXPECT_EQ(fds[1], 11);
    EXPECT_EQ(t[i].state, ConnectionState::kFree);
    EXPECT_EQ(t.table->used, 0u);
    EXPECT_EQ(t.table->high, 0u) << "the table shrinks back to its low end";
    EXPECT_EQ(t.table->hosts.of(kHostA), 0u);
    EXPECT_EQ(t.pool->lend(10), buffer) << "the buffer is free again";
}

TEST(Table, EntriesAreTakenFromTheLowEndAndCounted) {
    TableFixture t(8);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(t.reading(k < 5 ? kHostA : kHostB), k);
    EXPECT_EQ(t.table->hosts.of(kHostA), 5u);
    EXPECT_EQ(t.table->hosts.of(kHostB), 3u);
    t.end(2, ConnectionEvent::kPeerGone);
    EXPECT_EQ(t.reading(kHostC), 2u) << "the lowest free entry";
    EXPECT_EQ(t.table->high, 8u);
    EXPECT_EQ(t.table->hosts.of(kHostA), 4u);
}

TEST(Table, OneHeaderBudgetFromTheFirstWait) {
    Connection c = inState(ConnectionState::kReading);
    EXPECT_EQ(deadlineOf(c), -1) << "a request that came with its connection has no clock";
    startBudget(c, kT0);
    // Pieces keep coming: the budget is not renewed.
    for (long long ms = 0; ms < kHeaderBudgetMs; ms += 500) startBudget(c, kT0 + ms);
    EXPECT_EQ(deadlineOf(c), kT0 + kHeaderBudgetMs);
}

TEST(HostCounts, CountsSurviveCollisionsAndRemovals) {
    // Many hosts of one network, added and removed in another order: every
    // count stays right (a removal must not hide a row behind it).
    auto hosts = std::make_unique<HostCounts>();
    const std::uint32_t base = 0xc0a80000;
    for (std::uint32_t k = 0; k < 1500; ++k)
        for (std::uint32_t n = 0; n <= k % 3; ++n) hosts->add(base + k);
    for (std::uint32_t k = 0; k < 1500; k += 2)
        for (std::uint32_t n = 0; n <= k % 3; ++n) hosts->remove(base + k);
    for (std::uint32_t k = 0; k < 1500; ++k)
        ASSERT_EQ(hosts->of(base + k), k % 2 == 0 ? 0u : k % 3 + 1) << k;
}

TEST(BufferPool, SmallFirstThenLargeThenNone) {
    auto pool = std::make_unique<BufferPool>();
    std::vector<int> small;
    for (std::size_t k = 0; k < kSmallBuffers; ++k) small.push_back(pool->lend(10));
    for (int id : small) EXPECT_EQ(BufferPool::sizeOf(id), kSmallBufferSize);
    EXPECT_EQ(BufferPool::sizeOf(pool->lend(10)), kRequestBufferSize) << "small ones gone";
    for (std::size_t k = 1; k < kLargeBuffers; ++k) ASSERT_NE(pool->lend(2000), BufferPool::kNone);
    EXPECT_EQ(pool->lend(10), BufferPool::kNone);
    EXPECT_FALSE(pool->anyFree(10));
    pool->giveBack(small[3]);
    EXPECT_TRUE(pool->anyFree(10));
    EXPECT_FALSE(pool->anyFree(2000)) << "a small one does not hold a long header";
    EXPECT_EQ(pool->lend(2000), BufferPool::kNone);
    EXPECT_EQ(pool->lend(1024), small[3]);
}

/* who gives way */

TEST(Table, WhoGivesWay) {
    const long long now = kT0 + 10000;
    const unsigned long long floorRate = kCrawlFloorBytes * 1000 / kCrawlWindowMs;
    struct Case {
        int line;
        // Each entry: host, then what it is (-1 silent, -2 part of a
        // header, or an answer's rate in bytes a second), in taken order.
        std::vector<std::pair<std::uint32_t, long long>> entries;
        std::uint32_t newcomer;
        std::size_t capacity;
        long long expected;  // index, or -1 for none
    };
    const long long silent = -1, partial = -2, young = -3;
    const long long fast = 200 * 1024, crawl = 4 * 1024, slower = 1024;
    const long long nearFloor = static_cast<long long>(floorRate * 9 / 10);
    const Case cases[] = {
        // One host: nothing sent, then the header held longest, whatever it
        // sent, then the slowest answer below the floor.
        {__LINE__, {{kHostA, partial}, {kHostA, silent}, {kHostA, partial}}, kHostB, 8, 1},
        {__LINE__, {{kHostA, partial}, {kHostA, partial}}, kHostB, 8, 0},
        {__LINE__, {{kHostA, slower}, {kHostA, partial}}, kHostB, 8, 1},
        {__LINE__, {{kHostA, fast}, {kHostA, crawl}, {kHostA, slower}}, kHostB, 8, 2},
        {__LINE__, {{kHostA, fast}, {kHostA, nearFloor}}, kHostB, 8, 1},
        // An answer too young to judge, or above the floor while its host
        // holds no more than half the table: never.
        {__LINE__, {{kHostA, young}, {kHostA, fast}}, kHostB, 8, -1},
        {__LINE__, {{kHostA, fast}, {kHostA, fast}, {kHostB, fast}, {kHostB, fast}}, kHostC, 4,
         -1},
        // The host holding the most gives way, whatever the others hold.
        {__LINE__, {{kHostB, silent}, {kHostA, partial}, {kHostA, partial}}, kHostC, 8, 1},
        {__LINE__, {{kHostA, partial}, {kHostB, crawl}, {kHostB, fast}}, kHostA, 8, 1},
        // ... among the hosts that have anything that may.
        {__LINE__, {{kHostA, fast}, {kHostA, fast}, {kHostB, partial}}, kHostC, 8, 2},
        // Over half the table: its answers above the floor too, the slowest
        // first, to another host's newcomer, never to its own.
        {__LINE__, {{kHostA, fast}, {kHostA, crawl * 20}, {kHostA, fast}, {kHostB, fast}}, kHostB,
         4, 1},
        {__LINE__, {{kHostA, fast}, {kHostA, fast}, {kHostA, fast}, {kHostB, fast}}, kHostA, 4,
         -1},
        {__LINE__, {{kHostA, fast}, {kHostA, fast}, {kHostA, fast}, {kHostB, partial}}, kHostA, 4,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TableFixture t(c.capacity);
        for (const auto& [host, what] : c.entries) {
            if (what == silent) t.reading(host);
            else if (what == partial) t.reading(host, 5);
            else if (what == young) t.answering(host, now - kCrawlWindowMs / 2, 0, now);
            else t.answering(host, kT0, static_cast<unsigned long long>(what), now);
        }
        std::size_t got = chooseGiveWay(*t.table, now, c.newcomer, kNoEntry);
        EXPECT_EQ(got == kNoEntry ? -1 : static_cast<long long>(got), c.expected);
    }
}

TEST(Table, ANewcomerOverCapacityHasOneGiveWayOrIsRefused) {
    const long long now = kT0 + 10000;
    {
        // A's silent connection gives way to B's newcomer.
        TableFixture t(2);
        t.answering(kHostB, kT0, 200 * 1024, now);
        std::size_t silent = t.reading(kHostA);
        std::size_t i = t.reading(kHostB);
        EXPECT_EQ(makeRoomFor(*t.table, i, now), silent);
        EXPECT_EQ(t[silent].end, ConnectionEnd::kGaveWayReading);
        EXPECT_EQ(t[i].state, ConnectionState::kReading);
    }
    {
        // A holds the whole table with answers above the floor: B's
        // newcomer cuts one (its own end), A's own newcomer is refused.
        TableFixture t(2);
        std::size_t first = t.answering(kHostA, kT0, 300 * 1024, now);
        t.answering(kHostA, kT0, 400 * 1024, now);
        std::size_t mine = t.reading(kHostA);
        EXPECT_EQ(makeRoomFor(*t.table, mine, now), kNoEntry);
        EXPECT_EQ(t[mine].end, ConnectionEnd::kRefused);
        t.end(mine, ConnectionEvent::kRefused);
        EXPECT_TRUE(anyMayGiveWay(*t.table, now));
        std::size_t other = t.reading(kHostB);
        EXPECT_EQ(makeRoomFor(*t.table, other, now), first);
        EXPECT_EQ(t[first].end, ConnectionEnd::kCrowdedOut);
    }
    {
        // Two hosts each hold half with answers above the floor: a third
        // host's newcomer waits past the capacity, theirs are refused.
        TableFixture t(2);
        t.answering(kHostA, kT0, 300 * 1024, now);
        t.answering(kHostB, kT0, 300 * 1024, now);
        // Each newcomer let in answers at once, too young to give way.
        auto letIn = [&](std::uint32_t host) {
            std::size_t i = t.reading(host);
            EXPECT_EQ(makeRoomFor(*t.table, i, now), kNoEntry);
            EXPECT_EQ(t[i].state, ConnectionState::kReading);
            startAnswer(*t.table, t[i]);
            t[i].pace.start(now, 0, true);
        };
        letIn(kHostC);
        std::size_t mine = t.reading(kHostA);
        EXPECT_EQ(makeRoomFor(*t.table, mine, now), kNoEntry);
        EXPECT_EQ(t[mine].end, ConnectionEnd::kRefused) << "its host holds as many as any";
        t.end(mine, ConnectionEvent::kRefused);
        // Past the overflow, any newcomer is refused.
        for (std::size_t k = 1; k < kOverflowEntries; ++k)
            letIn(kHostC + static_cast<std::uint32_t>(k));
        std::size_t last = t.reading(0x7f000009);
        EXPECT_EQ(makeRoomFor(*t.table, last, now), kNoEntry);
        EXPECT_EQ(t[last].end, ConnectionEnd::kRefused);
    }
    {
        // Room to spare: nobody gives way.
        TableFixture t(3);
        t.reading(kHostA);
        std::size_t i = t.reading(kHostA);
        EXPECT_EQ(makeRoomFor(*t.table, i, now), kNoEntry);
        EXPECT_EQ(t[i].state, ConnectionState::kReading);
    }
}

TEST(Table, TheLowWaterMarkShrinksAsAnswersGrow) {
    TableFixture t(kMaxConnections);
    int previous = kUnsentLowWater;
    for (std::size_t k = 0; k < 400; ++k) {
        int mark = lowWaterFor(*t.table);
        EXPECT_LE(mark, previous) << k;
        EXPECT_GE(mark, kUnsentLowWaterFloor) << k;
        if (k < 63) {
            EXPECT_EQ(mark, kUnsentLowWater) << "a few downloads keep it all";
        }
        previous = mark;
        startAnswer(*t.table, t[t.reading(kHostA)]);
    }
    EXPECT_LT(previous, 32 * 1024);
}

/* the pace */

TEST(SendPace, TakenInTheLastWindow) {
    struct Case {
        int line;
        std::function<unsigned long long(long long)> acked;  // by ms since start
        int lookMs;                                         // how often it is looked at
        long long atMs;
        bool judged;
        unsigned long long taken;  // within one look's worth
    } const cases[] = {
        {__LINE__, [](long long) { return 0ULL; }, 100, kCrawlWindowMs - 1, false, 0},
        {__LINE__, [](long long ms) { return static_cast<unsigned long long>(ms) * 100; }, 100,
         5000, true, 200000},
        // Looked at once a second, as while no turn comes.
        {__LINE__, [](long long ms) { return static_cast<unsigned long long>(ms) * 100; }, 1000,
         5000, true, 200000},
        // What the kernel took at once does not count: a client that then
        // reads nothing has taken nothing.
        {__LINE__, [](long long ms) { return ms < 50 ? 0ULL : 60000ULL; }, 1000, 5000, true, 0},
        // Nothing, then a burst inside the window.
        {__LINE__, [](long long ms) { return ms < 4000 ? 0ULL : 300000ULL; }, 100, 5000, true,
         300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SendPace pace;
        pace.start(kT0, 4000000, true);
        for (long long ms = 0; ms <= c.atMs; ms += c.lookMs) pace.ackedNow(kT0 + ms, c.acked(ms));
        unsigned long long taken = 0;
        ASSERT_EQ(pace.takenInWindow(kT0 + c.atMs, taken), c.judged);
        if (!c.judged) continue;
        unsigned long long step = c.acked(c.atMs) - c.acked(c.atMs - c.lookMs);
        EXPECT_NEAR(static_cast<double>(taken), static_cast<double>(c.taken),
                    static_cast<double>(step) + 1);
    }
}

TEST(SendPace, StallsOnlyAfterTenSecondsWithoutAByteTakenOrAcknowledged) {
    SendPace pace;
    pace.start(kT0, 5000, true);
    // No turn: the acknowledgements are looked at once a second.
    EXPECT_EQ(pace.checkAtMs(), kT0 + kAckCheckMs);
    // The client takes a little now and then: never stalled.
    unsigned long long acked = 100;
    long long at = kT0;
    for (int look = 0; look < 30; ++look) {
        at = pace.checkAtMs();
        if (look % 5 == 0) acked += 10;
        ASSERT_FALSE(pace.stalled(at, acked)) << look;
    }
    // Then nothing: stalled once ten seconds have passed since the last byte.
    const long long lastByte = at - 4 * kAckCheckMs;  // seen at the look of look 25
    long long when;
    do {
        when = pace.checkAtMs();
        ASSERT_LT(when, lastByte + 2 * kSendStallMs);
    } while (!pace.stalled(when, acked));
    EXPECT_GE(when, lastByte + kSendStallMs);
    EXPECT_LE(when, lastByte + kSendStallMs + kAckCheckMs);
}

/* an answer's steps */

TEST(Answer, TailThenFileInTurnsFromTheRightOffset) {
    Answer a;
    a.tailEnd = 300;
    a.file = 5;
    a.left = 2 * static_cast<long long>(kTurnBytes) + 10;
    TurnStep step = nextStep(a);
    ASSERT_EQ(step.kind, TurnStep::kSendTail);
    EXPECT_EQ(step.count, 300u);
    tookBytes(a, step, 100);
    step = nextStep(a);
    ASSERT_EQ(step.kind, TurnStep::kSendTail);
    EXPECT_EQ(step.count, 200u);
    tookBytes(a, step, 200);
    step = nextStep(a);
    ASSERT_EQ(step.kind, TurnStep::kSendFile);
    EXPECT_EQ(step.offset, 0);
    EXPECT_EQ(step.count, kTurnBytes);
    tookBytes(a, step, 70000);
    step = nextStep(a);
    EXPECT_EQ(step.offset, 70000);
    EXPECT_EQ(step.count, kTurnBytes) << "never more than a turn";
    tookBytes(a, step, kTurnBytes);
    step = nextStep(a);
    EXPECT_EQ(step.offset, 70000 + static_cast<long long>(kTurnBytes));
    EXPECT_EQ(step.count, kTurnBytes + 10 - 70000);
    tookBytes(a, step, step.count + 5);  // never past the end
    EXPECT_TRUE(a.done());
    EXPECT_EQ(a.queued, 300 + 2 * kTurnBytes + 10);
    EXPECT_EQ(nextStep(a).kind, TurnStep::kNone);
}

TEST(Answer, CopyingReadsAChunkThenSendsIt) {
    Answer a;
    a.file = 5;
    a.left = 2500;
    a.copying = true;
    TurnStep step = nextStep(a);
    ASSERT_EQ(step.kind, TurnStep::kReadFile);
    EXPECT_EQ(step.count, kChunkSize);
    readIntoTail(a, 1024);
    step = nextStep(a);
    ASSERT_EQ(step.kind, TurnStep::kSendTail);
    EXPECT_EQ(step.count, 1024u);
    tookBytes(a, step, 1024);
    readIntoTail(a, 1024);
    tookBytes(a, nextStep(a), 1024);
    step = nextStep(a);
    ASSERT_EQ(step.kind, TurnStep::kReadFile);
    EXPECT_EQ(step.count, 452u);
    readIntoTail(a, 452);
    tookBytes(a, nextStep(a), 452);
    EXPECT_TRUE(a.done());
}

}  // namespace
}  // namespace pellux
