// SendPace against any sequence of judgements: the time between them (up
// to 1.3 s, zero too) and the bytes taken meanwhile. The harness keeps the
// whole history and checks each verdict against it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check.h"
#include "server/server.h"

using namespace pellux;

namespace {

struct Seen {
    long long ms;
    unsigned long long taken;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SendPace pace;
    std::vector<Seen> history;
    long long now = 5000;
    unsigned long long taken = 0;
    long long progressMs = now;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        now += (data[i] & 0x7f) * 10;
        // Small steps mostly, now and then a burst the kernel took at once.
        unsigned long long more = data[i + 1];
        if ((data[i] & 0x80) != 0) more <<= 12;
        if (more != 0) progressMs = now;
        if (history.empty()) progressMs = now;
        taken += more;
        history.push_back({now, taken});
        SendPace::Verdict v = pace.judge(now, taken);

        // A stall is 10 s since the last byte, never sooner, and never missed.
        FUZZ_CHECK((v == SendPace::kStalled) == (now - progressMs >= kSendStallMs));
        if (v == SendPace::kStalled) return 0;  // the sender stops there

        // Below the floor only over a span of a whole window or more that
        // took less than the floor.
        bool slowSpan = false;
        bool fastWindow = false;
        bool anyOld = false;
        for (const Seen& s : history) {
            if (now - s.ms < kCrawlWindowMs) continue;
            anyOld = true;
            if (taken - s.taken < kCrawlFloorBytes) slowSpan = true;
        }
        // The newest judgement at least a window old: the floor taken since
        // then means the last window was fast enough.
        for (auto it = history.rbegin(); it != history.rend(); ++it) {
            if (now - it->ms >= kCrawlWindowMs) {
                fastWindow = taken - it->taken >= kCrawlFloorBytes;
                break;
            }
        }
        if (v == SendPace::kBelowFloor) {
            FUZZ_CHECK(anyOld);
            FUZZ_CHECK(slowSpan);
        }
        if (fastWindow) FUZZ_CHECK(v != SendPace::kBelowFloor);
        if (!anyOld) FUZZ_CHECK(v == SendPace::kGoOn);
    }
    return 0;
}
