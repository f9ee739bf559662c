// Whether a response that is taking long goes on: pure, fed by the sender.
#include "server.h"

namespace pellux {

SendPace::Verdict SendPace::judge(long long nowMs, unsigned long long taken) {
    if (count_ == 0) {
        startMs_ = nowMs;
        progressMs_ = nowMs;
        lastTaken_ = taken;
    } else if (taken > lastTaken_) {
        lastTaken_ = taken;
        progressMs_ = nowMs;  // any byte taken starts the stall count afresh
    }
    if (nowMs - progressMs_ >= kSendStallMs) return kStalled;

    // The newest sample at least a window old is the base the last window
    // is measured from; older ones are dropped.
    while (count_ >= 2 && nowMs - samples_[(head_ + 1) % samples_.size()].ms >= kCrawlWindowMs) {
        head_ = (head_ + 1) % samples_.size();
        --count_;
    }
    // Samples at least half a slice apart, so that the ring always spans a
    // whole window however often the sender asks.
    const Sample& newest = samples_[(head_ + count_ + samples_.size() - 1) % samples_.size()];
    if (count_ == 0 || nowMs - newest.ms >= kSendSliceMs / 2) {
        if (count_ == samples_.size()) {  // cannot happen at that spacing; keep the newest
            head_ = (head_ + 1) % samples_.size();
            --count_;
        }
        samples_[(head_ + count_) % samples_.size()] = {nowMs, taken};
        ++count_;
    }

    const Sample& base = samples_[head_];
    if (nowMs - base.ms < kCrawlWindowMs) return kGoOn;  // too young to judge
    return taken - base.taken < kCrawlFloorBytes ? kBelowFloor : kGoOn;
}

}  // namespace pellux
