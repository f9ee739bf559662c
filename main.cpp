// The entry point: the one place that knows both the core and the endpoints.
#include "confine/confine.h"
#include "confine_setting.h"
#include "endpoints/endpoints.h"
#include "server/server.h"
#include "syscall_policy.h"

namespace {

// Writes are allowed only in the directories of the files the endpoints write.
void confineToWrittenFiles(bool on) {
    std::array<char, pellux::kPathSize> files[3];
    std::array<char, pellux::kPathSize> dirs[3];
    const char* names[3];
    std::size_t count = 0;
    std::size_t fileCount = pellux::writtenFiles(files);
    for (std::size_t i = 0; i < fileCount; ++i) {
        if (!pellux::parentDirectory(files[i].data(), dirs[count])) continue;
        names[count] = dirs[count].data();
        ++count;
    }
    pellux::confineProcess(on, names, count, pellux::nativePolicy());
}

}  // namespace

int main(int argc, char** argv) {
    pellux::prepareConsole();
    pellux::checkStartup(argc, argv);
    bool confine = true;
    if (!pellux::loadSettings() || !pellux::loadConfineSetting(confine)) return 1;
    int listener =
        pellux::openListener(pellux::parsePort(argv[2]), pellux::settings.listenAddress);
    confineToWrittenFiles(confine);
    pellux::serveForever(listener, pellux::routeTable);
}
