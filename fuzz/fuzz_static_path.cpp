// Path composition for static files with any root (as start-up allows it)
// and any request text. A composed path is root + target and nothing else,
// fits its holder, and never climbs out of the root through "..".
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "server/server.h"

using namespace pellux;

namespace {

bool hasDotDot(std::string_view target) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = target.find('/', start);
        std::string_view segment =
            target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

bool allZero(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != '\0') return false;
    return true;
}

}  // namespace

// Byte 0 gives the root's length (at most 127, cut at a NUL as a command-line
// argument would be); the rest is the request text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    std::size_t rootLength = bytes[0] % kRootPathSize;
    if (rootLength > size - 1) rootLength = size - 1;
    std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    std::string root(input.substr(0, rootLength));
    root.resize(std::strlen(root.c_str()));
    std::string text(input.substr(rootLength));

    // On the heap, exactly its size: any write past it is an ASan report.
    auto out = std::make_unique<std::array<char, kPathSize>>();
    std::memset(out->data(), 'X', out->size());
    // Own copies, exactly sized, so reading past either is caught as well.
    auto rootCopy = std::make_unique<char[]>(root.size() + 1);
    std::memcpy(rootCopy.get(), root.data(), root.size());
    auto textCopy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(textCopy.get(), text.data(), text.size());
    PathResult result = composeStaticPath(std::string_view(rootCopy.get(), root.size()),
                                          std::string_view(textCopy.get(), text.size()), *out);

    std::size_t space = text.find(' ');
    std::string_view target;
    if (space != std::string::npos) {
        target = std::string_view(text).substr(space + 1);
        target = target.substr(0, target.find('?'));
    }
    bool hasTarget = space != std::string::npos && !target.empty() && target.front() == '/';
    FUZZ_CHECK(hasParentSegment(target) == hasDotDot(target));

    switch (result) {
    case PathResult::kNoTarget:
        FUZZ_CHECK(!hasTarget);
        FUZZ_CHECK(allZero(out->data(), out->size()));
        break;
    case PathResult::kTooLong:
        FUZZ_CHECK(hasTarget);
        FUZZ_CHECK(root.size() + target.size() >= kPathSize);
        FUZZ_CHECK(allZero(out->data(), out->size()));
        break;
    case PathResult::kComposed:
    case PathResult::kParentSegment: {
        FUZZ_CHECK(hasTarget);
        std::size_t length = root.size() + target.size();
        FUZZ_CHECK(length < kPathSize);
        FUZZ_CHECK(std::string_view(out->data(), root.size()) == root);
        FUZZ_CHECK(std::string_view(out->data() + root.size(), target.size()) == target);
        FUZZ_CHECK(allZero(out->data() + length, kPathSize - length));
        FUZZ_CHECK((result == PathResult::kParentSegment) == hasDotDot(target));
        break;
    }
    default:
        FUZZ_CHECK(false);
    }
    return 0;
}
