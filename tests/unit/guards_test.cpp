// The cross-origin rule the route guard applies.
#include <gtest/gtest.h>

#include <string>

#include "endpoints/endpoints.h"

namespace pellux {
namespace {

// Runs sameOriginRequest() over raw header lines and checks whether the request may pass. The rows
// follow the order in which the headers are consulted: Sec-Fetch-Site settles it when present,
// then Origin, then Referer, and the User-Agent counts when none of them is there. So a cross-site
// Sec-Fetch-Site is refused although its Origin matches the Host, and a foreign Origin is refused
// although its Referer matches. A new row must not carry a header of an earlier group, or it tests
// that group's rule instead.
TEST(SameOriginRequest, FirstRuleThatAppliesDecides) {
    // Ends in its own CRLF so that rows can be built by joining strings. The explicit port is part
    // of the match: against :90, an Origin with :91 or with no port is refused.
    const std::string host = "Host: 192.168.1.20:90\r\n";
    // In the passing rows it shows that an earlier header outranks the User-Agent; with the Host
    // alone it turns a pass into a refusal.
    const std::string browser = "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n";
    struct Case {
        int line;
        std::string headers;
        bool passes;
    } const cases[] = {
        // Sec-Fetch-Site, where the browser sends it.
        {__LINE__, host + "Sec-Fetch-Site: same-origin\r\n" + browser, true},
        {__LINE__, host + "Sec-Fetch-Site: none\r\n" + browser, true},
        {__LINE__, host + "sec-fetch-site: SAME-ORIGIN\r\n", true},
        {__LINE__, host + "Sec-Fetch-Site: same-site\r\n", false},
        {__LINE__, host + "Sec-Fetch-Site: cross-site\r\n", false},
        {__LINE__, host + "Sec-Fetch-Site: cross-site\r\nOrigin: http://192.168.1.20:90\r\n", false},
        {__LINE__, host + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: same-origin\r\n", false},
        // Origin.
        {__LINE__, host + "Origin: http://192.168.1.20:90\r\n" + browser, true},
        {__LINE__, host + "Origin: http://192.168.1.20:91\r\n", false},
        {__LINE__, host + "Origin: http://192.168.1.20\r\n", false},
        {__LINE__, host + "Origin: https://192.168.1.20:90\r\n", false},
        {__LINE__, host + "Origin: http://192.168.1.20:90/\r\n", false},
        {__LINE__, host + "Origin: null\r\n", false},
        {__LINE__, host + "Origin: http://attacker.example\r\nReferer: http://192.168.1.20:90/\r\n",
         false},
        {__LINE__, "Origin: http://192.168.1.20:90\r\n", false},  // no Host to match
        // Referer.
        {__LINE__, host + "Referer: http://192.168.1.20:90/tessora/index.html\r\n" + browser, true},
        {__LINE__, host + "Referer: http://192.168.1.20:90/\r\n", true},
        {__LINE__, host + "Referer: http://192.168.1.20:90\r\n", false},
        {__LINE__, host + "Referer: http://192.168.1.20:900/\r\n", false},
        {__LINE__, host + "Referer: http://192.168.1.20:90.attacker.example/\r\n", false},
        {__LINE__, host + "Referer: https://192.168.1.20:90/\r\n", false},
        {__LINE__, host + "Referer: http://attacker.example/?http://192.168.1.20:90/\r\n", false},
        // Neither: browsers are refused, other clients pass.
        {__LINE__, host + browser, false},
        {__LINE__, host + "User-Agent: curl/7.88.1\r\n", true},
        {__LINE__, host + "User-Agent: Python-urllib/3.11\r\n", true},
        {__LINE__, host, true},
        {__LINE__, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(sameOriginRequest(c.headers), c.passes) << c.headers;
    }
}

}  // namespace
}  // namespace pellux
