// The header lines of any request, as the guards read them: the block
// after the request line, one header's value, the Host check and the
// cross-origin rule, and host lists from any text.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "endpoints/endpoints.h"
#include "server/server.h"

using namespace pellux;

namespace {

const std::string_view kNames[] = {"Host", "Origin", "Referer", "Sec-Fetch-Site", "User-Agent"};

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

std::string withCase(std::string_view s, int (*change)(int)) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(change(static_cast<unsigned char>(c)));
    return out;
}

void checkField(std::string_view block, std::string_view name) {
    HeaderField field = findHeader(block, name);
    FUZZ_CHECK(field.count >= 0);
    FUZZ_CHECK(inside(field.value, block));
    if (field.count == 0) {
        FUZZ_CHECK(field.value.empty());
        FUZZ_CHECK(!field.folded);
    }
    if (!field.value.empty()) {
        for (char end : {field.value.front(), field.value.back()}) FUZZ_CHECK(end != ' ' && end != '\t');
        FUZZ_CHECK(field.value.find('\n') == std::string_view::npos);
    }
    // Header names match in any case.
    for (int (*change)(int) : {::toupper, ::tolower}) {
        std::string other = withCase(name, change);
        HeaderField again = findHeader(block, other);
        FUZZ_CHECK(again.count == field.count && again.folded == field.folded);
        FUZZ_CHECK(again.value.data() == field.value.data() && again.value.size() == field.value.size());
    }
    if (!field.value.empty() && field.value.size() < 300) {
        HostList none = {};
        bool allowed = hostAllowed(field.value, none);
        // Host names are case-insensitive.
        FUZZ_CHECK(hostAllowed(withCase(field.value, ::toupper), none) == allowed);
        FUZZ_CHECK(hostAllowed(withCase(field.value, ::tolower), none) == allowed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    // The request buffer holds at most 4095 bytes and a terminating zero.
    if (size > kRequestBufferSize - 1) return 0;
    std::string request(reinterpret_cast<const char*>(bytes), size);
    std::string_view text(request.c_str());  // up to the first zero, as the server sees it

    std::string_view block = headerBlock(text);
    FUZZ_CHECK(inside(block, text));
    if (!block.empty()) {
        FUZZ_CHECK(block.data() == text.data() + text.find('\n') + 1);
        FUZZ_CHECK(block.find("\r\n\r\n") == std::string_view::npos);
    }
    for (std::string_view name : kNames) checkField(block, name);
    // A name taken from the input itself: the text before its first colon.
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && colon < 40) checkField(block, text.substr(0, colon));

    bool same = sameOriginRequest(block);
    HeaderField site = findHeader(block, "Sec-Fetch-Site");
    if (site.count == 1 && (site.value == "cross-site" || site.value == "same-site")) FUZZ_CHECK(!same);
    if (site.count == 0 && findHeader(block, "Origin").count == 0 &&
        findHeader(block, "Referer").count == 0 && findHeader(block, "User-Agent").count == 0)
        FUZZ_CHECK(same);

    // Any text as PELLUXD_ALLOWED_HOSTS: a parsed list holds lower-case
    // names, and each of them (or a name below a *.suffix) is then allowed.
    HostList list;
    std::string_view entry;
    ListResult result = parseHostList(text, list, entry);
    FUZZ_CHECK(inside(entry, text));
    if (result != ListResult::kParsed) {
        FUZZ_CHECK(list.count == 0);
        return 0;
    }
    FUZZ_CHECK(list.count >= 1 && list.count <= kMaxAllowedHosts);
    for (std::size_t i = 0; i < list.count; ++i) {
        std::string row(list.rows[i].data());
        FUZZ_CHECK(!row.empty() && row == withCase(row, ::tolower) && row.back() != '.');
        std::string name = row.compare(0, 2, "*.") == 0 ? "a" + row.substr(1) : row;
        FUZZ_CHECK(hostAllowed(name, list));
        // A trailing dot changes nothing, but on a single label, which
        // only public DNS answers in that form.
        bool dotted = name.find('.') != std::string::npos;
        FUZZ_CHECK(hostAllowed(withCase(name, ::toupper) + ".:8080", list) == dotted);
    }
    return 0;
}
