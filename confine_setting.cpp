// PELLUXD_CONFINE, read at start-up by pelluxd and confine_probe alike.
#include "confine_setting.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pellux {

bool loadConfineSetting(bool& on) {
    const char* value = std::getenv("PELLUXD_CONFINE");
    on = true;
    if (value == nullptr || std::strcmp(value, "on") == 0) return true;
    if (std::strcmp(value, "off") == 0) {
        on = false;
        return true;
    }
    std::printf("pellux, PELLUXD_CONFINE must be on or off\n");
    return false;
}

}  // namespace pellux
