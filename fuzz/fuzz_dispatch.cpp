// Cut, route and query split on arbitrary request headers. The route table
// has the real keys in the real order, but its handlers only record what they were
// given; the console is captured and checked too.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "endpoints/endpoints.h"
#include "server/server.h"

using namespace pellux;

namespace {

int calledRoute = -2;  // index into fuzzTable, -1 for the fallback
QueryParamTable recordedTable;
std::string fallbackText;
const char* fallbackData = nullptr;

template <int I>
int record(int, const QueryParamTable& params) {
    calledRoute = I;
    recordedTable = params;
    return 0;
}

int recordFallback(int, std::string_view text, std::string_view) {
    calledRoute = -1;
    fallbackText.assign(text.data(), text.size());
    fallbackData = text.data();
    return 0;
}

bool admitAll(int, const RequestView&, const char*, unsigned) { return true; }

const Route fuzzRows[kRouteCount] = {
    {routeTable.rows[0].name, record<0>, 0}, {routeTable.rows[1].name, record<1>, 0},
    {routeTable.rows[2].name, record<2>, 0}, {routeTable.rows[3].name, record<3>, 0},
    {routeTable.rows[4].name, record<4>, 0}, {routeTable.rows[5].name, record<5>, 0},
};
const RouteTable fuzzTable = {fuzzRows, kRouteCount, admitAll};
static_assert(kRouteCount == 6, "a record<> row for every route");

char* console = nullptr;
std::size_t consoleSize = 0;

// The request text as the router must see it: up to the first NUL, then
// up to the first CR, LF or " HTTP", whichever comes first.
std::string_view expectedText(std::string_view header) {
    header = header.substr(0, header.find('\0'));
    std::size_t cut = header.size();
    for (std::string_view stop : {"\r", "\n", " HTTP"}) {
        std::size_t at = header.find(stop);
        if (at < cut) cut = at;
    }
    return header.substr(0, cut);
}

struct Pair {
    std::string_view name, value;
};

// The query split without any capacity: every (name, value) in order.
std::vector<Pair> splitAll(std::string_view text) {
    std::vector<Pair> pairs;
    std::size_t cursor = text.find('?');
    if (cursor == std::string_view::npos) return pairs;
    for (;;) {
        std::size_t eq = text.find('=', cursor);
        if (eq == std::string_view::npos) break;
        std::size_t amp = text.find('&', eq + 1);
        Pair p{text.substr(cursor + 1, eq - cursor - 1),
               amp == std::string_view::npos ? text.substr(eq + 1)
                                             : text.substr(eq + 1, amp - eq - 1)};
        pairs.push_back(p);
        if (amp == std::string_view::npos) break;
        cursor = amp;
    }
    return pairs;
}

template <std::size_t N>
std::string_view terminated(const std::array<char, N>& field) {
    const void* nul = std::memchr(field.data(), '\0', N);
    FUZZ_CHECK(nul != nullptr);
    return std::string_view(field.data(), static_cast<const char*>(nul) - field.data());
}

void checkTable(std::string_view text, const QueryParamTable& table) {
    FUZZ_CHECK(table.count >= 0 && table.count <= static_cast<std::int32_t>(kMaxParams));
    // At most six parameters are looked at; those whose name does not fit
    // are left out, values that do not fit are flagged, never cut.
    std::vector<Pair> all = splitAll(text);
    std::vector<Pair> kept;
    for (std::size_t i = 0; i < all.size() && i < kMaxParams; ++i)
        if (all[i].name.size() < kParamNameSize) kept.push_back(all[i]);
    FUZZ_CHECK(static_cast<std::size_t>(table.count) == kept.size());

    for (std::size_t i = 0; i < kMaxParams; ++i) {
        const QueryParam& row = table.rows[i];
        std::string_view name = terminated(row.name);
        std::string_view value = terminated(row.value);
        if (i >= kept.size()) {
            FUZZ_CHECK(name.empty() && value.empty() && !row.valueTooLong);
            continue;
        }
        FUZZ_CHECK(name == kept[i].name);
        FUZZ_CHECK(row.valueTooLong == (kept[i].value.size() >= kParamValueSize));
        if (row.valueTooLong)
            FUZZ_CHECK(value.empty());
        else
            FUZZ_CHECK(value == kept[i].value);
    }

    for (std::size_t i = 0; i < kept.size(); ++i) {
        std::string name(terminated(table.rows[i].name));
        const QueryParam* first = lookupParam(name.c_str(), table);
        std::size_t j = 0;
        while (std::string_view(table.rows[j].name.data()) != name) ++j;
        FUZZ_CHECK(first == &table.rows[j]);
        const char* value = lookupValue(name.c_str(), table);
        FUZZ_CHECK(value == (first->valueTooLong ? nullptr : first->value.data()));
    }
    // A name that no row has: any kept name with one more character.
    if (!kept.empty() && kept[0].name.size() + 1 < kParamNameSize) {
        std::string absent = std::string(kept[0].name) + "\x01";
        bool present = false;
        for (const Pair& p : kept) present = present || p.name == absent;
        if (!present) {
            FUZZ_CHECK(lookupParam(absent.c_str(), table) == nullptr);
            FUZZ_CHECK(lookupValue(absent.c_str(), table) == nullptr);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The router's console lines are checked, so capture them.
    stdout = ::open_memstream(&console, &consoleSize);
    return stdout == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size > kMaxRequestBytes) size = kMaxRequestBytes;
    std::string_view header(reinterpret_cast<const char*>(bytes), size);
    // As the reader leaves it: zero-filled, at least one NUL at the end.
    RequestBuffer buffer{};
    std::memcpy(buffer.data(), bytes, size);

    calledRoute = -2;
    recordedTable = QueryParamTable{};
    std::fseek(stdout, 0, SEEK_SET);
    dispatchWith(-1, buffer, 0, fuzzTable, recordFallback);
    std::fflush(stdout);
    std::string_view printed(console, consoleSize);

    std::string_view text = expectedText(header);
    FUZZ_CHECK(text.find_first_of("\r\n") == std::string_view::npos);
    int want = -1;
    for (int i = 0; i < static_cast<int>(kRouteCount); ++i)
        if (text.find(fuzzRows[i].name) != std::string_view::npos) {
            want = i;
            break;
        }
    FUZZ_CHECK(calledRoute == want);

    if (want < 0) {
        // The text handed on is the start of the buffer, ended in place.
        FUZZ_CHECK(fallbackData == buffer.data());
        FUZZ_CHECK(fallbackText == text);
        FUZZ_CHECK(buffer[text.size()] == '\0');
        FUZZ_CHECK(printed.empty());
        return 0;
    }
    // Nothing after the '?' ever reaches the console.
    std::string expected = "[tessora] request type: " + std::to_string(want) +
                           " \n[tessora]Handle request:  " +
                           std::string(text.substr(0, text.find('?'))) + "!!\n";
    FUZZ_CHECK(printed == expected);
    checkTable(text, recordedTable);
    return 0;
}
