// The entry point: the one place that knows the core, the endpoints and confinement.
#include <csignal>

#include "confine/confine.h"
#include "endpoints/endpoints.h"
#include "server/loop.h"
#include "settings.h"
#include "syscall_policy.h"

namespace {

// Writes are allowed only in the directories of the files the endpoints write.
void confineToWrittenFiles(bool on) {
    std::array<char, pellux::kPathSize> files[pellux::kWrittenFiles];
    std::array<char, pellux::kPathSize> dirs[pellux::kWrittenFiles];
    const char* names[pellux::kWrittenFiles];
    std::size_t count = 0;
    std::size_t fileCount = pellux::writtenFiles(files);
    for (std::size_t i = 0; i < fileCount; ++i) {
        if (!pellux::parentDirectory(files[i].data(), dirs[count])) continue;
        names[count] = dirs[count].data();
        ++count;
    }
    pellux::confineProcess({on, "PELLUXD_CONFINE=off", "pellux, "}, names, count,
                           pellux::nativePolicy());
}

}  // namespace

int main(int argc, char** argv) {
    pellux::prepareConsole();
    int port = pellux::checkStartup(argc, argv);
    pellux::Settings loaded;
    if (!pellux::loadSettings(loaded)) return 1;
    pellux::installEndpointSettings(loaded.endpoints);
    // A peer that has gone must show up as a failed send, not end the
    // process. Set before confinement, which refuses sigaction.
    (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for SIGPIPE
    int listener = pellux::openListener(port, loaded.listenAddress);
    std::size_t capacity = pellux::connectionCapacity();
    confineToWrittenFiles(loaded.confine);
    pellux::serveForever(listener, pellux::routeTable, capacity);
}
