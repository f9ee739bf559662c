// IPv4 addresses and network lists from the settings. Pure: no sockets.
#include "endpoints.h"

namespace pellux {

namespace {

// A decimal number of 1..`maxDigits` digits, no sign and no leading zero,
// at most `max`. Advances `pos` past it.
bool readNumber(std::string_view text, std::size_t& pos, std::uint32_t max,
                std::size_t maxDigits, std::uint32_t& out) {
    std::size_t start = pos;
    std::uint32_t value = 0;
    while (pos < text.size() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9')
        value = value * 10 + static_cast<std::uint32_t>(text[pos++] - '0');
    std::size_t digits = pos - start;
    // A leading zero reads as octal to inet_aton(): refuse the doubt.
    if (digits == 0 || (digits > 1 && text[start] == '0') || value > max) return false;
    out = value;
    return true;
}

bool readAddress(std::string_view text, std::size_t& pos, std::uint32_t& out) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        std::uint32_t value;
        if (!readNumber(text, pos, 255, 3, value)) return false;
        address = address << 8 | value;
    }
    out = address;
    return true;
}

// The whole entry must be ADDRESS/BITS.
bool parseNetwork(std::string_view entry, std::uint32_t& address, std::uint32_t& bits) {
    std::size_t pos = 0;
    if (!readAddress(entry, pos, address)) return false;
    if (pos >= entry.size() || entry[pos] != '/') return false;
    ++pos;
    return readNumber(entry, pos, 32, 2, bits) && pos == entry.size();
}

}  // namespace

bool NetworkList::contains(std::uint32_t address) const {
    for (std::size_t i = 0; i < count; ++i) {
        if ((address & rows[i].mask) == rows[i].address) return true;
    }
    return false;
}

bool parseDottedAddress(std::string_view text, std::uint32_t& out) {
    std::size_t pos = 0;
    std::uint32_t address;
    if (!readAddress(text, pos, address) || pos != text.size()) return false;
    out = address;
    return true;
}

ListResult parseNetworkList(std::string_view text, NetworkList& out, std::string_view& entry) {
    // Filled aside: a refused list leaves `out` empty, not half-read.
    NetworkList list{};
    out = list;
    if (text.empty()) return ListResult::kEmpty;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        entry = slice(text, start, comma == std::string_view::npos ? comma : comma - start);
        std::uint32_t address, bits;
        if (!parseNetwork(entry, address, bits)) return ListResult::kBadEntry;
        // A shift by 32 is undefined: /0 is the empty mask.
        std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        // 192.168.1.5/24 is more likely a slip than a wish for the /24.
        if ((address & ~mask) != 0) return ListResult::kHostBits;
        if (list.count == list.rows.size()) return ListResult::kTooMany;
        list.rows[list.count++] = Network{address, mask};
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    out = list;
    entry = {};
    return ListResult::kParsed;
}

}  // namespace pellux
