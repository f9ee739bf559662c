// The pure helpers of the credential endpoints: the get_token body, the
// token file's words and the console's mask.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "endpoints/endpoints.h"

namespace pellux {
namespace {

template <std::size_t N>
std::array<char, N> slotOf(const std::string& text) {
    std::array<char, N> slot{};
    std::memcpy(slot.data(), text.data(), std::min(text.size(), N - 1));
    return slot;
}

template <std::size_t N>
std::string textOf(const std::array<char, N>& a) {
    return std::string(a.data(), ::strnlen(a.data(), N));
}

/* formatTokenBody */

struct BodyCase {
    int line;
    std::string key, secret;
    std::string accessToken, accessSecret, tempToken, tempSecret;
    std::string body;  // empty: does not fit, 0 expected
};

TEST(TokenBody, Layouts) {
    const std::string base = "oauth_consumer_key=ck&oauth_signature=cs%26";
    const std::string s63a(63, 'a'), s63b(63, 'b'), s63c(63, 'c'), s63d(63, 'd');
    const std::string k63(63, 'k'), c63(63, 's');
    // Longest key for which fields 1 and 2 alone fill 1023 characters.
    const std::size_t fixedChars = std::strlen("oauth_consumer_key=&oauth_signature=%26");
    const std::string keyFits(1023 - fixedChars, 'k');
    const std::string keyOver(1024 - fixedChars, 'k');
    const std::string keyPairFits(1023 - fixedChars - 4, 'k');  // then "&t&s"
    const std::string keyPairOver(1024 - fixedChars - 4, 'k');
    const BodyCase cases[] = {
        {__LINE__, "ck", "cs", "", "", "", "", base},
        {__LINE__, "", "", "", "", "", "", "oauth_consumer_key=&oauth_signature=%26"},
        {__LINE__, "ck", "cs", "", "", "tt", "ts", base + "&tt&ts"},
        {__LINE__, "ck", "cs", "at", "as", "", "", base + "&at&as"},
        // Temporary pair always before the access pair.
        {__LINE__, "ck", "cs", "at", "as", "tt", "ts", base + "&tt&ts&at&as"},
        {__LINE__, "ck", "cs", "at", "as", "fake", "fake", base + "&fake&fake&at&as"},
        // A pair with one half empty is left out.
        {__LINE__, "ck", "cs", "", "", "tt", "", base},
        {__LINE__, "ck", "cs", "", "", "", "ts", base},
        {__LINE__, "ck", "cs", "at", "", "", "", base},
        {__LINE__, "ck", "cs", "", "as", "", "", base},
        {__LINE__, "ck", "cs", "at", "", "tt", "ts", base + "&tt&ts"},
        {__LINE__, "ck", "cs", "at", "as", "", "ts", base + "&at&as"},
        // Values are copied as they are, percent-escapes included.
        {__LINE__, "ck", "cs", "a%2Fb", "c%26d", "", "", base + "&a%2Fb&c%26d"},
        // The longest slots always fit.
        {__LINE__, k63, c63, s63a, s63b, s63c, s63d,
         "oauth_consumer_key=" + k63 + "&oauth_signature=" + c63 + "%26&" + s63c + "&" + s63d +
             "&" + s63a + "&" + s63b},
        // A body over 1023 characters is refused whole.
        {__LINE__, keyFits, "", "", "", "", "",
         "oauth_consumer_key=" + keyFits + "&oauth_signature=%26"},
        {__LINE__, keyOver, "", "", "", "", "", ""},
        {__LINE__, keyPairFits, "", "", "", "t", "s",
         "oauth_consumer_key=" + keyPairFits + "&oauth_signature=%26&t&s"},
        {__LINE__, keyPairOver, "", "", "", "t", "s", ""},
        {__LINE__, keyPairOver, "", "t", "s", "", "", ""},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.line);
        CredentialSlots slots{};
        slots.accessToken = slotOf<kSlotSize>(c.accessToken);
        slots.accessSecret = slotOf<kSlotSize>(c.accessSecret);
        slots.tempToken = slotOf<kSlotSize>(c.tempToken);
        slots.tempSecret = slotOf<kSlotSize>(c.tempSecret);
        std::array<char, kTokenBodySize> out;
        out.fill('#');
        std::size_t length = formatTokenBody(out, c.key.c_str(), c.secret.c_str(), slots);
        ASSERT_LT(c.body.size(), kTokenBodySize);
        EXPECT_EQ(length, c.body.size());
        if (!c.body.empty()) {
            EXPECT_EQ(std::string(out.data(), length), c.body);
            for (std::size_t i = length; i < out.size(); ++i) ASSERT_EQ(out[i], '\0') << i;
        }
    }
}

/* TokenFileParser */

struct Parsed {
    int count;
    bool malformed;
    std::string first, second;

    bool operator==(const Parsed& o) const {
        return count == o.count && malformed == o.malformed && first == o.first &&
               second == o.second;
    }
};

std::ostream& operator<<(std::ostream& os, const Parsed& p) {
    return os << "{count " << p.count << ", malformed " << p.malformed << ", '" << p.first
              << "', '" << p.second << "'}";
}

Parsed parseChunks(const std::string& input, const std::vector<std::size_t>& cuts) {
    TokenFileParser parser;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        parser.feed(std::string_view(input).substr(from, cut - from));
        from = cut;
    }
    parser.feed(std::string_view(input).substr(from));
    parser.finish();
    Parsed p{parser.count, parser.malformed, textOf(parser.words[0]), textOf(parser.words[1])};
    // Nothing is ever written past a word's 63 characters.
    EXPECT_EQ(parser.words[0][kSlotSize - 1], '\0');
    EXPECT_EQ(parser.words[1][kSlotSize - 1], '\0');
    return p;
}

struct TokenCase {
    int line;
    std::string input;
    Parsed expected;  // words are not looked at when malformed
};

TEST(TokenFile, WordsAndChunkings) {
    const std::string w63(63, 'w'), w64(64, 'w'), v63(63, 'v');
    const TokenCase cases[] = {
        {__LINE__, "a b", {2, false, "a", "b"}},
        {__LINE__, "token secret", {2, false, "token", "secret"}},
        {__LINE__, "  a b  ", {2, false, "a", "b"}},
        {__LINE__, "\n\na\n\nb\n\n", {2, false, "a", "b"}},
        {__LINE__, "\ta\r\nb\t", {2, false, "a", "b"}},
        {__LINE__, "a\vb\f", {2, false, "a", "b"}},
        {__LINE__, "a b\n", {2, false, "a", "b"}},
        {__LINE__, "a%2Fb c%26d", {2, false, "a%2Fb", "c%26d"}},
        {__LINE__, "\xff\xfe \x80", {2, false, "\xff\xfe", "\x80"}},
        {__LINE__, "a", {1, false, "a", ""}},
        {__LINE__, "  a\n", {1, false, "a", ""}},
        {__LINE__, "", {0, false, "", ""}},
        {__LINE__, " \n\t ", {0, false, "", ""}},
        {__LINE__, "a b c", {2, false, "a", "b"}},
        {__LINE__, "a b c d e", {2, false, "a", "b"}},
        // 63 characters fit in either position; 64 make the file unusable.
        {__LINE__, w63 + " b", {2, false, w63, "b"}},
        {__LINE__, "a " + w63, {2, false, "a", w63}},
        {__LINE__, w63 + " " + v63, {2, false, w63, v63}},
        {__LINE__, w63, {1, false, w63, ""}},
        {__LINE__, w64 + " b", {0, true, "", ""}},
        {__LINE__, "a " + w64, {1, true, "", ""}},
        {__LINE__, w64, {0, true, "", ""}},
        {__LINE__, std::string(1000, 'w'), {0, true, "", ""}},
        // A NUL byte in a word makes the file unusable.
        {__LINE__, std::string("a\0b c", 5), {0, true, "", ""}},
        {__LINE__, std::string("a b\0c", 5), {1, true, "", ""}},
        {__LINE__, std::string("\0a b", 4), {0, true, "", ""}},
        {__LINE__, std::string("a \0 b", 5), {1, true, "", ""}},
        {__LINE__, std::string("a b\0", 4), {1, true, "", ""}},
    };
    std::mt19937 random(12345);
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string& in = c.input;
        Parsed whole = parseChunks(in, {});
        EXPECT_EQ(whole.count, c.expected.count);
        EXPECT_EQ(whole.malformed, c.expected.malformed);
        if (!c.expected.malformed) {
            EXPECT_EQ(whole.first, c.expected.first);
            EXPECT_EQ(whole.second, c.expected.second);
        }
        // Every cut into two pieces, including empty pieces at either end.
        for (std::size_t cut = 0; cut <= in.size(); ++cut)
            ASSERT_EQ(parseChunks(in, {cut}), whole) << "cut at " << cut;
        // Every cut into three pieces, for the shorter inputs.
        if (in.size() <= 140) {
            for (std::size_t a = 0; a <= in.size(); ++a)
                for (std::size_t b = a; b <= in.size(); ++b)
                    ASSERT_EQ(parseChunks(in, {a, b}), whole) << "cuts at " << a << ", " << b;
        }
        // One byte at a time.
        std::vector<std::size_t> each;
        for (std::size_t i = 1; i < in.size(); ++i) each.push_back(i);
        ASSERT_EQ(parseChunks(in, each), whole) << "byte by byte";
        // Random chunkings, empty chunks included.
        for (int round = 0; round < 50; ++round) {
            std::vector<std::size_t> cuts;
            std::size_t at = 0;
            while (at < in.size()) {
                at += std::uniform_int_distribution<std::size_t>(0, 9)(random);
                cuts.push_back(std::min(at, in.size()));
            }
            ASSERT_EQ(parseChunks(in, cuts), whole) << "random round " << round;
        }
    }
}

/* storableWord */

// A type-2 word is stored only when the token file gives it back as sent:
// every byte between two letters, as the word and as the file's first word.
TEST(TokenFile, StorableExactlyWhenReadBackWhole) {
    EXPECT_FALSE(storableWord(""));
    for (int byte = 1; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const std::string word = std::string("a") + static_cast<char>(byte) + "b";
        Parsed back = parseChunks(word + " secret", {});
        EXPECT_EQ(storableWord(word.c_str()), back.count == 2 && back.first == word);
    }
    for (const char* edge : {" a", "a ", "\ta", "a\r", "\n", "\v", "\f"}) {
        SCOPED_TRACE(edge);
        EXPECT_FALSE(storableWord(edge));
    }
}

/* kSecretMask */

TEST(Mask, HoldsNoTokenCharacter) {
    // So that no token of any length can be read in it.
    const std::string mask = kSecretMask;
    ASSERT_FALSE(mask.empty());
    for (char c : mask) EXPECT_FALSE(std::isalnum(static_cast<unsigned char>(c)) || c == '%') << c;
}

}  // namespace
}  // namespace pellux
