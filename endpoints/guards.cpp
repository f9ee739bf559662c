// Route guards: who may reach an endpoint, checked before its handler.
//
// A web page open in the user's own browser can send requests here (forms,
// images, scripts) and, once its name is re-pointed at the device (DNS
// rebinding), read the answers. The Host check stops the second, the
// cross-origin rule the first, for the endpoints that read secrets or
// change state.
#include <cstdio>

#include "endpoints.h"

namespace pellux {

namespace {

constexpr std::string_view kHttp = "http://";

// True when `text` is exactly "http://" + host, or starts with it followed
// by `next` (when `next` is not NUL).
bool namesThisOrigin(std::string_view text, std::string_view host, char next) {
    if (host.empty() || !startsWithIgnoringCase(text, kHttp)) return false;
    std::string_view rest = slice(text, kHttp.size());
    if (!startsWithIgnoringCase(rest, host)) return false;
    if (next == '\0') return rest.size() == host.size();
    return rest.size() > host.size() && rest[host.size()] == next;
}

// Every refusal: one console line (route, client, reason; never the query
// or a header's value) and the 404 form with its own message.
bool refuse(int socket, const RequestView& request, const char* route, const char* reason,
            const char* message) {
    char client[16];
    dottedQuad(request.peer, client);
    say("[tessora]Refused %s from %s: %s\n", route, client, reason);
    // As for a page refused to its user, the send's result changes nothing.
    sendText(socket, buildQuietNotFoundHeader(message));
    return false;
}

// A client outside PELLUXD_CREDENTIAL_CLIENTS gets a 404 and changes
// nothing. An answer rather than a silent close: an integrator's own client
// on the wrong network sees why at once, even with the console discarded.
bool clientPasses(const RequestView& request) {
    const EndpointSettings& settings = endpointSettings();
    return settings.credentialClients.count == 0 ||
           settings.credentialClients.contains(request.peer);
}

bool hostPasses(const RequestView& request) {
    const EndpointSettings& settings = endpointSettings();
    if (settings.allowedHosts.any) return true;
    HeaderField host = findHeader(request.headers, "Host");
    if (host.count == 0) return true;  // not a browser: they always send it
    if (host.count > 1 || host.folded) return false;
    return hostAllowed(host.value, settings.allowedHosts);
}

bool crossOriginPasses(const RequestView& request) {
    return !endpointSettings().originCheck || sameOriginRequest(request.headers);
}

struct Check {
    RouteCheck check;
    bool (*passes)(const RequestView& request);
    const char* reason;   // the console's
    const char* message;  // the answer's
};

// In the order pelluxd(8) gives.
constexpr Check kChecks[] = {
    {kCheckClient, clientPasses, "not a credential client", "Client not allowed !!"},
    {kCheckHost, hostPasses, "host not allowed", "Host not allowed !!"},
    {kCheckCrossOrigin, crossOriginPasses, "cross-site request", "Cross-site request refused !!"},
};

}  // namespace

bool sameOriginRequest(std::string_view headers) {
    HeaderField site = findHeader(headers, "Sec-Fetch-Site");
    if (site.count > 0)
        return site.count == 1 && !site.folded &&
               (equalsIgnoringCase(site.value, "same-origin") ||
                equalsIgnoringCase(site.value, "none"));
    HeaderField host = findHeader(headers, "Host");
    std::string_view hostValue = host.count == 1 && !host.folded ? host.value : std::string_view();
    HeaderField origin = findHeader(headers, "Origin");
    if (origin.count > 0)
        return origin.count == 1 && !origin.folded && namesThisOrigin(origin.value, hostValue, '\0');
    HeaderField referer = findHeader(headers, "Referer");
    if (referer.count > 0)
        return referer.count == 1 && !referer.folded &&
               namesThisOrigin(referer.value, hostValue, '/');
    // Page script cannot change the User-Agent of an image, a form or a
    // navigation: a browser that sent none of the above is refused.
    HeaderField agent = findHeader(headers, "User-Agent");
    return agent.value.find("Mozilla/") == std::string_view::npos;
}

bool guardRoute(int socket, const RequestView& request, const char* route, unsigned checks) {
    for (const Check& c : kChecks) {
        if ((checks & c.check) != 0 && !c.passes(request))
            return refuse(socket, request, route, c.reason, c.message);
    }
    return true;
}

}  // namespace pellux
