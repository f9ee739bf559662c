// Addresses and network lists from any text. An address is accepted exactly
// when inet_pton() accepts it, with the same value; a list is accepted only
// in its one canonical spelling, and every network in it is well formed.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "endpoints/endpoints.h"

using namespace pellux;

namespace {

std::string spell(const Network& network) {
    int bits = 0;
    for (std::uint32_t m = network.mask; m != 0; m <<= 1) ++bits;
    char text[32];
    std::uint32_t a = network.address;
    std::snprintf(text, sizeof text, "%u.%u.%u.%u/%d", a >> 24, a >> 16 & 255, a >> 8 & 255,
                  a & 255, bits);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);

    std::uint32_t address = 0;
    bool parsed = parseDottedAddress(text, address);
    if (text.find('\0') == std::string_view::npos) {
        std::string terminated(text);
        in_addr reference{};
        bool referenceParsed = ::inet_pton(AF_INET, terminated.c_str(), &reference) == 1;
        FUZZ_CHECK(parsed == referenceParsed);
        if (parsed) FUZZ_CHECK(address == ntohl(reference.s_addr));
    } else {
        FUZZ_CHECK(!parsed);
    }

    NetworkList list;
    std::string_view entry;
    ListResult result = parseNetworkList(text, list, entry);
    if (result != ListResult::kParsed) {
        FUZZ_CHECK(list.count == 0);
        FUZZ_CHECK(entry.empty() || (entry.data() >= text.data() &&
                                     entry.data() + entry.size() <= text.data() + text.size()));
        return 0;
    }
    FUZZ_CHECK(list.count >= 1 && list.count <= kMaxClientNetworks);
    std::string respelled;
    for (std::size_t i = 0; i < list.count; ++i) {
        const Network& network = list.rows[i];
        std::uint32_t hostBits = ~network.mask;
        FUZZ_CHECK((hostBits & (hostBits + 1)) == 0);  // the mask is one run from the top
        FUZZ_CHECK((network.address & ~network.mask) == 0);
        FUZZ_CHECK(list.contains(network.address));
        if (i > 0) respelled += ',';
        respelled += spell(network);
    }
    FUZZ_CHECK(respelled == text);
    return 0;
}
