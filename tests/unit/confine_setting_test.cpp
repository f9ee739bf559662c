// PELLUXD_CONFINE: on, off, or a refusal to start.
#include <gtest/gtest.h>

#include <cstdlib>

#include "confine_setting.h"

namespace pellux {
namespace {

// Puts each value into the environment and checks that unset counts as on, while "OFF", "0" and
// the empty string are refused along with the two accepted lowercase words.
TEST(ConfineSetting, OnOrOffOnly) {
    struct Case {
        const char* value;  // nullptr: unset
        bool accepted;
        bool on;
    } cases[] = {
        {nullptr, true, true}, {"on", true, true},   {"off", true, false},
        {"OFF", false, true},  {"0", false, true},   {"", false, true},
    };
    for (const Case& c : cases) {
        if (c.value == nullptr)
            ::unsetenv("PELLUXD_CONFINE");
        else
            ::setenv("PELLUXD_CONFINE", c.value, 1);
        bool on = false;
        EXPECT_EQ(loadConfineSetting(on), c.accepted) << (c.value ? c.value : "unset");
        // A refused row's output is not compared, so its third column has no effect.
        if (c.accepted) {
            EXPECT_EQ(on, c.on) << (c.value ? c.value : "unset");
        }
    }
    ::unsetenv("PELLUXD_CONFINE");
}

}  // namespace
}  // namespace pellux
