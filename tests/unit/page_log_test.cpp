// The activity log's entries and when the log is rotated.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "endpoints/endpoints.h"

namespace pellux {
namespace {

/* formatLogEntry */

struct LogCase {
    int line;
    std::size_t size;
    long long now;
    std::string text;
    std::string entry;  // empty: 0 expected
};

TEST(LogEntry, ExactBytes) {
    const std::string e17 = "\n <time: 5> hello";  // 17 characters
    const LogCase cases[] = {
        {__LINE__, 128, 5, "hello", e17},
        {__LINE__, 128, 1700000000, "hello", "\n <time: 1700000000> hello"},
        {__LINE__, 128, 4102444800LL, "x", "\n <time: 4102444800> x"},  // past 2038
        {__LINE__, 128, 0, "", "\n <time: 0> "},
        {__LINE__, 128, -5, "x", "\n <time: -5> x"},
        {__LINE__, 128, -1700000000, "x", "\n <time: -1700000000> x"},
        {__LINE__, 128, LLONG_MIN, "x", "\n <time: -9223372036854775808> x"},
        {__LINE__, 128, 7, "a%20b", "\n <time: 7> a%20b"},
        {__LINE__, 128, 7, "100%s%d", "\n <time: 7> 100%s%d"},
        {__LINE__, 128, 7, "CLEAN", "\n <time: 7> CLEAN"},
        {__LINE__, 128, 7, std::string(63, 'v'), "\n <time: 7> " + std::string(63, 'v')},
        // Exactly enough room for the text and its terminator, then one less.
        {__LINE__, 18, 5, "hello", e17},
        {__LINE__, 17, 5, "hello", ""},
        {__LINE__, 2, 5, "hello", ""},
        {__LINE__, 1, 5, "hello", ""},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<char> out(c.size + 8, '#');
        std::size_t length = formatLogEntry(out.data(), c.size, c.now, c.text.c_str());
        EXPECT_EQ(length, c.entry.size());
        if (!c.entry.empty()) {
            EXPECT_EQ(std::string(out.data(), length), c.entry);
            EXPECT_EQ(out[length], '\0');
        }
        // Never a byte past `size`.
        for (std::size_t i = c.size; i < out.size(); ++i) ASSERT_EQ(out[i], '#') << i;
    }
}

TEST(LogEntry, ZeroSizeWritesNothing) {
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(formatLogEntry(out, 0, 5, "hello"), 0u);
    EXPECT_EQ(out[0], '#');
}

/* logNeedsRotation */

TEST(LogEntry, RotatedOnlyWhenTheEntryWouldPassTheLimit) {
    const struct {
        int line;
        long long size;
        std::size_t entry;
        long long limit;
        bool rotate;
    } cases[] = {
        {__LINE__, 4000, 96, 4096, false},  // exactly the limit
        {__LINE__, 4001, 96, 4096, true},
        {__LINE__, 4096, 1, 4096, true},
        {__LINE__, 131000, 72, 131072, false},
        {__LINE__, 131001, 72, 131072, true},
        {__LINE__, 5000, 84, 4096, true},  // already past it (limit lowered)
        // An empty log takes any entry; a limit of 0 keeps one log.
        {__LINE__, 0, 127, 128, false},
        {__LINE__, 1LL << 40, 84, 0, false},
        {__LINE__, (1LL << 30) - 10, 84, 1LL << 30, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(logNeedsRotation(c.size, c.entry, c.limit), c.rotate);
    }
}

}  // namespace
}  // namespace pellux
