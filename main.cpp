#include "server.h"

int main(int argc, char** argv) {
    pellux::prepareConsole();
    pellux::checkStartup(argc, argv);
    pellux::serveForever(pellux::openListener(pellux::parsePort(argv[2])));
}
