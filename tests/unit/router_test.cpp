// The request line's cut, the route table and the query split.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "endpoints/endpoints.h"
#include "server/server.h"

namespace pellux {
namespace {

// The buffer starts out zeroed and at most size() - 1 bytes are copied, so the text is terminated
// whatever its length; anything longer is cut.
RequestBuffer bufferWith(const std::string& text) {
    RequestBuffer buffer{};
    std::memcpy(buffer.data(), text.data(), std::min(text.size(), buffer.size() - 1));
    return buffer;
}

struct RouteCase {
    int line;
    const char* header;
    const char* text;  // the request text after the cut
    // The expected index in routeTable.rows, so reordering the rows there changes these numbers.
    int type;          // -1: no route, static file
};

TEST(Router, CutsAndRoutes) {
    const RouteCase cases[] = {
        {__LINE__, "GET /?get_page=index.html HTTP/1.1\r\nHost: x\r\n\r\n", "GET /?get_page=index.html", 2},
        {__LINE__, "GET /get_ip.html HTTP/1.1\r\n\r\n", "GET /get_ip.html", 4},
        {__LINE__, "GET /?print_log=1&htmlLog=get_token HTTP/1.1\r\n\r\n", "GET /?print_log=1&htmlLog=get_token", 0},
        {__LINE__, "GET /index.html?x=1 HTTP/1.1\r\n\r\n", "GET /index.html?x=1", -1},
        {__LINE__, "post_token /x HTTP/1.1\r\n\r\n", "post_token /x", 1},
        {__LINE__, "GET /?rm_token HTTP/1.1\r\n\r\n", "GET /?rm_token", 3},
        // Later header lines never route a request, with or without " HTTP".
        {__LINE__, "GET /\r\nCookie: get_token\r\n\r\n", "GET /", -1},
        {__LINE__, "GET /a\r\nX: 1 HTTP get_ip\r\n\r\n", "GET /a", -1},
        {__LINE__, "GET /a HTTPS HTTP/1.1\r\n\r\n", "GET /a", -1},
        // The line ends at the first CR or LF alone, not at the first CRLF:
        // what follows a bare one is another line to a client or a proxy.
        {__LINE__, "GET /a.css\nCookie: get_token HTTP/1.1\r\n\r\n", "GET /a.css", -1},
        {__LINE__, "GET /a.css\rCookie: get_token HTTP/1.1\r\n\r\n", "GET /a.css", -1},
        {__LINE__, "GET /a.css\n\rX: print_log\r\n\r\n", "GET /a.css", -1},
        {__LINE__, "", "", -1},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.line);
        // cutRequestText writes into the buffer, so each case gets a fresh one.
        RequestBuffer buffer = bufferWith(c.header);
        std::string_view text = cutRequestText(buffer);
        EXPECT_EQ(text, c.text);
        // The cut is also made in the buffer itself: for "GET /a.css" followed by a bare LF, byte
        // 10 becomes NUL, and code that reads it as a C string sees the same text as the view.
        EXPECT_EQ(buffer[text.size()], '\0');
        const Route* route = selectRoute(routeTable, text);
        // selectRoute returns a pointer into the table, and its distance from the first row is the
        // index; null becomes -1.
        EXPECT_EQ(route == nullptr ? -1 : static_cast<int>(route - routeTable.rows), c.type);
    }
}

TEST(Router, NulEndsTheRequestText) {
    RequestBuffer buffer = bufferWith("GET /a");
    // "GET /a" fills bytes 0 to 5 and byte 6 stays NUL, so these 22 bytes start behind the
    // terminator. They must neither lengthen the text nor offer a route name.
    std::memcpy(buffer.data() + 7, "get_token HTTP/1.1\r\n\r\n", 22);
    EXPECT_EQ(cutRequestText(buffer), "GET /a");
}

struct Row {
    std::string name;
    std::string value;
    // Set when the name was kept but the value was too long to store; the value is then empty, not
    // shortened.
    bool tooLong;
};

// Copies the rows below count into strings, so that a failed comparison prints readable text; rows
// beyond count are not looked at.
std::vector<Row> rowsOf(const QueryParamTable& table) {
    std::vector<Row> rows;
    for (int i = 0; i < table.count; ++i) {
        const QueryParam& p = table.rows[static_cast<std::size_t>(i)];
        rows.push_back({p.name.data(), p.value.data(), p.valueTooLong});
    }
    return rows;
}

struct SplitCase {
    int line;
    std::string text;
    std::vector<Row> rows;
};

TEST(Router, SplitsQueries) {
    // The longest name and value that fit, and each with one character more. A name of 32 drops
    // its pair altogether, while a value of 64 keeps the row and marks it.
    const std::string n31(31, 'n'), n32(32, 'n'), v63(63, 'v'), v64(64, 'v');
    // A name runs up to the next '=', even across '&', which is why "a&b=1" is one row named
    // "a&b", and a last piece without '=' yields nothing. The value runs to the next '&', so
    // "a=b=c" keeps "b=c". The query starts at the first '?', nothing is percent-decoded, and a
    // seventh pair is ignored.
    const SplitCase cases[] = {
        {__LINE__, "GET /?get_page=index.html", {{"get_page", "index.html", false}}},
        {__LINE__, "GET /", {}},
        {__LINE__, "GET /?post_token", {}},
        {__LINE__, "GET /?a&b=1", {{"a&b", "1", false}}},
        {__LINE__, "GET /?x=1&y", {{"x", "1", false}}},
        {__LINE__, "GET /?=&=", {{"", "", false}, {"", "", false}}},
        {__LINE__, "GET /?a=1&a=2", {{"a", "1", false}, {"a", "2", false}}},
        {__LINE__, "GET /?htmlLog=a%2Fb+c", {{"htmlLog", "a%2Fb+c", false}}},
        {__LINE__, "GET /?a=b=c", {{"a", "b=c", false}}},
        {__LINE__, "GET /x?y?a=1", {{"y?a", "1", false}}},
        {__LINE__, "GET /?" + n31 + "=" + v63, {{n31, v63, false}}},
        {__LINE__, "GET /?" + n32 + "=1&b=2", {{"b", "2", false}}},
        {__LINE__, "GET /?a=" + v64 + "&b=2", {{"a", "", true}, {"b", "2", false}}},
        {__LINE__, "GET /?a=1&b=2&c=3&d=4&e=5&f=6&g=7",
         {{"a", "1", false}, {"b", "2", false}, {"c", "3", false}, {"d", "4", false},
          {"e", "5", false}, {"f", "6", false}}},
        // A left-out name still counts towards the six.
        {__LINE__, "GET /?" + n32 + "=0&b=2&c=3&d=4&e=5&f=6&g=7",
         {{"b", "2", false}, {"c", "3", false}, {"d", "4", false}, {"e", "5", false},
          {"f", "6", false}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.line);
        QueryParamTable table;
        splitQuery(c.text, table);
        std::vector<Row> got = rowsOf(table);
        // ASSERT rather than EXPECT, because the loop below indexes both vectors by the size of
        // the first.
        ASSERT_EQ(got.size(), c.rows.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.rows[i].name);
            EXPECT_EQ(got[i].value, c.rows[i].value);
            EXPECT_EQ(got[i].tooLong, c.rows[i].tooLong);
        }
    }
}

TEST(Router, LookupFindsTheFirstExactName) {
    QueryParamTable table;
    // The joined string is a temporary that dies at the end of this statement, so the lookups
    // below work only because the table holds its own copies.
    splitQuery("GET /?a=1&a=2&not_approved=&B=3&long=" + std::string(64, 'x'), table);
    ASSERT_NE(lookupParam("a", table), nullptr);
    EXPECT_STREQ(lookupValue("a", table), "1");
    // An empty value comes back as "", not null, so a caller can tell "given but empty" from
    // "missing". Names are compared with their case: "b" does not find "B".
    EXPECT_STREQ(lookupValue("not_approved", table), "");
    EXPECT_EQ(lookupValue("b", table), nullptr);
    EXPECT_EQ(lookupValue("missing", table), nullptr);
    // Present, but its value is unusable.
    EXPECT_NE(lookupParam("long", table), nullptr);
    // lookupValue gives null both for a missing name and for an overlong value; lookupParam is
    // what separates the two.
    EXPECT_EQ(lookupValue("long", table), nullptr);
}

}  // namespace
}  // namespace pellux
