// The Host check and the names PELLUXD_ALLOWED_HOSTS adds to it.
#include <gtest/gtest.h>

#include <string>

#include "endpoints/endpoints.h"

namespace pellux {
namespace {

// Parses a list that must be valid. The check is an EXPECT because ASSERT returns without a value,
// which a function with a result does not allow. text may be a temporary that is gone after the
// call, so entry is dropped here and the returned list has to hold its own copies of the names.
HostList listOf(const std::string& text) {
    HostList list;
    std::string_view entry;
    EXPECT_EQ(parseHostList(text, list, entry), ListResult::kParsed) << text;
    return list;
}

TEST(HostAllowed, LiteralsLocalNamesAndListedNames) {
    // An exact entry admits that name alone, so xnas.example.net fails. The wildcard admits names
    // at any depth below its suffix, but not lan.example.org itself.
    const HostList listed = listOf("nas.example.net,*.lan.example.org");
    struct Case {
        int line;
        // Letter case, a valid port and one trailing dot make no difference to a name with an
        // inner dot: Device.Local.:90 counts as device.local. The 254 letters form a single label,
        // which would pass as a LAN name but for the limit of 253 characters.
        std::string host;
        bool allowed;
    } const cases[] = {
        {__LINE__, "192.168.1.20", true},
        {__LINE__, "192.168.1.20:8080", true},
        {__LINE__, "127.0.0.1:90", true},
        {__LINE__, "[::1]", true},
        {__LINE__, "[::1]:90", true},
        {__LINE__, "[fe80::1:2]:90", true},
        {__LINE__, "localhost", true},
        {__LINE__, "LocalHost:90", true},
        {__LINE__, "app.localhost", true},
        {__LINE__, "device", true},
        {__LINE__, "device.local", true},
        {__LINE__, "Device.Local.:90", true},
        {__LINE__, "nas.home.arpa", true},
        {__LINE__, "nas.internal", true},
        {__LINE__, "nas_box.local", true},
        {__LINE__, "nas.example.net", true},
        {__LINE__, "NAS.example.net.:90", true},
        {__LINE__, "a.lan.example.org", true},
        {__LINE__, "b.a.lan.example.org", true},
        // Names public DNS can answer, and so re-point at the device.
        {__LINE__, "attacker.example", false},
        {__LINE__, "attacker.example:90", false},
        {__LINE__, "localhost.attacker.example", false},
        {__LINE__, "x.local.attacker.example", false},
        {__LINE__, "evil-local", true},  // a single label: the LAN's resolver answers it
        // A single label with a trailing dot skips the search list and
        // mDNS: only public DNS answers it, and some TLDs publish an address.
        {__LINE__, "device.", false},
        {__LINE__, "ai.", false},
        {__LINE__, "com.:8080", false},
        {__LINE__, "xn--p1ai.", false},
        {__LINE__, "localhost.", false},
        {__LINE__, "evillocal.example", false},
        {__LINE__, "lan.example.org", false},
        {__LINE__, "xnas.example.net", false},
        {__LINE__, "nas.example.net.evil", false},
        // Numbers that only look like addresses are names.
        {__LINE__, "0x7f.1", false},
        {__LINE__, "127.1", false},
        {__LINE__, "010.0.0.1", false},
        {__LINE__, "1.2.3.4.5", false},
        // Malformed values.
        {__LINE__, "", false},
        {__LINE__, ":90", false},
        {__LINE__, "device:", false},
        {__LINE__, "device:x", false},
        {__LINE__, "device:123456", false},
        {__LINE__, "device:90:90", false},
        {__LINE__, "a..local", false},
        {__LINE__, ".local", false},
        {__LINE__, "device..", false},
        {__LINE__, "dev ice", false},
        {__LINE__, "dev/ice", false},
        {__LINE__, "[::1", false},
        {__LINE__, "[]", false},
        {__LINE__, "[::1]x", false},
        {__LINE__, "[::g]", false},
        {__LINE__, "::1", false},
        {__LINE__, std::string(254, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(hostAllowed(c.host, listed), c.allowed) << c.host;
    }
    // Without a list the same name is refused, so it was the entry that let it in above.
    EXPECT_FALSE(hostAllowed("nas.example.net", HostList{}));
}

TEST(HostList, ParsesNamesAndWildcards) {
    // The rows a to p and a to q hold 16 and 17 names, one on each side of the limit.
    struct Case {
        int line;
        std::string text;
        ListResult result;
        std::string entry;  // the offending one
    } const cases[] = {
        {__LINE__, "nas.example.net", ListResult::kParsed, ""},
        {__LINE__, "Nas.Example.Net.,*.example.org", ListResult::kParsed, ""},
        {__LINE__, "nas_box.example.net", ListResult::kParsed, ""},
        {__LINE__, "*", ListResult::kAnyHost, ""},
        {__LINE__, "nas.example.net,*", ListResult::kAnyHost, ""},
        {__LINE__, "", ListResult::kEmpty, ""},
        {__LINE__, "a,,b", ListResult::kBadEntry, ""},
        {__LINE__, "a,", ListResult::kBadEntry, ""},
        {__LINE__, "a, b", ListResult::kBadEntry, " b"},
        {__LINE__, "*.", ListResult::kBadEntry, "*."},
        {__LINE__, "*example.net", ListResult::kBadEntry, "*example.net"},
        {__LINE__, "a.*.net", ListResult::kBadEntry, "a.*.net"},
        {__LINE__, "nas.example.net:80", ListResult::kBadEntry, "nas.example.net:80"},
        {__LINE__, "a..b", ListResult::kBadEntry, "a..b"},
        {__LINE__, std::string(254, 'a'), ListResult::kBadEntry, std::string(254, 'a')},
        {__LINE__, "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p", ListResult::kParsed, ""},
        {__LINE__, "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q", ListResult::kTooMany, ""},
        // A wildcard over a top-level domain lets any public name in.
        {__LINE__, "nas.lan,*.com", ListResult::kWholeDomain, "*.com"},
        {__LINE__, "*.UK.", ListResult::kWholeDomain, "*.UK."},
        {__LINE__, "*.co.uk", ListResult::kParsed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        HostList list;
        std::string_view entry;
        ListResult result = parseHostList(c.text, list, entry);
        EXPECT_EQ(result, c.result);
        // An empty expected entry means not checked, so a row such as "a,,b" tests the result
        // alone.
        if (!c.entry.empty()) {
            EXPECT_EQ(std::string(entry), c.entry);
        }
        // Only kParsed may leave names in the list. An entry of * gives kAnyHost with no rows,
        // even after a good name, so a caller has to look at the result and not at the count.
        if (result != ListResult::kParsed) {
            EXPECT_EQ(list.count, 0u);
        }
    }
    // Kept in lower case without the trailing dot; a wildcard's suffix
    // leaves room for a label under it.
    const std::string longest = "b." + std::string(249, 'b');
    // longest has 251 characters. With "x." in front it reaches 253, the most a name may have; the
    // suffix tried last has 252, which leaves no room for a label and its dot.
    HostList list = listOf("Nas.Example.Net.,*." + longest);
    ASSERT_EQ(list.count, 2u);
    // Compared as a C string, so the row must end in a NUL. The count is asserted first so that
    // this reads a filled row.
    EXPECT_STREQ(list.rows[0].data(), "nas.example.net");
    EXPECT_TRUE(hostAllowed("x." + longest, list));
    std::string_view entry;
    EXPECT_EQ(parseHostList("*.b" + longest, list, entry), ListResult::kBadEntry);
}

}  // namespace
}  // namespace pellux
