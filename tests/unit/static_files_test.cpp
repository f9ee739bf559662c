// Path helpers of the static files.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "server/server.h"

namespace pellux {
namespace {

TEST(StaticFilePaths, ParentDirectory) {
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
    std::string longest = std::string(kPathSize, 'd') + "/file";
    EXPECT_TRUE(parentDirectory(longest.substr(1), out));
    EXPECT_FALSE(parentDirectory(longest, out));
}

}  // namespace
}  // namespace pellux
