// A slot's states and choices, an answer's turns and its pace: pure, so
// that every path can be driven by tests and fuzzers without a socket.
#include "slot.h"

namespace pellux {

/* SendPace */

void SendPace::start(long long nowMs, unsigned long long queued, bool acksKnown) {
    *this = SendPace{};
    // Set after the reset above, which would otherwise put it back to its default of true.
    // lastAcked_ stays 0 while lastQueued_ starts at what already went, so the first look that
    // finds bytes acknowledged counts as progress.
    acksKnown_ = acksKnown;
    startMs_ = nowMs;
    progressMs_ = nowMs;
    ackedMs_ = nowMs;
    lastQueued_ = queued;
    // Asks for a look at once: takenInWindow cannot answer until ackedNow has stored a first
    // sample.
    wantsAcked_ = true;
}

void SendPace::note(long long nowMs, unsigned long long queued) {
    if (queued > lastQueued_) {
        lastQueued_ = queued;
        progressMs_ = nowMs;  // any byte taken starts the stall count afresh
    }
    // Measured from the last look, not the last turn, so frequent turns do not each ask for a new
    // one.
    wantsAcked_ = nowMs - ackedMs_ >= kSendSliceMs / 2;
}

// `acked` is a running total, not an increase. A total no higher than the last one leaves the
// stall count running.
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
        // The head goes only when the sample after it is also a window old, so the one kept is the
        // closest base from before the window.
        head_ = (head_ + 1) % samples_.size();
        --count_;
    }
    // Samples at least half a slice apart, so the ring spans a whole window
    // however often they come.
    if (count_ != 0 && nowMs - samples_[(head_ + count_ - 1) % samples_.size()].ms < kSendSliceMs / 2)
        return;
    if (count_ == samples_.size()) {  // cannot happen at that spacing; keep the newest
        head_ = (head_ + 1) % samples_.size();
        --count_;
    }
    // Reached only when the spacing allows a new sample. A look that returned earlier loses
    // nothing, since lastAcked_ is already up to date and the next sample carries the whole total.
    samples_[(head_ + count_) % samples_.size()] = {nowMs, lastAcked_};
    ++count_;
}

bool SendPace::stalled(long long nowMs, unsigned long long acked) {
    // Must come before the test: bytes acknowledged since the last look move progressMs_ and so
    // call off the stall.
    ackedNow(nowMs, acked);
    return nowMs - progressMs_ >= kSendStallMs;
}

bool SendPace::takenInWindow(long long nowMs, unsigned long long& taken) const {
    if (nowMs - startMs_ < kCrawlWindowMs || count_ == 0) return false;  // too young to judge
    // What had been taken a window ago: the newest sample that old.
    unsigned long long base = samples_[head_].acked;
    // Samples lie in time order, so the walk stops at the first one inside the window. With totals
    // of 100, 400 and 900, the first two a window old, base ends at 400; a lastAcked_ of 1000 then
    // gives 600 taken.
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
    // The tail goes before any file bytes: it holds what precedes them in the answer, or a chunk
    // already read from the file.
    if (answer.tailAt < answer.tailEnd)
        return {TurnStep::kSendTail, 0, static_cast<std::size_t>(answer.tailEnd - answer.tailAt)};
    if (answer.left <= 0) return {TurnStep::kNone, 0, 0};
    // A copied piece has to fit in the tail, hence the smaller limit when copying.
    long long most = static_cast<long long>(answer.copying ? kChunkSize : kTurnBytes);
    std::size_t count = static_cast<std::size_t>(answer.left < most ? answer.left : most);
    return {answer.copying ? TurnStep::kReadFile : TurnStep::kSendFile, answer.offset, count};
}

void tookBytes(Answer& answer, TurnStep step, std::size_t count) {
    if (count > step.count) count = step.count;
    // Only tailAt moves here. For a chunk read from the file, readBytes has already advanced
    // offset and left, and doing it again would skip file bytes.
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

// Overwrites the tail's bounds, so the tail must be fully sent first; nextStep asks for a read
// only then. A count of 0 leaves offset and left alone, and nextStep would ask for the same read
// again.
void readBytes(Answer& answer, std::size_t count) {
    if (static_cast<long long>(count) > answer.left) count = static_cast<std::size_t>(answer.left);
    if (count > kTailSize) count = kTailSize;
    answer.tailAt = 0;
    answer.tailEnd = static_cast<std::uint16_t>(count);
    answer.offset += static_cast<long long>(count);
    answer.left -= static_cast<long long>(count);
}

/* Slot */

void takeSlot(Slot& slot, int socket, Peer peer, long long nowMs, unsigned long long order) {
    // The reset leaves startMs at -1, so slotDeadline reports no deadline until a budget start is
    // set.
    slot = Slot{};
    slot.state = SlotState::kReading;
    slot.socket = socket;
    slot.peer = peer;
    slot.heardMs = nowMs;
    slot.order = order;
}

namespace {

void endAs(Slot& slot, SlotEnd end) {
    slot.state = SlotState::kDone;
    slot.end = end;
}

}  // namespace

// Free and done slots match neither branch, so the first end recorded stands and later events
// cannot change it.
void applyEvent(Slot& slot, SlotEvent event, long long nowMs) {
    if (slot.state == SlotState::kReading) {
        switch (event) {
        case SlotEvent::kBytes:
            slot.heardMs = nowMs;
            // Stops at the top instead of wrapping to 0, which would make a slot with many pieces
            // look like one with few and give way sooner.
            if (slot.pieces != 0xffff) ++slot.pieces;
            break;
        case SlotEvent::kHeaderEnd:
            slot.state = SlotState::kAnswering;
            break;
        case SlotEvent::kBudgetOut:
        case SlotEvent::kPeerGone:
            endAs(slot, SlotEnd::kReadFailed);
            break;
        case SlotEvent::kGiveWay:
            endAs(slot, SlotEnd::kGaveWayReading);
            break;
        case SlotEvent::kRoom:
        case SlotEvent::kTookNothing:
        case SlotEvent::kAnswerSent:
            break;
        }
    } else if (slot.state == SlotState::kAnswering) {
        switch (event) {
        case SlotEvent::kRoom:
            // Sees progress only if tookBytes has already added this turn's bytes to queued.
            slot.pace.note(nowMs, slot.answer.queued);
            break;
        case SlotEvent::kAnswerSent:
            endAs(slot, SlotEnd::kAnswered);
            break;
        case SlotEvent::kBudgetOut:
        case SlotEvent::kPeerGone:
            endAs(slot, SlotEnd::kSendFailed);
            break;
        case SlotEvent::kGiveWay:
            endAs(slot, SlotEnd::kGaveWayAnswering);
            break;
        case SlotEvent::kBytes:
        case SlotEvent::kHeaderEnd:
        case SlotEvent::kTookNothing:
            break;
        }
    }
}

// The descriptors are copied out before the reset, which forgets them. A slot that is not done is
// left untouched.
std::size_t releaseSlot(Slot& slot, int (&fds)[2]) {
    std::size_t n = 0;
    if (slot.state != SlotState::kDone) return 0;
    if (slot.socket >= 0) fds[n++] = slot.socket;
    if (slot.answer.file >= 0) fds[n++] = slot.answer.file;
    slot = Slot{};
    return n;
}

long long slotDeadline(const Slot& slot) {
    if (slot.state == SlotState::kReading)
        return slot.startMs < 0 ? -1 : slot.startMs + kHeaderBudgetMs;
    if (slot.state == SlotState::kAnswering) return slot.pace.checkAtMs();
    return -1;
}

std::size_t freeSlot(const Slot* slots, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (slots[i].state == SlotState::kFree) return i;
    return count;
}

std::size_t slotToGiveWay(const Slot* slots, std::size_t count, long long nowMs) {
    std::size_t pick = count;
    for (std::size_t i = 0; i < count; ++i) {
        const Slot& s = slots[i];
        if (s.state != SlotState::kReading) continue;
        if (pick == count) {
            pick = i;
            continue;
        }
        const Slot& p = slots[pick];
        bool silent = s.received == 0;
        bool pickSilent = p.received == 0;
        // Each test decides only when the ones before it tie. A silent slot goes before one with
        // part of a header; among equals there, 1 piece goes before 5, then the earlier heardMs,
        // then the lower order.
        if (silent != pickSilent) {
            if (silent) pick = i;
        } else if (s.pieces != p.pieces) {
            if (s.pieces < p.pieces) pick = i;
        } else if (s.heardMs != p.heardMs ? s.heardMs < p.heardMs : s.order < p.order) {
            pick = i;
        }
    }
    if (pick < count) return pick;
    // Starting at the floor with a strict comparison spares an answer that took exactly that much.
    // If none took less, pick is still `count` and nobody gives way.
    unsigned long long least = kCrawlFloorBytes;
    for (std::size_t i = 0; i < count; ++i) {
        const Slot& s = slots[i];
        unsigned long long taken;
        if (s.state != SlotState::kAnswering || !s.pace.takenInWindow(nowMs, taken)) continue;
        if (taken < least) {
            least = taken;
            pick = i;
        }
    }
    return pick;
}

}  // namespace pellux
