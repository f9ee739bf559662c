// Each connection's console lines, kept together and printed whole when the
// connection ends, so that blocks of connections served side by side never
// mix.
#include <cstdarg>
#include <cstdio>

#include "slot.h"

namespace pellux {

namespace {

// The longest block: the connection's lines, a request line of a whole
// header and a handler's lines.
char block[kRequestBufferSize + 2048];
std::size_t used = 0;
bool open = false;

}  // namespace

void openBlock() {
    used = 0;
    open = true;
}

// printf's own form, so that the lines stay as they were; the compiler
// checks each call's arguments (the format attribute in server.h).
void say(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
    va_list args;
    va_start(args, format);
    if (!open) {
        (void)std::vprintf(format, args);
        va_end(args);
        return;
    }
    std::size_t room = sizeof block - used;
    int n = std::vsnprintf(block + used, room, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) >= room) {
        // Cannot happen with the lines this server prints; should it, the
        // line is cut where the block ends.
        used = sizeof block - 1;
        return;
    }
    used += static_cast<std::size_t>(n);
}

std::size_t takeBlock(char* out, std::size_t room) {
    open = false;
    if (used > room) {
        // Too long to keep: printed now, still whole.
        printBlock(block, used);
        used = 0;
        return 0;
    }
    for (std::size_t i = 0; i < used; ++i) out[i] = block[i];
    std::size_t n = used;
    used = 0;
    return n;
}

void endBlock() {
    open = false;
    printBlock(block, used);
    used = 0;
}

void printBlock(const char* text, std::size_t length) {
    // One write per block. A console that cannot be written must not stop
    // the serving.
    if (length != 0) (void)std::fwrite(text, 1, length, stdout);
    (void)std::fflush(stdout);
}

}  // namespace pellux
