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

// Several names in one pass: each field as findHeader gives it alone, a
// fold belonging to the line it follows.
TEST(FindHeaders, EachNameAsAloneInOnePass) {
    const std::string block =
        "Range: bytes=0-9\r\nHost: a\r\nif-range: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
        "RANGE: bytes=5-\r\nIf-Modified-Since: x\r\n y\r\nX-Range: no\r\n";
    const std::string_view names[] = {"If-Modified-Since", "Range", "If-Range", "If-None-Match"};
    HeaderField fields[4];
    findHeaders(block, names, fields, 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        HeaderField alone = findHeader(block, names[i]);
        EXPECT_EQ(fields[i].value, alone.value);
        EXPECT_EQ(fields[i].count, alone.count);
        EXPECT_EQ(fields[i].folded, alone.folded);
    }
    EXPECT_EQ(fields[0].value, "x");
    EXPECT_TRUE(fields[0].folded);
    EXPECT_EQ(fields[1].value, "bytes=0-9");
    EXPECT_EQ(fields[1].count, 2);
    EXPECT_FALSE(fields[1].folded);
    EXPECT_EQ(fields[2].value, "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(fields[3].count, 0);
}

TEST(RequestMethod, UpToTheFirstSpace) {
    EXPECT_EQ(requestMethod("HEAD /a.css"), "HEAD");
    EXPECT_EQ(requestMethod("GET /"), "GET");
    EXPECT_EQ(requestMethod("GET"), "GET");
    EXPECT_EQ(requestMethod(" /x"), "");
}

}  // namespace
}  // namespace pellux
