// The token file parser, fed any content in any pieces. The pieces must not
// matter; a word is never cut or run into the next, and the file counts as
// malformed exactly when one of its first two words is too long or holds
// a NUL byte.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "endpoints/endpoints.h"

using namespace pellux;

namespace {

bool sameResult(const TokenFileParser& a, const TokenFileParser& b) {
    return a.count == b.count && a.malformed == b.malformed &&
           (a.malformed || (a.words[0] == b.words[0] && a.words[1] == b.words[1]));
}

}  // namespace

// Byte 0: how many size bytes follow (0..7), each a piece of 1..256 bytes,
// used in turn; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::size_t> pieces;
    std::size_t n = size > 0 ? bytes[0] % 8 : 0;
    std::size_t pos = size > 0 ? 1 : 0;
    for (std::size_t i = 0; i < n && pos < size; ++i, ++pos) pieces.push_back(bytes[pos] + 1u);
    if (pieces.empty()) pieces.push_back(256);
    std::string_view file(reinterpret_cast<const char*>(bytes) + pos, size - pos);

    TokenFileParser whole;
    whole.feed(file);
    whole.finish();

    TokenFileParser pieced;
    for (std::size_t at = 0, i = 0; at < file.size(); ++i) {
        std::size_t piece = pieces[i % pieces.size()];
        if (piece > file.size() - at) piece = file.size() - at;
        // Exactly sized copy: reading past a piece is an ASan report.
        std::vector<char> copy(file.begin() + at, file.begin() + at + piece);
        pieced.feed(std::string_view(copy.data(), copy.size()));
        at += piece;
    }
    pieced.finish();
    FUZZ_CHECK(sameResult(whole, pieced));

    // The first two white-space-separated words, as "%s %s" would read them.
    std::vector<std::string> words;
    std::size_t at = 0;
    while (words.size() < 2) {
        while (at < file.size() && std::isspace(static_cast<unsigned char>(file[at]))) ++at;
        if (at == file.size()) break;
        std::size_t start = at;
        while (at < file.size() && !std::isspace(static_cast<unsigned char>(file[at]))) ++at;
        words.emplace_back(file.substr(start, at - start));
    }
    bool malformed = false;
    for (const std::string& w : words)
        malformed = malformed || w.size() >= kSlotSize || w.find('\0') != std::string::npos;

    FUZZ_CHECK(whole.malformed == malformed);
    FUZZ_CHECK(whole.count >= 0 && whole.count <= 2);
    for (const auto& word : whole.words) FUZZ_CHECK(word.back() == '\0');
    if (malformed) return 0;
    FUZZ_CHECK(static_cast<std::size_t>(whole.count) == words.size());
    for (std::size_t i = 0; i < 2; ++i) {
        std::string_view got(whole.words[i].data());
        FUZZ_CHECK(got == (i < words.size() ? std::string_view(words[i]) : std::string_view()));
        for (char c : got) FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(c)));
    }
    return 0;
}
