// Paths of the files the endpoints write: parent directories and link targets.
#include <gtest/gtest.h>

#include <string>

#include "endpoints/endpoints.h"

namespace pellux {
namespace {

/* parentDirectory */

TEST(Paths, ParentDirectory) {
    // The directory is what stands before the last slash, so "/a/b/" gives "/a/b" and not "/a". A
    // path without a slash gives ".", and a file in the root keeps "/".
    struct Case {
        const char* path;
        const char* dir;
    } cases[] = {
        {"/var/tessora.token", "/var"},
        {"/tessora.token", "/"},
        {"tessora.log", "."},
        {"logs/tessora.log", "logs"},
        {"/a/b/", "/a/b"},
    };
    for (const Case& c : cases) {
        std::array<char, kPathSize> out;
        ASSERT_TRUE(parentDirectory(c.path, out)) << c.path;
        EXPECT_STREQ(out.data(), c.dir) << c.path;
    }
    std::array<char, kPathSize> out;
    // kPathSize characters of directory leave no room for the terminator and are refused.
    // substr(1) drops one 'd', and the kPathSize - 1 characters left just fit.
    std::string longest = std::string(kPathSize, 'd') + "/file";
    EXPECT_TRUE(parentDirectory(longest.substr(1), out));
    EXPECT_FALSE(parentDirectory(longest, out));
}

/* joinLinkTarget */

struct LinkCase {
    // Holds __LINE__ of the row, so a failure inside the loop points at its case in the table.
    int line;
    std::string link, target;
    bool ok;
    std::string joined;
};

TEST(LinkTarget, Table) {
    // With 110 more characters the joined path is 511 long and fits with its terminator; 111 make
    // 512 and are refused, although the target alone is short.
    const std::string dir400 = "/" + std::string(399, 'd') + "/";  // 401 chars
    const LinkCase cases[] = {
        {__LINE__, "/var/tessora.token", "tok", true, "/var/tok"},
        {__LINE__, "/var/tessora.token", "../data/tok", true, "/var/../data/tok"},
        {__LINE__, "/var/tessora.token", "/etc/tok", true, "/etc/tok"},
        {__LINE__, "/var/lib/a/tessora.token", "b/tok", true, "/var/lib/a/b/tok"},
        {__LINE__, "/tessora.token", "tok", true, "/tok"},
        {__LINE__, "tessora.token", "tok", true, "tok"},     // no directory at all
        {__LINE__, "tessora.token", "/x/tok", true, "/x/tok"},
        {__LINE__, "a/b", "c", true, "a/c"},
        // 511 characters fit, 512 do not: relative, absolute and via the directory.
        {__LINE__, "/var/t", std::string(506, 'x'), true, "/var/" + std::string(506, 'x')},
        {__LINE__, "/var/t", std::string(507, 'x'), false, ""},
        {__LINE__, "/var/t", "/" + std::string(510, 'x'), true, "/" + std::string(510, 'x')},
        {__LINE__, "/var/t", "/" + std::string(511, 'x'), false, ""},
        {__LINE__, dir400 + "t", std::string(110, 'x'), true, dir400 + std::string(110, 'x')},
        {__LINE__, dir400 + "t", std::string(111, 'x'), false, ""},
        // A long link path does not matter when the target is absolute.
        {__LINE__, dir400 + std::string(300, 't'), "/abs", true, "/abs"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.line);
        // The marker serves both outcomes: a refused join must leave it whole, and after a
        // successful one none of it may remain.
        std::array<char, kPathSize> out = {'u', 'n', 'c', 'h', 'a', 'n', 'g', 'e', 'd'};
        bool ok = joinLinkTarget(c.link, c.target, out);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(out.data()), c.joined);
            // A terminator alone is not enough. "/tok" and its NUL cover "uncha" of the marker,
            // and "nged" would still lie behind them, so the tail must be zeroed to the end.
            for (std::size_t i = c.joined.size(); i < out.size(); ++i) ASSERT_EQ(out[i], '\0');
        } else {
            EXPECT_EQ(std::string(out.data()), "unchanged") << "a refused join leaves the holder alone";
        }
    }
}

}  // namespace
}  // namespace pellux
