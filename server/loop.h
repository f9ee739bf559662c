// What the entry point needs of the core: the start-up checks, the
// listening socket and the connection loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server.h"

namespace pellux {

/* startup.cpp */

// The port's leading decimal number (white space and sign allowed, rest
// ignored); 0 when it is missing or outside 1..65535.
int parsePort(const char* text);

// Gives standard output its buffer before anything is printed.
void prepareConsole();

// Command-line checks, in their fixed order. Prints the reason and exits
// with status 1 on the first failure; otherwise the port to listen on.
int checkStartup(int argc, char** argv);

// Opens the listening socket on `listenAddress` (host byte order; 0,
// INADDR_ANY, for every address), or reports and exits with status 1.
int openListener(int port, std::uint32_t listenAddress);

// Raises the soft limit on descriptors toward the hard one, as far as the
// whole table needs, and gives how many connections the table may hold
// then (a download holds two descriptors). Before confinement.
std::size_t connectionCapacity();

/* loop.cpp */

// Serves connections through `routes` for ever, `capacity` at a time. A
// failed accept is reported once per run of failures and retried after a
// short pause, so that running out of descriptors never spins.
[[noreturn]] void serveForever(int listener, const RouteTable& routes, std::size_t capacity);

}  // namespace pellux
