// The endpoints' route table, handed to the core by the entry point.
#include "endpoints.h"

namespace pellux {

EndpointSettings settings;

// Order matters: the first key found anywhere in the request text wins,
// so "get_token" in any parameter beats "print_log".
constexpr RouteEntry routeTable[7] = {
    {0, "get_token", getToken, guardCredentials},
    {1, "post_token", postToken, guardCredentials},
    {2, "get_page", getPage, guardHost},
    {3, "rm_token", rmToken, guardCredentials},
    {4, "get_ip", getIp, guardHost},
    {5, "print_log", printLog, guardStateChange},
    {0, nullptr, nullptr, nullptr},
};
static_assert(routeTable[sizeof routeTable / sizeof routeTable[0] - 1].handler == nullptr);

}  // namespace pellux
