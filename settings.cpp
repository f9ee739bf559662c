// Settings come from the environment, read once at start-up, here only.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings.h"

namespace pellux {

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

// How much of a malformed value a message shows.
int shown(std::string_view text) {
    constexpr std::size_t kShownChars = 64;
    return static_cast<int>(text.size() < kShownChars ? text.size() : kShownChars);
}

// "on" or "off"; unset keeps the default.
bool readSwitch(const char* name, bool& on) {
    const char* value = std::getenv(name);
    if (value == nullptr || std::strcmp(value, "on") == 0) return true;
    if (std::strcmp(value, "off") == 0) {
        on = false;
        return true;
    }
    std::printf("pellux, %s must be on or off\n", name);
    return false;
}

bool readListenAddress(std::uint32_t& address) {
    const char* value = std::getenv("PELLUXD_LISTEN_ADDRESS");
    if (value == nullptr) return true;
    std::string_view text(value);
    if (parseDottedAddress(text, address)) return true;
    std::printf("pellux, PELLUXD_LISTEN_ADDRESS \"%.*s\" is not an IPv4 address such as "
                "192.168.1.1\n",
                shown(text), text.data());
    return false;
}

bool readCredentialClients(EndpointSettings& out) {
    const char* value = std::getenv("PELLUXD_CREDENTIAL_CLIENTS");
    if (value == nullptr) return true;
    std::string_view entry;
    switch (parseNetworkList(value, out.credentialClients, entry)) {
    case NetworkListResult::kParsed:
        out.credentialClientsSet = true;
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

constexpr long long kMinLogLimit = static_cast<long long>(kLogEntrySize);
constexpr long long kMaxLogLimit = 1LL << 30;

// 0, or enough bytes for the longest entry: a log file never holds less
// than one whole entry.
bool readLogLimit(long long& limit) {
    const char* value = std::getenv("PELLUXD_LOG_LIMIT");
    if (value == nullptr) return true;
    char* end = nullptr;
    errno = 0;
    long long parsed = value[0] >= '0' && value[0] <= '9' ? std::strtoll(value, &end, 10) : -1;
    bool wellFormed = end != nullptr && *end == '\0' && errno == 0;
    if (wellFormed && (parsed == 0 || (parsed >= kMinLogLimit && parsed <= kMaxLogLimit))) {
        limit = parsed;
        return true;
    }
    std::printf("pellux, PELLUXD_LOG_LIMIT must be 0 or a number of bytes from %lld to %lld\n",
                kMinLogLimit, kMaxLogLimit);
    return false;
}

bool readAllowedHosts(EndpointSettings& out) {
    const char* value = std::getenv("PELLUXD_ALLOWED_HOSTS");
    if (value == nullptr) return true;
    std::string_view entry;
    switch (parseHostList(value, out.allowedHosts, entry)) {
    case HostListResult::kParsed:
        return true;
    case HostListResult::kAnyHost:
        out.anyHost = true;
        return true;
    case HostListResult::kEmpty:
        std::printf("pellux, PELLUXD_ALLOWED_HOSTS names no host\n");
        break;
    case HostListResult::kBadEntry:
        std::printf("pellux, PELLUXD_ALLOWED_HOSTS \"%.*s\" is not a host name such as "
                    "nas.example.net or *.example.net\n",
                    shown(entry), entry.data());
        break;
    case HostListResult::kTooMany:
        std::printf("pellux, PELLUXD_ALLOWED_HOSTS names more than %zu hosts\n",
                    kMaxAllowedHosts);
        break;
    case HostListResult::kWholeDomain:
        std::printf("pellux, PELLUXD_ALLOWED_HOSTS \"%.*s\" covers a whole top-level domain; "
                    "name one below it such as *.example.net\n",
                    shown(entry), entry.data());
        break;
    }
    return false;
}

template <std::size_t N, std::size_t M>
void setDefault(std::array<char, N>& into, const char (&text)[M]) {
    static_assert(M <= N, "a default must fit its setting");
    into.fill('\0');
    std::memcpy(into.data(), text, M);
}

// The device's fixed paths, every address, every client, the checks on.
void setDefaults(Settings& out) {
    out = Settings{};
    EndpointSettings& e = out.endpoints;
    setDefault(e.appDir, "/mnt/sda1/tessora/");
    setDefault(e.tokenFile, "/var/tessora.token");
    setDefault(e.logFile, "/var/tessora.log");
    e.originCheck = true;
    e.logLimit = 131072;
}

}  // namespace

bool loadSettings(Settings& out) {
    setDefaults(out);
    EndpointSettings& e = out.endpoints;
    return readSetting("PELLUXD_CONSUMER_KEY", e.consumerKey, true) &&
           readSetting("PELLUXD_CONSUMER_SECRET", e.consumerSecret, true) &&
           readSetting("PELLUXD_APP_DIR", e.appDir, false) &&
           readSetting("PELLUXD_TOKEN_FILE", e.tokenFile, false) &&
           readSetting("PELLUXD_LOG_FILE", e.logFile, false) &&
           readListenAddress(out.listenAddress) && readCredentialClients(e) &&
           readSwitch("PELLUXD_CONFINE", out.confine) && readLogLimit(e.logLimit) &&
           readAllowedHosts(e) && readSwitch("PELLUXD_ORIGIN_CHECK", e.originCheck);
}

}  // namespace pellux
