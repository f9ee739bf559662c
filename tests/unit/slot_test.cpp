// A slot's states and choices, an answer's steps and its pace: pure code,
// fed made-up times and progress.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "server/slot.h"

namespace pellux {
namespace {

constexpr long long kT0 = 1000000;  // any clock value

Slot inState(SlotState state) {
    Slot s;
    if (state == SlotState::kFree) return s;
    takeSlot(s, 10, {0x7f000001, 5000}, kT0, 1);
    if (state == SlotState::kReading) return s;
    applyEvent(s, SlotEvent::kHeaderEnd, kT0);
    s.pace.start(kT0, 0, true);
    if (state == SlotState::kAnswering) return s;
    applyEvent(s, SlotEvent::kAnswerSent, kT0);
    return s;
}

TEST(Slot, EachEventInEachState) {
    using S = SlotState;
    using E = SlotEvent;
    using End = SlotEnd;
    struct Case {
        int line;
        SlotState from;
        SlotEvent event;
        SlotState to;
        SlotEnd end;
    } const cases[] = {
        // A free slot ignores everything: only takeSlot fills it.
        {__LINE__, S::kFree, E::kBytes, S::kFree, End::kNone},
        {__LINE__, S::kFree, E::kHeaderEnd, S::kFree, End::kNone},
        {__LINE__, S::kFree, E::kRoom, S::kFree, End::kNone},
        {__LINE__, S::kFree, E::kTookNothing, S::kFree, End::kNone},
        {__LINE__, S::kFree, E::kAnswerSent, S::kFree, End::kNone},
        {__LINE__, S::kFree, E::kBudgetOut, S::kFree, End::kNone},
        {__LINE__, S::kFree, E::kPeerGone, S::kFree, End::kNone},
        {__LINE__, S::kFree, E::kGiveWay, S::kFree, End::kNone},
        // Reading: bytes keep it, the end of the header starts the answer.
        {__LINE__, S::kReading, E::kBytes, S::kReading, End::kNone},
        {__LINE__, S::kReading, E::kHeaderEnd, S::kAnswering, End::kNone},
        {__LINE__, S::kReading, E::kRoom, S::kReading, End::kNone},
        {__LINE__, S::kReading, E::kTookNothing, S::kReading, End::kNone},
        {__LINE__, S::kReading, E::kAnswerSent, S::kReading, End::kNone},
        {__LINE__, S::kReading, E::kBudgetOut, S::kDone, End::kReadFailed},
        {__LINE__, S::kReading, E::kPeerGone, S::kDone, End::kReadFailed},
        {__LINE__, S::kReading, E::kGiveWay, S::kDone, End::kGaveWayReading},
        // Answering: turns keep it until the last byte, a stall, the peer
        // gone or a give-way.
        {__LINE__, S::kAnswering, E::kBytes, S::kAnswering, End::kNone},
        {__LINE__, S::kAnswering, E::kHeaderEnd, S::kAnswering, End::kNone},
        {__LINE__, S::kAnswering, E::kRoom, S::kAnswering, End::kNone},
        {__LINE__, S::kAnswering, E::kTookNothing, S::kAnswering, End::kNone},
        {__LINE__, S::kAnswering, E::kAnswerSent, S::kDone, End::kAnswered},
        {__LINE__, S::kAnswering, E::kBudgetOut, S::kDone, End::kSendFailed},
        {__LINE__, S::kAnswering, E::kPeerGone, S::kDone, End::kSendFailed},
        {__LINE__, S::kAnswering, E::kGiveWay, S::kDone, End::kGaveWayAnswering},
        // Done stays done, with the end it had, until released.
        {__LINE__, S::kDone, E::kBytes, S::kDone, End::kAnswered},
        {__LINE__, S::kDone, E::kHeaderEnd, S::kDone, End::kAnswered},
        {__LINE__, S::kDone, E::kRoom, S::kDone, End::kAnswered},
        {__LINE__, S::kDone, E::kTookNothing, S::kDone, End::kAnswered},
        {__LINE__, S::kDone, E::kAnswerSent, S::kDone, End::kAnswered},
        {__LINE__, S::kDone, E::kBudgetOut, S::kDone, End::kAnswered},
        {__LINE__, S::kDone, E::kPeerGone, S::kDone, End::kAnswered},
        {__LINE__, S::kDone, E::kGiveWay, S::kDone, End::kAnswered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Slot s = inState(c.from);
        applyEvent(s, c.event, kT0 + 100);
        EXPECT_EQ(s.state, c.to);
        EXPECT_EQ(s.end, c.end);
    }
}

TEST(Slot, ReleaseGivesBackEveryDescriptorOnce) {
    Slot s = inState(SlotState::kAnswering);
    s.answer.file = 11;
    int fds[2] = {-1, -1};
    EXPECT_EQ(releaseSlot(s, fds), 0u) << "a slot under way keeps its descriptors";
    applyEvent(s, SlotEvent::kPeerGone, kT0);
    ASSERT_EQ(releaseSlot(s, fds), 2u);
    EXPECT_EQ(fds[0], 10);
    EXPECT_EQ(fds[1], 11);
    EXPECT_EQ(s.state, SlotState::kFree);
    EXPECT_EQ(releaseSlot(s, fds), 0u) << "released twice";
}

TEST(Slot, OneHeaderBudgetFromTheFirstWait) {
    Slot s = inState(SlotState::kReading);
    EXPECT_EQ(slotDeadline(s), -1) << "a request that came with its connection has no clock";
    s.startMs = kT0;
    // Pieces keep coming: the budget is not renewed.
    for (long long ms = 0; ms < kHeaderBudgetMs; ms += 500) applyEvent(s, SlotEvent::kBytes, kT0 + ms);
    EXPECT_EQ(slotDeadline(s), kT0 + kHeaderBudgetMs);
}

/* who gives way */

Slot reading(unsigned long long order, std::size_t received, long long heardMs,
             std::uint16_t pieces = 1) {
    Slot s;
    takeSlot(s, static_cast<int>(100 + order), {}, kT0, order);
    s.received = received;
    s.heardMs = heardMs;
    s.pieces = received == 0 ? 0 : pieces;
    return s;
}

// An answer started at `startMs` whose client took `rate` bytes a second,
// looked at every 100 ms until `nowMs`.
Slot answering(unsigned long long order, long long startMs, unsigned long long rate,
               long long nowMs) {
    Slot s = reading(order, 40, startMs);
    applyEvent(s, SlotEvent::kHeaderEnd, startMs);
    s.pace.start(startMs, 0, true);
    for (long long t = startMs; t <= nowMs; t += 100)
        s.pace.ackedNow(t, static_cast<unsigned long long>(t - startMs) * rate / 1000);
    return s;
}

TEST(Slot, WhoGivesWay) {
    const long long now = kT0 + 10000;
    const unsigned long long floorRate = kCrawlFloorBytes * 1000 / kCrawlWindowMs;
    const Slot fast = answering(20, kT0, 200 * 1024, now);
    const Slot crawl = answering(21, kT0, 4 * 1024, now);
    const Slot slower = answering(22, kT0, 1024, now);
    const Slot nearFloor = answering(23, kT0, floorRate * 9 / 10, now);
    const Slot young = answering(24, now - kCrawlWindowMs / 2, 0, now);
    Slot done = reading(30, 0, kT0);
    applyEvent(done, SlotEvent::kPeerGone, kT0);
    struct Case {
        int line;
        std::vector<Slot> slots;
        std::size_t expected;  // index; slots.size() for none
    } const cases[] = {
        // The one silent longest.
        {__LINE__, {reading(1, 3, kT0 + 50), reading(2, 3, kT0 + 10), reading(3, 3, kT0 + 90)}, 1},
        // What counts is when it last sent, not when it came.
        {__LINE__, {reading(1, 30, kT0 + 900), reading(5, 3, kT0 + 100)}, 1},
        // A client that keeps sending pieces keeps its slot while those
        // that sent once give way, however recently.
        {__LINE__, {reading(1, 30, kT0 + 100, 2), reading(5, 3, kT0 + 900)}, 1},
        {__LINE__, {reading(1, 30, kT0 + 100, 3), reading(5, 3, kT0 + 200, 2)}, 1},
        // Same moment: the one taken first.
        {__LINE__, {reading(4, 3, kT0), reading(2, 3, kT0)}, 1},
        // One that sent nothing before any that sent part of a header.
        {__LINE__, {reading(1, 10, kT0), reading(7, 0, kT0 + 500), reading(3, 0, kT0 + 200)}, 2},
        {__LINE__, {reading(7, 0, kT0 + 900), reading(1, 10, kT0)}, 0},
        // Any header still arriving before an answer, however slow.
        {__LINE__, {slower, reading(1, 10, kT0)}, 1},
        // Then the answer whose client took least, if below the floor.
        {__LINE__, {fast, crawl, slower}, 2},
        {__LINE__, {fast, crawl}, 1},
        {__LINE__, {fast, nearFloor}, 1},
        // Nobody at or above the floor, nor too young to judge, nor done.
        {__LINE__, {fast}, 1},
        {__LINE__, {young, fast}, 2},
        {__LINE__, {done, fast}, 2},
        {__LINE__, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(slotToGiveWay(c.slots.data(), c.slots.size(), now), c.expected);
    }
}

TEST(Slot, EverySlotCanBeTaken) {
    std::vector<Slot> slots(kSlots);
    for (std::size_t i = 0; i < kSlots; ++i) {
        ASSERT_EQ(freeSlot(slots.data(), slots.size()), i);
        takeSlot(slots[i], static_cast<int>(i), {}, kT0, i + 1);
    }
    EXPECT_EQ(freeSlot(slots.data(), slots.size()), kSlots);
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
    readBytes(a, 1024);
    step = nextStep(a);
    ASSERT_EQ(step.kind, TurnStep::kSendTail);
    EXPECT_EQ(step.count, 1024u);
    tookBytes(a, step, 1024);
    readBytes(a, 1024);
    tookBytes(a, nextStep(a), 1024);
    step = nextStep(a);
    ASSERT_EQ(step.kind, TurnStep::kReadFile);
    EXPECT_EQ(step.count, 452u);
    readBytes(a, 452);
    tookBytes(a, nextStep(a), 452);
    EXPECT_TRUE(a.done());
}

}  // namespace
}  // namespace pellux
