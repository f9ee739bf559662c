// Host names: the list added by the settings and the Host check. Pure.
#include <cstring>

#include "endpoints.h"

namespace pellux {

namespace {

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

// Labels of name characters joined by single dots; one trailing dot is
// dropped. False for anything else.
bool cleanName(std::string_view text, std::string_view& name) {
    if (!text.empty() && text.back() == '.') text = slice(text, 0, text.size() - 1);
    if (text.empty() || text.size() >= kHostNameSize) return false;
    bool labelStart = true;
    for (char c : text) {
        if (c == '.') {
            if (labelStart) return false;  // an empty label
            labelStart = true;
        } else if (isNameChar(c)) {
            labelStart = false;
        } else {
            return false;
        }
    }
    if (labelStart) return false;
    name = text;
    return true;
}

bool isDigits(std::string_view text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool isIpv6Literal(std::string_view inside) {
    if (inside.empty()) return false;
    for (char c : inside) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.') return false;
    }
    return inside.find(':') != std::string_view::npos;
}

bool underSuffix(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && endsWithIgnoringCase(name, suffix);
}

// Public DNS never answers these: nobody else can point them at us.
constexpr std::string_view kLocalSuffixes[] = {".localhost", ".local", ".home.arpa", ".internal"};

bool listedName(std::string_view name, const HostList& listed) {
    std::size_t count = listed.count < kMaxAllowedHosts ? listed.count : kMaxAllowedHosts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view row(listed.rows[i].data());
        bool wildcard = row.size() > 2 && row[0] == '*' && row[1] == '.';
        if (wildcard ? underSuffix(name, slice(row, 1)) : equalsIgnoringCase(name, row))
            return true;
    }
    return false;
}

}  // namespace

ListResult parseHostList(std::string_view text, HostList& out, std::string_view& entry) {
    out = HostList{};
    if (text.empty()) return ListResult::kEmpty;
    HostList parsed = {};
    bool any = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        entry = slice(text, start, comma == std::string_view::npos ? comma : comma - start);
        if (entry == "*") {
            any = true;
        } else {
            bool wildcard = entry.size() > 2 && entry[0] == '*' && entry[1] == '.';
            std::string_view name;
            if (!cleanName(wildcard ? slice(entry, 2) : entry, name))
                return ListResult::kBadEntry;
            // "*.com" would let every name under a top-level domain in.
            if (wildcard && name.find('.') == std::string_view::npos)
                return ListResult::kWholeDomain;
            if (parsed.count == kMaxAllowedHosts) return ListResult::kTooMany;
            std::array<char, kHostNameSize>& row = parsed.rows[parsed.count++];
            std::size_t at = 0;
            if (wildcard) {
                row[at++] = '*';
                row[at++] = '.';
            }
            // "*." and a suffix longer than a name under it could have.
            if (at + name.size() >= row.size()) return ListResult::kBadEntry;
            for (char c : name) row[at++] = lowerAscii(c);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    entry = {};
    if (any) {
        out.any = true;
        return ListResult::kAnyHost;
    }
    out = parsed;
    return ListResult::kParsed;
}

bool hostAllowed(std::string_view value, const HostList& listed) {
    std::string_view host = value;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = slice(host, close + 1);
        if (!rest.empty() && (rest.front() != ':' || !isDigits(slice(rest, 1), 5))) return false;
        return isIpv6Literal(slice(host, 1, close - 1));
    }
    std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        port = slice(host, colon + 1);
        host = slice(host, 0, colon);
        if (!isDigits(port, 5)) return false;
    }
    std::string_view name;
    if (!cleanName(host, name)) return false;
    std::uint32_t address;
    if (parseDottedAddress(name, address)) return true;
    // A single label reaches the LAN's resolver through the search list or
    // mDNS; written with a trailing dot ("ai.") it skips both, and only
    // public DNS answers it: some top-level domains publish an address.
    if (name.find('.') == std::string_view::npos) return name.size() == host.size();
    for (std::string_view suffix : kLocalSuffixes)
        if (underSuffix(name, suffix)) return true;
    return listedName(name, listed);
}

}  // namespace pellux
