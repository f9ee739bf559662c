// The connection table against any sequence of events, as the loop meets
// them: newcomers (taking a free slot or one that gives way), header bytes,
// complete headers whose answers go on, turns that take any share of what
// they offer, turns that take nothing, budgets running out, peers gone, the
// clock moving. Checked after every event: no slot lost or used twice, every
// descriptor closed exactly once, each answer's bytes offered in order and
// exactly once, and who gives way.
#include <cstddef>
#include <cstdint>
#include <set>

#include "check.h"
#include "server/slot.h"

namespace {

using namespace pellux;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    unsigned byte() { return at < size ? data[at++] : 0; }
    unsigned word() { return byte() | byte() << 8; }
};

struct Model {
    Slot slots[kSlots];
    // Per slot: what its answer holds and how much of it went.
    long long fileSize[kSlots] = {};
    long long fileSent[kSlots] = {};
    std::size_t tailLength[kSlots] = {};
    std::size_t tailSent[kSlots] = {};
    std::set<int> open;
    int nextFd = 3;
    unsigned long long order = 0;
    long long now = 1000000;

    int newFd() {
        FUZZ_CHECK(open.insert(nextFd).second);
        return nextFd++;
    }

    void release(std::size_t i) {
        Slot& s = slots[i];
        FUZZ_CHECK(s.state == SlotState::kDone);
        if (s.end == SlotEnd::kAnswered) {
            // Every byte of the answer, once.
            FUZZ_CHECK(fileSent[i] == fileSize[i]);
            FUZZ_CHECK(tailSent[i] == tailLength[i]);
        }
        int fds[2];
        std::size_t n = releaseSlot(s, fds);
        for (std::size_t k = 0; k < n; ++k) FUZZ_CHECK(open.erase(fds[k]) == 1);
        FUZZ_CHECK(s.state == SlotState::kFree);
        fileSize[i] = fileSent[i] = 0;
        tailLength[i] = tailSent[i] = 0;
    }

    void apply(std::size_t i, SlotEvent event) {
        applyEvent(slots[i], event, now);
        if (slots[i].state == SlotState::kDone) release(i);
    }

    void checkGiveWay(std::size_t pick) const {
        bool anyReading = false, anySilent = false;
        for (const Slot& s : slots) {
            anyReading |= s.state == SlotState::kReading;
            anySilent |= s.state == SlotState::kReading && s.received == 0;
        }
        if (pick == kSlots) {
            FUZZ_CHECK(!anyReading);
            return;
        }
        const Slot& p = slots[pick];
        if (anyReading) {
            FUZZ_CHECK(p.state == SlotState::kReading);
            if (anySilent) FUZZ_CHECK(p.received == 0);
            // Of its kind, the fewest pieces, then silent longest.
            for (const Slot& s : slots) {
                if (s.state != SlotState::kReading || (s.received == 0) != (p.received == 0))
                    continue;
                FUZZ_CHECK(s.pieces >= p.pieces);
                if (s.pieces == p.pieces) FUZZ_CHECK(s.heardMs >= p.heardMs);
            }
            return;
        }
        FUZZ_CHECK(p.state == SlotState::kAnswering);
        unsigned long long taken;
        FUZZ_CHECK(p.pace.takenInWindow(now, taken) && taken < kCrawlFloorBytes);
        for (const Slot& s : slots) {
            unsigned long long other;
            if (s.state == SlotState::kAnswering && s.pace.takenInWindow(now, other))
                FUZZ_CHECK(other >= taken);
        }
    }

    void newcomer() {
        std::size_t i = freeSlot(slots, kSlots);
        if (i == kSlots) {
            std::size_t pick = slotToGiveWay(slots, kSlots, now);
            checkGiveWay(pick);
            if (pick == kSlots) return;  // it waits in the listen queue
            apply(pick, SlotEvent::kGiveWay);
            i = pick;
        }
        FUZZ_CHECK(slots[i].state == SlotState::kFree);
        takeSlot(slots[i], newFd(), {}, now, ++order);
        FUZZ_CHECK(slots[i].state == SlotState::kReading);
    }

    void headerEnd(std::size_t i, Input& in) {
        apply(i, SlotEvent::kHeaderEnd);
        Slot& s = slots[i];
        Answer& a = s.answer;
        // What the handler could not send at once: a tail, a file, or both.
        tailLength[i] = in.byte() % 3 == 0 ? in.word() % (kTailSize + 1) : 0;
        a.tailEnd = static_cast<std::uint16_t>(tailLength[i]);
        if (in.byte() % 2 == 0) {
            a.file = newFd();
            fileSize[i] = static_cast<long long>(in.word()) * (in.byte() % 64 + 1) * 31;
            a.left = fileSize[i];
            a.copying = in.byte() % 4 == 0;
        }
        if (a.done()) {
            apply(i, SlotEvent::kAnswerSent);
            return;
        }
        s.pace.start(now, 0, true);
        s.pace.ackedNow(now, 0);
    }

    // A turn that the socket lets take `share` of each step it offers.
    void turn(std::size_t i, Input& in) {
        Answer& a = slots[i].answer;
        bool took = false;
        for (int steps = 0; steps < 4; ++steps) {
            TurnStep step = nextStep(a);
            if (step.kind == TurnStep::kNone) break;
            std::size_t share = in.word() % (step.count + 1);
            if (step.kind == TurnStep::kReadFile) {
                // The file's next bytes, in order, into an empty tail.
                FUZZ_CHECK(a.tailAt == a.tailEnd);
                FUZZ_CHECK(step.offset == fileSent[i]);
                FUZZ_CHECK(step.count <= kTailSize);
                if (share == 0) share = 1;
                readBytes(a, share);
                fileSent[i] += static_cast<long long>(share);
                tailLength[i] += share;
                continue;
            }
            if (step.kind == TurnStep::kSendTail) {
                FUZZ_CHECK(step.count == tailLength[i] - tailSent[i]);
                tailSent[i] += share;
            } else {
                FUZZ_CHECK(!a.copying);
                FUZZ_CHECK(step.offset == fileSent[i]);
                FUZZ_CHECK(step.count <= kTurnBytes);
                fileSent[i] += static_cast<long long>(share);
            }
            tookBytes(a, step, share);
            took |= share != 0;
            if (share < step.count) break;
        }
        FUZZ_CHECK(fileSent[i] <= fileSize[i]);
        if (a.done()) {
            apply(i, SlotEvent::kAnswerSent);
            return;
        }
        apply(i, took ? SlotEvent::kRoom : SlotEvent::kTookNothing);
        if (slots[i].pace.wantsAcked()) slots[i].pace.ackedNow(now, taken(i));
    }

    // What the client has acknowledged: no more than it was offered.
    unsigned long long taken(std::size_t i) const {
        return static_cast<unsigned long long>(fileSent[i]) + tailSent[i];
    }

    // Time passes: budgets run out, stalled answers end, as in the loop.
    void later(unsigned ms) {
        now += ms;
        for (std::size_t i = 0; i < kSlots; ++i) {
            Slot& s = slots[i];
            long long deadline = slotDeadline(s);
            if (deadline < 0 || now < deadline) continue;
            if (s.state == SlotState::kReading || s.pace.stalled(now, taken(i)))
                apply(i, SlotEvent::kBudgetOut);
        }
    }

    void checkTable() const {
        std::size_t held = 0;
        for (const Slot& s : slots) {
            FUZZ_CHECK(s.state != SlotState::kDone);  // the loop closes at once
            if (s.state == SlotState::kFree) {
                FUZZ_CHECK(s.socket < 0 && s.answer.file < 0);
                continue;
            }
            FUZZ_CHECK(open.count(s.socket) == 1);
            ++held;
            if (s.answer.file >= 0) {
                FUZZ_CHECK(s.state == SlotState::kAnswering);
                FUZZ_CHECK(open.count(s.answer.file) == 1);
                ++held;
            }
        }
        FUZZ_CHECK(held == open.size());  // no descriptor lost
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    Model m;
    while (in.at < in.size) {
        unsigned op = in.byte() % 8;
        std::size_t i = in.byte() % kSlots;
        SlotState state = m.slots[i].state;
        switch (op) {
        case 0:
            m.newcomer();
            break;
        case 1:
            if (state == SlotState::kReading) {
                m.slots[i].received += in.byte() % 8;
                if (m.slots[i].startMs < 0) m.slots[i].startMs = m.now;
                m.apply(i, SlotEvent::kBytes);
            }
            break;
        case 2:
            if (state == SlotState::kReading) m.headerEnd(i, in);
            break;
        case 3:
            if (state == SlotState::kAnswering) m.turn(i, in);
            break;
        case 4:
            m.apply(i, SlotEvent::kBudgetOut);
            break;
        case 5:
            m.apply(i, SlotEvent::kPeerGone);
            break;
        case 6: {
            // Anything, anywhere, but the end of an answer before its last byte
            // (the loop says that only when the turns say so).
            auto event = static_cast<SlotEvent>(in.byte() % 8);
            if (event != SlotEvent::kAnswerSent || m.slots[i].answer.done()) m.apply(i, event);
            if (m.slots[i].state == SlotState::kAnswering && m.slots[i].answer.done())
                m.apply(i, SlotEvent::kAnswerSent);
            break;
        }
        default:
            m.later(in.word() % 3000);
            break;
        }
        m.checkTable();
    }
    for (std::size_t i = 0; i < kSlots; ++i) m.apply(i, SlotEvent::kPeerGone);
    FUZZ_CHECK(m.open.empty());  // every descriptor closed, once
    return 0;
}
