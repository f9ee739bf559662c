// Addresses and network lists as the settings give them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "endpoints/endpoints.h"

namespace pellux {
namespace {

// Puts the first part in the top byte: ip(192, 168, 1, 1) is 0xc0a80101, the order the parser's
// results are compared in. Parts must be at most 255, or they run into their neighbours. The
// unsigned type matters, since 192 << 24 does not fit a signed 32-bit int.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(DottedAddress, AcceptsExactlyFourPlainParts) {
    struct Case {
        int line;
        std::string text;
        bool ok;
        std::uint32_t address;
    };
    const Case cases[] = {
        {__LINE__, "192.168.1.1", true, ip(192, 168, 1, 1)},
        {__LINE__, "0.0.0.0", true, 0},
        {__LINE__, "255.255.255.255", true, 0xffffffffu},
        {__LINE__, "127.0.0.1", true, ip(127, 0, 0, 1)},
        {__LINE__, "10.0.100.9", true, ip(10, 0, 100, 9)},
        {__LINE__, "", false, 0},
        {__LINE__, "256.0.0.1", false, 0},
        {__LINE__, "1.2.3.999", false, 0},
        {__LINE__, "1.2.3.1000", false, 0},
        {__LINE__, "1.2.3", false, 0},
        {__LINE__, "1.2.3.4.5", false, 0},
        {__LINE__, "1.2.3.", false, 0},
        {__LINE__, ".1.2.3", false, 0},
        {__LINE__, "1..2.3", false, 0},
        // Octal and hex to inet_aton(); here simply refused.
        {__LINE__, "010.0.0.1", false, 0},
        {__LINE__, "1.2.3.00", false, 0},
        {__LINE__, "0x7f.0.0.1", false, 0},
        {__LINE__, "2130706433", false, 0},
        {__LINE__, " 1.2.3.4", false, 0},
        {__LINE__, "1.2.3.4 ", false, 0},
        {__LINE__, "1.2.3.4\n", false, 0},
        {__LINE__, "+1.2.3.4", false, 0},
        {__LINE__, "1.2.-3.4", false, 0},
        {__LINE__, "1.2.3.4/32", false, 0},
        {__LINE__, "1.2.3.4:80", false, 0},
        {__LINE__, "localhost", false, 0},
        {__LINE__, "::1", false, 0},
        {__LINE__, std::string("1.2.3.4\0", 8), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A start value that no row expects, so a refusal that still wrote something would show.
        std::uint32_t out = 12345;
        EXPECT_EQ(parseDottedAddress(c.text, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.address : 12345u);  // untouched when refused
    }
}

TEST(NetworkList, ParsesEntriesAndNamesTheBadOne) {
    struct Case {
        int line;
        std::string text;
        ListResult result;
        std::vector<Network> rows;  // when parsed
        std::string entry;          // the offending entry otherwise
    };
    using R = ListResult;
    // The most a list may hold, and one entry more.
    std::string full;
    std::vector<Network> fullRows;
    for (std::uint32_t i = 0; i < kMaxClientNetworks; ++i) {
        full += (i ? ",10.0.0." : "10.0.0.") + std::to_string(i) + "/32";
        fullRows.push_back({ip(10, 0, 0, i), 0xffffffffu});
    }
    // The added entry is valid by itself, so the count is the one reason to refuse it.
    const std::string overfull = full + ",10.0.1.0/24";
    const Case cases[] = {
        {__LINE__, "192.168.0.0/16,127.0.0.1/32", R::kParsed,
         {{ip(192, 168, 0, 0), 0xffff0000u}, {ip(127, 0, 0, 1), 0xffffffffu}}, ""},
        {__LINE__, "0.0.0.0/0", R::kParsed, {{0, 0}}, ""},
        {__LINE__, "10.1.2.3/32", R::kParsed, {{ip(10, 1, 2, 3), 0xffffffffu}}, ""},
        {__LINE__, "10.0.0.0/8", R::kParsed, {{ip(10, 0, 0, 0), 0xff000000u}}, ""},
        {__LINE__, "172.16.0.0/12", R::kParsed, {{ip(172, 16, 0, 0), 0xfff00000u}}, ""},
        {__LINE__, "192.168.1.128/25", R::kParsed, {{ip(192, 168, 1, 128), 0xffffff80u}}, ""},
        {__LINE__, "128.0.0.0/1", R::kParsed, {{ip(128, 0, 0, 0), 0x80000000u}}, ""},
        {__LINE__, "", R::kEmpty, {}, ""},
        // Only the exact form: no blanks, no bare address, no empty entry.
        {__LINE__, "10.0.0.0/8, 127.0.0.1/32", R::kBadEntry, {}, " 127.0.0.1/32"},
        {__LINE__, "127.0.0.1", R::kBadEntry, {}, "127.0.0.1"},
        {__LINE__, "10.0.0.0/8,", R::kBadEntry, {}, ""},
        {__LINE__, ",10.0.0.0/8", R::kBadEntry, {}, ""},
        {__LINE__, "10.0.0.0/8,,1.0.0.0/8", R::kBadEntry, {}, ""},
        {__LINE__, "10.0.0.0/", R::kBadEntry, {}, "10.0.0.0/"},
        {__LINE__, "10.0.0.0/33", R::kBadEntry, {}, "10.0.0.0/33"},
        {__LINE__, "10.0.0.0/08", R::kBadEntry, {}, "10.0.0.0/08"},
        {__LINE__, "10.0.0.0/100", R::kBadEntry, {}, "10.0.0.0/100"},
        {__LINE__, "10.0.0.0/-1", R::kBadEntry, {}, "10.0.0.0/-1"},
        {__LINE__, "10.0.0.0/8/8", R::kBadEntry, {}, "10.0.0.0/8/8"},
        {__LINE__, "10.0.0/8", R::kBadEntry, {}, "10.0.0/8"},
        {__LINE__, "1.0.0.0/8;2.0.0.0/8", R::kBadEntry, {}, "1.0.0.0/8;2.0.0.0/8"},
        {__LINE__, "1.0.0.0/8,300.0.0.0/8", R::kBadEntry, {}, "300.0.0.0/8"},
        {__LINE__, "1.0.0.0/8\n", R::kBadEntry, {}, "1.0.0.0/8\n"},
        // Bits past the prefix: most likely a slip, never silently masked.
        {__LINE__, "192.168.1.5/24", R::kHostBits, {}, "192.168.1.5/24"},
        {__LINE__, "10.0.0.0/8,0.0.0.1/0", R::kHostBits, {}, "0.0.0.1/0"},
        {__LINE__, full, R::kParsed, fullRows, ""},
        {__LINE__, overfull, R::kTooMany, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        NetworkList list;
        // Some bad entries are empty, so the start text tells an empty entry that was reported
        // from one never set.
        std::string_view entry = "unset";
        ASSERT_EQ(parseNetworkList(c.text, list, entry), c.result);
        if (c.result == R::kBadEntry || c.result == R::kHostBits) {
            EXPECT_EQ(entry, c.entry);
            // A view into the setting itself, for the start-up message.
            EXPECT_TRUE(entry.data() >= c.text.data() &&
                        entry.data() + entry.size() <= c.text.data() + c.text.size());
        }
        if (c.result != R::kParsed) {
            EXPECT_EQ(list.count, 0u);
            continue;
        }
        // Stops on a wrong count, so the loop does not read rows that were never filled.
        ASSERT_EQ(list.count, c.rows.size());
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(list.rows[i].address, c.rows[i].address) << i;
            EXPECT_EQ(list.rows[i].mask, c.rows[i].mask) << i;
        }
    }
}

TEST(NetworkList, ContainsOnlyAddressesInsideAnEntry) {
    NetworkList list;
    std::string_view entry;
    ASSERT_EQ(parseNetworkList("192.168.0.0/16,127.0.0.1/32,10.20.30.64/26", list, entry),
              ListResult::kParsed);
    const struct {
        int line;
        std::uint32_t address;
        bool inside;
    } cases[] = {
        {__LINE__, ip(192, 168, 0, 0), true},
        {__LINE__, ip(192, 168, 255, 255), true},
        {__LINE__, ip(192, 169, 0, 1), false},
        {__LINE__, ip(192, 167, 255, 255), false},
        {__LINE__, ip(127, 0, 0, 1), true},
        {__LINE__, ip(127, 0, 0, 2), false},
        {__LINE__, ip(10, 20, 30, 64), true},
        {__LINE__, ip(10, 20, 30, 127), true},
        {__LINE__, ip(10, 20, 30, 63), false},
        {__LINE__, ip(10, 20, 30, 128), false},
        {__LINE__, ip(203, 0, 113, 9), false},
        {__LINE__, 0, false},
        {__LINE__, 0xffffffffu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(list.contains(c.address), c.inside);
    }

    ASSERT_EQ(parseNetworkList("0.0.0.0/0", list, entry), ListResult::kParsed);
    // The values in the braces must share one type for the loop to compile, hence 0u and not 0.
    for (std::uint32_t address : {0u, ip(203, 0, 113, 9), 0xffffffffu})
        EXPECT_TRUE(list.contains(address)) << address;
}

}  // namespace
}  // namespace pellux
