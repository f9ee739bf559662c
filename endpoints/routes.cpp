// The endpoints' route table, handed to the core by the entry point, and
// the settings the entry point hands the endpoints.
#include "endpoints.h"

namespace pellux {

namespace {

const EndpointSettings* installed = nullptr;

}  // namespace

void installEndpointSettings(const EndpointSettings& loaded) { installed = &loaded; }

const EndpointSettings& endpointSettings() { return *installed; }

// Order matters: the first key found anywhere in the request text wins,
// so "get_token" in any parameter beats "print_log". The checks are those
// pelluxd(8) lists per endpoint; guardRoute runs them in its order.
constexpr RouteEntry routeTable[7] = {
    {"get_token", getToken, guardRoute, kCheckClient | kCheckHost | kCheckCrossOrigin, 0},
    {"post_token", postToken, guardRoute, kCheckClient | kCheckHost | kCheckCrossOrigin, 1},
    {"get_page", getPage, guardRoute, kCheckHost, 2},
    {"rm_token", rmToken, guardRoute, kCheckClient | kCheckHost | kCheckCrossOrigin, 3},
    {"get_ip", getIp, guardRoute, kCheckHost, 4},
    {"print_log", printLog, guardRoute, kCheckHost | kCheckCrossOrigin, 5},
    {nullptr, nullptr, nullptr, 0, 0},
};
static_assert(routeTable[sizeof routeTable / sizeof routeTable[0] - 1].handler == nullptr);

}  // namespace pellux
