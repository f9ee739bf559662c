// Every PELLUXD_* setting, read and checked once at start-up.
#pragma once

#include <cstdint>

#include "endpoints/endpoints.h"

namespace pellux {

struct Settings {
    EndpointSettings endpoints;
    std::uint32_t listenAddress = 0;  // host byte order; 0, every address, when unset
    bool confine = true;
};

// Fills `out` with the defaults, then reads the environment into it. Prints
// one "pellux, " line and returns false at the first value that does not
// fit or is malformed.
bool loadSettings(Settings& out);

}  // namespace pellux
