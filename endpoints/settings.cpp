// Settings come from the environment, read once at start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "endpoints.h"

namespace pellux {

Settings settings = {
    {},
    {},
    {"/mnt/sda1/tessora/"},
    {"/var/tessora.token"},
    {"/var/tessora.log"},
};

namespace {

template <std::size_t N>
bool readSetting(const char* name, std::array<char, N>& into, bool secret) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        if (secret)
            (void)std::fprintf(stderr, "pellux, %s is not set, get_token answers without it\n", name);
        return true;
    }
    std::size_t length = std::strlen(value);
    if (length >= N) {
        std::printf("pellux, %s too long, the max size is %zu\n", name, N - 1);
        return false;
    }
    into.fill('\0');
    std::memcpy(into.data(), value, length);
    return true;
}

}  // namespace

bool loadSettings() {
    return readSetting("PELLUXD_CONSUMER_KEY", settings.consumerKey, true) &&
           readSetting("PELLUXD_CONSUMER_SECRET", settings.consumerSecret, true) &&
           readSetting("PELLUXD_APP_DIR", settings.appDir, false) &&
           readSetting("PELLUXD_TOKEN_FILE", settings.tokenFile, false) &&
           readSetting("PELLUXD_LOG_FILE", settings.logFile, false);
}

}  // namespace pellux
