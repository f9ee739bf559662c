// The outbox of the connection under way, and its console lines: kept
// together and printed whole when the connection ends, so that blocks of
// connections served side by side never mix.
#include <cstdarg>
#include <cstdio>

#include "table.h"

namespace pellux {

namespace {

Outbox theOutbox;

}  // namespace

Outbox& outbox() { return theOutbox; }

Outbox& openOutbox() {
    theOutbox.answer = Answer{};
    theOutbox.blockLength = 0;
    theOutbox.open = true;
    return theOutbox;
}

Outbox& takeOutbox() {
    theOutbox.open = false;
    return theOutbox;
}

// printf's own form, so that the lines stay as they were; the compiler
// checks each call's arguments (the format attribute in server.h).
void say(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
    va_list args;
    va_start(args, format);
    if (!theOutbox.open) {
        (void)std::vprintf(format, args);
        va_end(args);
        return;
    }
    std::size_t used = theOutbox.blockLength;
    std::size_t room = sizeof theOutbox.block - used;
    int n = std::vsnprintf(theOutbox.block + used, room, format, args);
    va_end(args);
    if (n < 0) return;
    // The block's size holds the longest lines this server prints; should
    // one not fit, it is cut where the block ends.
    std::size_t wrote = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
    theOutbox.blockLength = used + wrote;
}

void printBlock(const char* text, std::size_t length) {
    // One write per block. A console that cannot be written must not stop
    // the serving.
    if (length != 0) (void)std::fwrite(text, 1, length, stdout);
    (void)std::fflush(stdout);
}

}  // namespace pellux
