// The header lines of a request, as the guards see them.
#include <gtest/gtest.h>

#include <string>

#include "server/server.h"

namespace pellux {
namespace {

TEST(HeaderBlock, FromTheSecondLineToTheBlankLine) {
    struct Case {
        int line;
        std::string request;
        std::string block;
    } const cases[] = {
        {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "Host: a\r\n"},
        {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n\r\nbody", "Host: a\r\nX: y\r\n"},
        {__LINE__, "GET / HTTP/1.1\r\n\r\n", ""},
        {__LINE__, "GET / HTTP/1.1", ""},
        // No blank line (a NUL cut the text short): up to the end.
        {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\nX", "Host: a\r\nX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(std::string(headerBlock(c.request)), c.block);
    }
}

TEST(FindHeader, NamesInAnyCaseValuesTrimmedRepeatsAndFoldsCounted) {
    struct Case {
        int line;
        std::string block;
        std::string value;
        int count;
        bool folded;
    } const cases[] = {
        {__LINE__, "Host: a\r\n", "a", 1, false},
        {__LINE__, "hOsT:a\r\n", "a", 1, false},
        {__LINE__, "Host: \t a:80 \t\r\n", "a:80", 1, false},
        {__LINE__, "Host:\r\n", "", 1, false},
        {__LINE__, "X: 1\r\nHost: a\r\nHost: b\r\n", "a", 2, false},
        {__LINE__, "Host: a\r\n b\r\n", "a", 1, true},
        {__LINE__, "Host: a\r\nX: 1\r\n\tb\r\n", "a", 1, false},
        // Continuations and near misses never start a Host line.
        {__LINE__, "X: 1\r\n Host: b\r\n", "", 0, false},
        {__LINE__, "Hosts: a\r\nHost : b\r\nXHost: c\r\n", "", 0, false},
        {__LINE__, "Host a\r\n", "", 0, false},
        {__LINE__, "", "", 0, false},
        // Bare line feeds end lines too; nothing after a blank line counts.
        {__LINE__, "X: 1\nHost: a\n", "a", 1, false},
        {__LINE__, "X: 1\r\n\r\nHost: a\r\n", "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        HeaderField field = findHeader(c.block, "Host");
        EXPECT_EQ(std::string(field.value), c.value);
        EXPECT_EQ(field.count, c.count);
        EXPECT_EQ(field.folded, c.folded);
    }
}

}  // namespace
}  // namespace pellux
