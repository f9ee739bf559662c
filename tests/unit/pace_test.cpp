// SendPace: when a response that is taking long must end. Fed with made-up
// times and progress, a judgement every 250 ms as the sender makes them.
#include <gtest/gtest.h>

#include <functional>

#include "server/server.h"

namespace pellux {
namespace {

struct Outcome {
    long long endedAtMs = -1;  // -1: went on to the end
    SendPace::Verdict verdict = SendPace::kGoOn;
};

// Judges every `stepMs` for `seconds`, the client having taken
// `taken(ms)` bytes by then. Without `othersWait` a crawl goes on, as the
// sender lets it when nobody waits.
Outcome judgeFor(int seconds, const std::function<unsigned long long(long long)>& taken,
                 bool othersWait = true, int stepMs = kSendSliceMs) {
    SendPace pace;
    const long long start = 1000000;  // any clock value
    for (long long ms = 0; ms <= seconds * 1000LL; ms += stepMs) {
        SendPace::Verdict v = pace.judge(start + ms, taken(ms));
        if (v == SendPace::kBelowFloor && !othersWait) continue;
        if (v != SendPace::kGoOn) return {ms, v};
    }
    return {};
}

unsigned long long atRate(long long ms, unsigned long long perSecond) {
    return static_cast<unsigned long long>(ms) * perSecond / 1000;
}

TEST(SendPace, StallsOnlyAfterTenSecondsWithoutAByte) {
    struct Case {
        int line;
        std::function<unsigned long long(long long)> taken;
        long long endedAtMs;
        SendPace::Verdict verdict;
    } const cases[] = {
        // Nothing ever taken.
        {__LINE__, [](long long) { return 0ULL; }, kSendStallMs, SendPace::kStalled},
        // Took 2 MiB at once, then nothing more.
        {__LINE__, [](long long) { return 2ULL << 20; }, kSendStallMs, SendPace::kStalled},
        // A pause of 3 s, then a few bytes, again and again: each byte
        // starts the count afresh, however many pauses there are.
        {__LINE__, [](long long ms) { return static_cast<unsigned long long>(ms / 3000); }, -1,
         SendPace::kGoOn},
        // A pause of 9.75 s between bytes is still within the limit.
        {__LINE__, [](long long ms) { return static_cast<unsigned long long>(ms / 9750); }, -1,
         SendPace::kGoOn},
        // One of 12 s is not, even after a long good start.
        {__LINE__, [](long long ms) { return atRate(ms < 20000 ? ms : 20000, 1 << 20); },
         20000 + kSendStallMs, SendPace::kStalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Outcome run = judgeFor(60, c.taken, false);
        EXPECT_EQ(run.endedAtMs, c.endedAtMs);
        EXPECT_EQ(run.verdict, c.verdict);
    }
}

TEST(SendPace, BelowTheFloorOnlyOverAWholeWindow) {
    struct Case {
        int line;
        unsigned long long perSecond;
        bool below;
    } const cases[] = {
        {__LINE__, 900, true},
        {__LINE__, 32 * 1024, true},
        {__LINE__, 200 * 1024, false},
        {__LINE__, 10ULL << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Off by one byte a judgement: the count need not be smooth.
        Outcome run = judgeFor(30, [&](long long ms) { return atRate(ms, c.perSecond) + ms % 2; });
        if (c.below) {
            EXPECT_EQ(run.verdict, SendPace::kBelowFloor);
            // Never before a whole window has been seen, and soon after.
            EXPECT_GE(run.endedAtMs, kCrawlWindowMs);
            EXPECT_LE(run.endedAtMs, kCrawlWindowMs + kSendSliceMs);
        } else {
            EXPECT_EQ(run.endedAtMs, -1);
        }
    }
}

TEST(SendPace, TheWindowIsTheLastOneNotTheWholeResponse) {
    // 8 MiB at once, then a crawl: judged on the last two seconds only.
    Outcome run = judgeFor(30, [](long long ms) { return (8ULL << 20) + atRate(ms, 1000); });
    EXPECT_EQ(run.verdict, SendPace::kBelowFloor);
    EXPECT_LE(run.endedAtMs, kCrawlWindowMs + kSendSliceMs);
    // A crawl that turns fast is not judged by its past.
    run = judgeFor(30, [](long long ms) {
        return ms < 1500 ? atRate(ms, 1000) : atRate(ms - 1500, 1 << 20);
    });
    EXPECT_EQ(run.endedAtMs, -1);
}

TEST(SendPace, JudgementsCloserThanPlannedKeepTheWholeWindow) {
    // Every 10 ms, more than the samples it keeps: the window still spans
    // two seconds, so a fast reader is never judged on a sliver.
    Outcome run = judgeFor(10, [](long long ms) { return atRate(ms, 200 * 1024); }, true, 10);
    EXPECT_EQ(run.endedAtMs, -1);
    run = judgeFor(10, [](long long ms) { return atRate(ms, 900); }, true, 10);
    EXPECT_EQ(run.verdict, SendPace::kBelowFloor);
}

}  // namespace
}  // namespace pellux
