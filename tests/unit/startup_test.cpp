// Start-up: the command line's port.
#include <gtest/gtest.h>

#include "server/loop.h"

namespace pellux {
namespace {

struct PortCase {
    int line;
    const char* text;
    int port;  // 0: refused
};

TEST(Startup, ParsesThePort) {
    const PortCase cases[] = {
        {__LINE__, "90", 90},
        {__LINE__, " 90", 90},
        {__LINE__, "\t\n 90", 90},
        {__LINE__, "+90", 90},
        {__LINE__, "090", 90},
        {__LINE__, "90x", 90},
        {__LINE__, "90 91", 90},
        {__LINE__, "1", 1},
        {__LINE__, "65535", 65535},
        {__LINE__, "0", 0},
        {__LINE__, "-0", 0},
        {__LINE__, "-1", 0},
        {__LINE__, "-90", 0},
        {__LINE__, "abc", 0},
        {__LINE__, "x90", 0},
        {__LINE__, "+ 90", 0},
        {__LINE__, "0x50", 0},  // decimal only: reads as 0
        {__LINE__, "65536", 0},
        {__LINE__, "65626", 0},        // 65536 + 90 must not wrap to 90
        {__LINE__, "4294967386", 0},   // 2^32 + 90 must not wrap to 90
        {__LINE__, "-4294967206", 0},  // -(2^32) + 90 must not wrap to 90
        {__LINE__, "99999999999999999999", 0},
        {__LINE__, "-99999999999999999999", 0},
        {__LINE__, "", 0},
        {__LINE__, " ", 0},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parsePort(c.text), c.port) << "'" << c.text << "'";
    }
}

}  // namespace
}  // namespace pellux
