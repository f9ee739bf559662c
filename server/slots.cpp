// Which header slot is free, gives way, or is served next.
#include "server.h"

namespace pellux {

namespace {

bool reading(const HeaderSlot& slot) {
    return slot.socket >= 0 && !slot.serving && slot.end == ReadEnd::kPending;
}

}  // namespace

std::size_t freeSlot(const HeaderSlot* slots, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (slots[i].socket < 0) return i;
    return count;
}

// Only slots that pass reading() can be picked, so one being served or already ended stays; count
// means there is none.
std::size_t slotToGiveWay(const HeaderSlot* slots, std::size_t count) {
    std::size_t pick = count;
    for (std::size_t i = 0; i < count; ++i) {
        if (!reading(slots[i])) continue;
        if (pick == count) {
            pick = i;
            continue;
        }
        bool silent = slots[i].received == 0;
        bool pickSilent = slots[pick].received == 0;
        // A slot with nothing received goes before one with some, whatever their taken values:
        // received 0, taken 9 beats received 40, taken 3. Otherwise the lower taken wins, and a
        // tie keeps the lower index.
        if (silent != pickSilent ? silent : slots[i].taken < slots[pick].taken) pick = i;
    }
    return pick;
}

std::size_t slotToServe(const HeaderSlot* slots, std::size_t count) {
    std::size_t pick = count;
    for (std::size_t i = 0; i < count; ++i) {
        const HeaderSlot& slot = slots[i];
        if (slot.socket < 0 || slot.serving || slot.end != ReadEnd::kComplete) continue;
        // The test against count comes first so that slots[count] is not read.
        if (pick == count || slot.completed < slots[pick].completed) pick = i;
    }
    return pick;
}

// Finds the lowest-indexed slot whose read ended other than complete, or count.
std::size_t slotEnded(const HeaderSlot* slots, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const HeaderSlot& slot = slots[i];
        if (slot.socket >= 0 && !slot.serving && slot.end != ReadEnd::kPending &&
            slot.end != ReadEnd::kComplete)
            return i;
    }
    return count;
}

}  // namespace pellux
