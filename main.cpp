// The entry point: the one place that knows both the core and the endpoints.
#include "endpoints/endpoints.h"
#include "server/server.h"

int main(int argc, char** argv) {
    pellux::prepareConsole();
    pellux::checkStartup(argc, argv);
    if (!pellux::loadSettings()) return 1;
    int listener =
        pellux::openListener(pellux::parsePort(argv[2]), pellux::settings.listenAddress);
    pellux::serveForever(listener, pellux::routeTable);
}
