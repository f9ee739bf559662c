// The settings reader: switches, the log limit and the host list. Messages
// and the exit status are checked against the binary (test_startup.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "settings.h"

namespace pellux {
namespace {

constexpr const char* kNames[] = {"PELLUXD_CONFINE", "PELLUXD_ORIGIN_CHECK", "PELLUXD_LOG_LIMIT",
                                  "PELLUXD_ALLOWED_HOSTS"};

struct Environment {
    explicit Environment(const char* name, const char* value) {
        for (const char* n : kNames) ::unsetenv(n);
        // The consumer pair only adds a warning; keep it quiet.
        ::setenv("PELLUXD_CONSUMER_KEY", "k", 1);
        ::setenv("PELLUXD_CONSUMER_SECRET", "s", 1);
        if (value != nullptr) ::setenv(name, value, 1);
    }
    ~Environment() {
        for (const char* n : kNames) ::unsetenv(n);
        ::unsetenv("PELLUXD_CONSUMER_KEY");
        ::unsetenv("PELLUXD_CONSUMER_SECRET");
    }
};

TEST(Settings, OnOffSwitches) {
    struct Case {
        const char* value;  // nullptr: unset
        bool accepted;
        bool on;
    } const cases[] = {
        {nullptr, true, true}, {"on", true, true}, {"off", true, false},
        {"OFF", false, true},  {"0", false, true}, {"", false, true},
    };
    for (const char* name : {"PELLUXD_CONFINE", "PELLUXD_ORIGIN_CHECK"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + "=" + (c.value ? c.value : "(unset)"));
            Environment env(name, c.value);
            Settings s;
            ASSERT_EQ(loadSettings(s), c.accepted);
            if (!c.accepted) continue;
            bool on = std::string(name) == "PELLUXD_CONFINE" ? s.confine : s.endpoints.originCheck;
            EXPECT_EQ(on, c.on);
        }
    }
}

TEST(Settings, LogLimit) {
    struct Case {
        const char* value;
        bool accepted;
        long long limit;
    } const cases[] = {
        {nullptr, true, 131072},
        {"0", true, 0},
        {"128", true, 128},
        {"4096", true, 4096},
        {"1073741824", true, 1073741824},
        // Less than the longest entry, too big, or not a plain number.
        {"127", false, 0},
        {"1", false, 0},
        {"1073741825", false, 0},
        {"99999999999999999999999", false, 0},
        {"-1", false, 0},
        {"+4096", false, 0},
        {" 4096", false, 0},
        {"4096 ", false, 0},
        {"4k", false, 0},
        {"0x1000", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        Environment env("PELLUXD_LOG_LIMIT", c.value);
        Settings s;
        ASSERT_EQ(loadSettings(s), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(s.endpoints.logLimit, c.limit);
        }
    }
}

TEST(Settings, AllowedHosts) {
    {
        Environment env("PELLUXD_ALLOWED_HOSTS", "nas.example.net,*.example.org");
        Settings s;
        ASSERT_TRUE(loadSettings(s));
        EXPECT_FALSE(s.endpoints.anyHost);
        EXPECT_EQ(s.endpoints.allowedHosts.count, 2u);
    }
    {
        Environment env("PELLUXD_ALLOWED_HOSTS", "*");
        Settings s;
        ASSERT_TRUE(loadSettings(s));
        EXPECT_TRUE(s.endpoints.anyHost);
    }
    for (const char* bad : {"", "a,,b", "a b"}) {
        Environment env("PELLUXD_ALLOWED_HOSTS", bad);
        Settings s;
        EXPECT_FALSE(loadSettings(s)) << bad;
    }
}

}  // namespace
}  // namespace pellux
