// Request router: cuts the request text, picks a route, splits the query.
#include <cstdio>
#include <cstring>

#include "server.h"

namespace pellux {

std::string_view cutRequestText(RequestBuffer& buffer) {
    // The buffer is searched as a C string on purpose: a NUL byte ends the
    // request text, whatever was received after it.
    std::string_view whole(buffer.data());
    // Later header lines (cookies, authorisation) must never route a
    // request or reach the console, even without " HTTP" on the first line.
    std::size_t cut = whole.find_first_of("\r\n");
    std::size_t http = whole.find(" HTTP");
    if (http < cut) cut = http;
    if (cut >= whole.size()) return whole;
    buffer[cut] = '\0';
    return slice(whole, 0, cut);
}

const Route* selectRoute(const RouteTable& table, std::string_view text) {
    for (std::size_t i = 0; i < table.count; ++i) {
        if (text.find(table.rows[i].name) != std::string_view::npos) return &table.rows[i];
    }
    return nullptr;
}

template <std::size_t N>
static void copyTerminated(std::array<char, N>& dst, std::string_view src) {
    // Callers check src.size() < N.
    std::memcpy(dst.data(), src.data(), src.size());
    dst[src.size()] = '\0';
}

void splitQuery(std::string_view text, QueryParamTable& table) {
    table = QueryParamTable{};
    std::size_t cursor = text.find('?');
    if (cursor == std::string_view::npos) return;

    for (std::size_t seen = 0; seen < kMaxParams; ++seen) {
        // The search for '=' starts at the cursor, so stray separators end up
        // inside names: "?a&b=1" is one row named "a&b".
        std::size_t eq = text.find('=', cursor);
        if (eq == std::string_view::npos) return;
        std::size_t amp = text.find('&', eq + 1);
        std::string_view name = slice(text, cursor + 1, eq - cursor - 1);
        std::string_view value = amp == std::string_view::npos
                                     ? slice(text, eq + 1)
                                     : slice(text, eq + 1, amp - eq - 1);
        if (name.size() < kParamNameSize) {
            QueryParam& row = table.rows[static_cast<std::size_t>(table.count++)];
            copyTerminated(row.name, name);
            if (value.size() < kParamValueSize)
                copyTerminated(row.value, value);
            else
                row.valueTooLong = true;
        }
        if (amp == std::string_view::npos) return;
        cursor = amp;
    }
}

const QueryParam* lookupParam(const char* name, const QueryParamTable& table) {
    // splitQuery never counts past kMaxParams.
    for (std::size_t i = 0; i < static_cast<std::size_t>(table.count); ++i) {
        if (std::strcmp(table.rows[i].name.data(), name) == 0) return &table.rows[i];
    }
    return nullptr;
}

const char* lookupValue(const char* name, const QueryParamTable& table) {
    const QueryParam* row = lookupParam(name, table);
    if (row == nullptr || row->valueTooLong) return nullptr;
    return row->value.data();
}

void dispatchWith(int socket, RequestBuffer& buffer, std::uint32_t peer, const RouteTable& routes,
                  FallbackHandler fallback) {
    // Taken before the cut, which only writes within the request line.
    RequestView request = {peer, headerBlock(std::string_view(buffer.data()))};
    std::string_view text = cutRequestText(buffer);
    const Route* route = selectRoute(routes, text);
    if (route == nullptr) {
        fallback(socket, text, request.headers);
        return;
    }
    say("[tessora] request type: %d \n", static_cast<int>(route - routes.rows));
    // Parameter values may be secrets: never print past the '?'.
    std::size_t query = text.find('?');
    std::string_view shown = slice(text, 0, query);
    say("[tessora]Handle request:  %.*s!!\n", static_cast<int>(shown.size()),
                shown.data());
    if (!routes.guard(socket, request, route->name, route->checks)) return;
    QueryParamTable params;
    splitQuery(text, params);
    route->handler(socket, params);
}

void dispatchRequest(int socket, RequestBuffer& buffer, std::uint32_t peer,
                     const RouteTable& routes) {
    dispatchWith(socket, buffer, peer, routes, serveStaticFile);
}

}  // namespace pellux
