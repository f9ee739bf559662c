// Micro-benchmarks of the pure steps every request goes through: cutting the
// header down to method and target, choosing a route, splitting the query,
// building the 200 header, composing a static file path, and the guards.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string_view>

#include "endpoints/endpoints.h"
#include "server/server.h"

namespace {

using pellux::RequestBuffer;

// What a browser sends: the request line and a handful of header lines.
constexpr char kBrowserTail[] =
    " HTTP/1.1\r\nHost: 192.0.2.2:90\r\nUser-Agent: Mozilla/5.0 (X11; Linux armv7l)\r\n"
    "Accept: */*\r\nAccept-Language: en\r\nConnection: keep-alive\r\n\r\n";

void fill(RequestBuffer& buffer, const char* requestLine) {
    buffer.fill('\0');
    std::size_t a = std::strlen(requestLine);
    std::memcpy(buffer.data(), requestLine, a);
    std::memcpy(buffer.data() + a, kBrowserTail, sizeof kBrowserTail - 1);
}

// The router's own work for one request: cut, route, split.
void routeRequest(benchmark::State& state, const char* requestLine) {
    RequestBuffer master;
    fill(master, requestLine);
    RequestBuffer buffer;
    pellux::QueryParamTable params;
    for (auto _ : state) {
        // The cut writes a NUL into the buffer: restore it every time.
        buffer = master;
        std::string_view text = pellux::cutRequestText(buffer);
        const pellux::Route* route = pellux::selectRoute(pellux::routeTable, text);
        benchmark::DoNotOptimize(route);
        pellux::splitQuery(text, params);
        benchmark::DoNotOptimize(params);
    }
}

void copyOnly(benchmark::State& state) {
    RequestBuffer master;
    fill(master, "GET /index.html");
    RequestBuffer buffer;
    for (auto _ : state) {
        buffer = master;
        benchmark::DoNotOptimize(buffer);
    }
}

void okHeader(benchmark::State& state, const char* path) {
    long long length = 16384;
    for (auto _ : state) {
        benchmark::DoNotOptimize(length);
        std::string_view header = pellux::buildOkHeader(length, path);
        benchmark::DoNotOptimize(header);
    }
}

void composePath(benchmark::State& state) {
    std::array<char, pellux::kPathSize> out;
    std::string_view text = "GET /css/style.css?v=3";
    for (auto _ : state) {
        pellux::PathResult r = pellux::composeStaticPath("/mnt/sda1/tessora/", text, out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out);
    }
}

// The Host check and the cross-origin rule on the header of the client
// page's own fetch() from a LAN address (what they read: no Sec-Fetch-*, so
// Origin, then Referer are looked for), as the guards of get_token run them.
void guards(benchmark::State& state) {
    std::string_view request =
        "GET /?get_token=1 HTTP/1.1\r\nHost: 192.168.1.1:8080\r\nConnection: keep-alive\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/156.0.0.0 Safari/537.36\r\nAccept: */*\r\n"
        "Referer: http://192.168.1.1:8080/?get_page=index.html\r\n"
        "Accept-Encoding: gzip, deflate\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n";
    pellux::HostList none = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(request);
        std::string_view block = pellux::headerBlock(request);
        pellux::HeaderField host = pellux::findHeader(block, "Host");
        bool passes = host.count == 1 && pellux::hostAllowed(host.value, none) &&
                      pellux::sameOriginRequest(block);
        benchmark::DoNotOptimize(passes);
    }
}

}  // namespace

// The 4 KiB buffer copy that the route benchmarks include, on its own.
BENCHMARK(copyOnly);
BENCHMARK_CAPTURE(routeRequest, static_file, "GET /index.html");
BENCHMARK_CAPTURE(routeRequest, get_token, "GET /?get_token=1");
BENCHMARK_CAPTURE(routeRequest, print_log,
                  "GET /?print_log=1&htmlLog=user%20opened%20the%20start%20page");
BENCHMARK_CAPTURE(routeRequest, post_token,
                  "GET /?post_token=2&token=0123456789abcdef0123456789abcdef"
                  "&secret=fedcba9876543210fedcba9876543210");
BENCHMARK_CAPTURE(okHeader, no_path, nullptr);
BENCHMARK_CAPTURE(okHeader, html_path, "/mnt/sda1/tessora//index.html");
BENCHMARK(composePath);
BENCHMARK(guards);
