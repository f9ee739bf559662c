// Settings come from the environment, read once at start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "endpoints.h"

namespace pellux {

// Holds the process-wide settings and overwrites their defaults from environment variables.
// loadSettings runs the readers in turn. An unset variable counts as success and leaves its
// default, while a value that is refused gets a console message and ends the load with false.
// Fields read before that point keep their new values, so false can mean a half-loaded state.
Settings settings = {
    {},
    {},
    {"/mnt/sda1/tessora/"},
    {"/var/tessora.token"},
    {"/var/tessora.log"},
    0,
    false,
    {},
};

namespace {

// N comes from the destination array and includes the NUL: a 64-byte field takes 63 characters and
// refuses 64. A variable set to nothing is accepted and replaces the default with an empty string.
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
        // Names the variable and the limit but not the value, which may be a credential.
        std::printf("pellux, %s too long, the max size is %zu\n", name, N - 1);
        return false;
    }
    // The copy below brings no NUL, and a shorter value would otherwise keep the tail of a longer
    // default path.
    into.fill('\0');
    std::memcpy(into.data(), value, length);
    return true;
}

// How much of a malformed value a message shows.
int shown(std::string_view text) {
    constexpr std::size_t kShownChars = 64;
    // The precision of "%.*s" must be an int; it also bounds the print, since a list entry ends at
    // a comma, not a NUL.
    return static_cast<int>(text.size() < kShownChars ? text.size() : kShownChars);
}

bool readListenAddress() {
    const char* value = std::getenv("PELLUXD_LISTEN_ADDRESS");
    if (value == nullptr) return true;
    std::string_view text(value);
    if (parseDottedAddress(text, settings.listenAddress)) return true;
    std::printf("pellux, PELLUXD_LISTEN_ADDRESS \"%.*s\" is not an IPv4 address such as "
                "192.168.1.1\n",
                shown(text), text.data());
    return false;
}

bool readCredentialClients() {
    const char* value = std::getenv("PELLUXD_CREDENTIAL_CLIENTS");
    if (value == nullptr) return true;
    std::string_view entry;
    switch (parseNetworkList(value, settings.credentialClients, entry)) {
    case NetworkListResult::kParsed:
        // Tells a configured list from an unset variable, which leaves this false.
        settings.credentialClientsSet = true;
        return true;
    case NetworkListResult::kEmpty:
        // Not read as "nobody": unset and empty are too easily confused.
        std::printf("pellux, PELLUXD_CREDENTIAL_CLIENTS names no network\n");
        break;
    case NetworkListResult::kBadEntry:
        std::printf("pellux, PELLUXD_CREDENTIAL_CLIENTS \"%.*s\" is not a network such as "
                    "192.168.0.0/16\n",
                    shown(entry), entry.data());
        break;
    case NetworkListResult::kHostBits:
        std::printf("pellux, PELLUXD_CREDENTIAL_CLIENTS \"%.*s\" has bits set past its prefix\n",
                    shown(entry), entry.data());
        break;
    case NetworkListResult::kTooMany:
        std::printf("pellux, PELLUXD_CREDENTIAL_CLIENTS names more than %zu networks\n",
                    kMaxClientNetworks);
        break;
    }
    return false;
}

}  // namespace

bool loadSettings() {
    return readSetting("PELLUXD_CONSUMER_KEY", settings.consumerKey, true) &&
           readSetting("PELLUXD_CONSUMER_SECRET", settings.consumerSecret, true) &&
           readSetting("PELLUXD_APP_DIR", settings.appDir, false) &&
           readSetting("PELLUXD_TOKEN_FILE", settings.tokenFile, false) &&
           readSetting("PELLUXD_LOG_FILE", settings.logFile, false) && readListenAddress() &&
           readCredentialClients();
}

}  // namespace pellux
