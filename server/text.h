// Small string helpers that need nothing from libstdc++ at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace pellux {

// std::string_view::substr without its out_of_range check. Callers keep
// `pos` within `s`.
constexpr std::string_view slice(std::string_view s, std::size_t pos,
                                 std::size_t n = std::string_view::npos) {
    std::size_t rest = s.size() - pos;
    return std::string_view(s.data() + pos, n < rest ? n : rest);
}

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive comparisons, for header names and host names.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

constexpr bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsIgnoringCase(slice(s, 0, prefix.size()), prefix);
}

constexpr bool endsWithIgnoringCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           equalsIgnoringCase(slice(s, s.size() - suffix.size()), suffix);
}

// An IPv4 address (host byte order) as dotted-quad text: 15 characters at
// most. Not inet_ntop: on the board every kilobyte of the binary counts.
inline void dottedQuad(std::uint32_t a, char (&out)[16]) {
    (void)std::snprintf(out, sizeof out, "%u.%u.%u.%u", a >> 24, a >> 16 & 255u, a >> 8 & 255u,
                        a & 255u);
}

}  // namespace pellux
