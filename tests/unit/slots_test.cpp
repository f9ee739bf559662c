// Which header slot gives way to a newcomer and which is served next.
#include <gtest/gtest.h>

#include <vector>

#include "server/server.h"

namespace pellux {
namespace {

// A slot in use: taken `taken`-th, with `received` bytes, read ending in `end`.
HeaderSlot slot(unsigned long long taken, std::size_t received,
                ReadEnd end = ReadEnd::kPending, unsigned long long completed = 0) {
    HeaderSlot s;
    s.socket = 100 + static_cast<int>(taken);
    s.taken = taken;
    s.received = received;
    s.end = end;
    s.completed = completed;
    return s;
}

HeaderSlot freeOne() { return HeaderSlot{}; }

TEST(HeaderSlots, WhoGivesWay) {
    const HeaderSlot complete = slot(1, 40, ReadEnd::kComplete, 1);
    struct Case {
        int line;
        std::vector<HeaderSlot> slots;
        std::size_t expected;  // index; slots.size() for none
    } const cases[] = {
        // The one waiting longest.
        {__LINE__, {slot(5, 3), slot(2, 3), slot(9, 3)}, 1},
        // One that sent nothing before any that sent part of a header.
        {__LINE__, {slot(1, 10), slot(7, 0), slot(3, 0)}, 2},
        {__LINE__, {slot(7, 0), slot(1, 10)}, 0},
        // Complete headers, answers under way and ended reads never.
        {__LINE__, {complete, slot(4, 20)}, 1},
        {__LINE__, {complete, slot(2, 0, ReadEnd::kClosed)}, 2},
        {__LINE__, {complete}, 1},
        {__LINE__, {freeOne(), freeOne()}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(slotToGiveWay(c.slots.data(), c.slots.size()), c.expected);
    }
}

TEST(HeaderSlots, ServedInTheOrderTheirHeadersCompleted) {
    std::vector<HeaderSlot> slots = {slot(1, 30, ReadEnd::kComplete, 3), slot(2, 0),
                                     slot(3, 30, ReadEnd::kComplete, 2), freeOne()};
    EXPECT_EQ(slotToServe(slots.data(), slots.size()), 2U);
    slots[2].serving = true;  // its answer is being sent
    EXPECT_EQ(slotToServe(slots.data(), slots.size()), 0U);
    slots[0] = freeOne();
    EXPECT_EQ(slotToServe(slots.data(), slots.size()), slots.size());
    EXPECT_EQ(freeSlot(slots.data(), slots.size()), 0U);
}

TEST(HeaderSlots, EndedReadsAreFoundForTheirReport) {
    std::vector<HeaderSlot> slots = {slot(1, 0), slot(2, 5, ReadEnd::kTimedOut),
                                     slot(3, 9, ReadEnd::kComplete, 1)};
    EXPECT_EQ(slotEnded(slots.data(), slots.size()), 1U);
    slots[1].serving = true;
    EXPECT_EQ(slotEnded(slots.data(), slots.size()), slots.size());
}

}  // namespace
}  // namespace pellux
