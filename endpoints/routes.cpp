// The endpoints' route table, handed to the core by the entry point.
#include "endpoints.h"

namespace pellux {

// Order matters: the first key found anywhere in the request text wins,
// so "get_token" in any parameter beats "print_log". A row's index is its
// request type. The checks are those pelluxd(8) lists per endpoint;
// guardRoute runs them in its order.
constexpr Route routeRows[kRouteCount] = {
    {"get_token", getToken, kCheckClient | kCheckHost | kCheckCrossOrigin},
    {"post_token", postToken, kCheckClient | kCheckHost | kCheckCrossOrigin},
    {"get_page", getPage, kCheckHost},
    {"rm_token", rmToken, kCheckClient | kCheckHost | kCheckCrossOrigin},
    {"get_ip", getIp, kCheckHost},
    {"print_log", printLog, kCheckHost | kCheckCrossOrigin},
};

const RouteTable routeTable = {routeRows, kRouteCount, guardRoute};

}  // namespace pellux
