// Settings come from the environment, read once at start-up, here only:
// one loop over one table.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings.h"

namespace pellux {

namespace {

template <typename T>
T& fieldOf(const Setting& row, Settings& out) {
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(&out) + row.field);
}

// How much of a malformed value a message shows; keep in sync with
// pelluxd(8), START-UP.
constexpr std::size_t kShownChars = 64;

int shown(std::string_view text) {
    return static_cast<int>(text.size() < kShownChars ? text.size() : kShownChars);
}

// At most `max` characters, kept as given.
bool readText(const Setting& row, const char* value, Settings& out) {
    std::size_t length = std::strlen(value);
    if (length > row.max) {
        std::printf("pellux, %s %s %u\n", row.name, row.refusal, row.max);
        return false;
    }
    // Its NUL too; the rest of the field is zero from the start.
    std::memcpy(&fieldOf<char>(row, out), value, length + 1);
    return true;
}

// "on" or "off".
bool readSwitch(const Setting& row, const char* value, Settings& out) {
    bool on = std::strcmp(value, "on") == 0;
    if (!on && std::strcmp(value, "off") != 0) {
        std::printf("pellux, %s %s\n", row.name, row.refusal);
        return false;
    }
    fieldOf<bool>(row, out) = on;
    return true;
}

// 0, or a plain decimal number from min to max.
bool readBytes(const Setting& row, const char* value, Settings& out) {
    char* end = nullptr;
    errno = 0;
    long long parsed = value[0] >= '0' && value[0] <= '9' ? std::strtoll(value, &end, 10) : -1;
    bool wellFormed = end != nullptr && *end == '\0' && errno == 0;
    if (wellFormed && (parsed == 0 || (parsed >= row.min && parsed <= row.max))) {
        fieldOf<long long>(row, out) = parsed;
        return true;
    }
    std::printf("pellux, %s %s %u to %u\n", row.name, row.refusal, row.min, row.max);
    return false;
}

bool readAddress(const Setting& row, const char* value, Settings& out) {
    std::string_view text(value);
    if (parseDottedAddress(text, fieldOf<std::uint32_t>(row, out))) return true;
    std::printf("pellux, %s \"%.*s\" %s\n", row.name, shown(text), text.data(), row.refusal);
    return false;
}

bool readNetworks(const Setting& row, const char* value, Settings& out) {
    std::string_view entry;
    switch (parseNetworkList(value, fieldOf<NetworkList>(row, out), entry)) {
    case NetworkListResult::kParsed:
        return true;
    case NetworkListResult::kEmpty:
        // Not read as "nobody": unset and empty are too easily confused.
        std::printf("pellux, %s names no network\n", row.name);
        break;
    case NetworkListResult::kBadEntry:
        std::printf("pellux, %s \"%.*s\" %s\n", row.name, shown(entry), entry.data(), row.refusal);
        break;
    case NetworkListResult::kHostBits:
        std::printf("pellux, %s \"%.*s\" has bits set past its prefix\n", row.name, shown(entry),
                    entry.data());
        break;
    case NetworkListResult::kTooMany:
        std::printf("pellux, %s names more than %u networks\n", row.name, row.max);
        break;
    }
    return false;
}

bool readHosts(const Setting& row, const char* value, Settings& out) {
    std::string_view entry;
    switch (parseHostList(value, fieldOf<HostList>(row, out), entry)) {
    case HostListResult::kParsed:
    case HostListResult::kAnyHost:
        return true;
    case HostListResult::kEmpty:
        std::printf("pellux, %s names no host\n", row.name);
        break;
    case HostListResult::kBadEntry:
        std::printf("pellux, %s \"%.*s\" %s\n", row.name, shown(entry), entry.data(), row.refusal);
        break;
    case HostListResult::kTooMany:
        std::printf("pellux, %s names more than %u hosts\n", row.name, row.max);
        break;
    case HostListResult::kWholeDomain:
        std::printf("pellux, %s \"%.*s\" covers a whole top-level domain; "
                    "name one below it such as *.example.net\n",
                    row.name, shown(entry), entry.data());
        break;
    }
    return false;
}

constexpr const char* kTooLong = "too long, the max size is";
constexpr const char* kOnOrOff = "must be on or off";

}  // namespace

// Where a row's value goes in Settings, and its size.
#define PELLUX_FIELD(member) offsetof(Settings, member), sizeof(Settings::member)

// The bounds the messages and pelluxd(8) give: keep in sync with its
// ENVIRONMENT and START-UP sections. The log limit's least is one whole
// entry, so that a log file never holds less.
constexpr Setting settingTable[11] = {
    {"PELLUXD_CONSUMER_KEY", nullptr, readText, PELLUX_FIELD(endpoints.consumerKey), 0,
     kSlotSize - 1, kTooLong, "get_token answers without it"},
    {"PELLUXD_CONSUMER_SECRET", nullptr, readText, PELLUX_FIELD(endpoints.consumerSecret), 0,
     kSlotSize - 1, kTooLong, "get_token answers without it"},
    {"PELLUXD_APP_DIR", "/mnt/sda1/tessora/", readText, PELLUX_FIELD(endpoints.appDir), 0,
     kSettingPathSize - 1, kTooLong, nullptr},
    {"PELLUXD_TOKEN_FILE", "/var/tessora.token", readText, PELLUX_FIELD(endpoints.tokenFile), 0,
     kSettingPathSize - 1, kTooLong, nullptr},
    {"PELLUXD_LOG_FILE", "/var/tessora.log", readText, PELLUX_FIELD(endpoints.logFile), 0,
     kSettingPathSize - 1, kTooLong, nullptr},
    {"PELLUXD_LISTEN_ADDRESS", nullptr, readAddress, PELLUX_FIELD(listenAddress), 0, 0,
     "is not an IPv4 address such as 192.168.1.1", nullptr},
    {"PELLUXD_CREDENTIAL_CLIENTS", nullptr, readNetworks,
     PELLUX_FIELD(endpoints.credentialClients), 1, kMaxClientNetworks,
     "is not a network such as 192.168.0.0/16", nullptr},
    {"PELLUXD_CONFINE", "on", readSwitch, PELLUX_FIELD(confine), 0, 1, kOnOrOff, nullptr},
    {"PELLUXD_LOG_LIMIT", "131072", readBytes, PELLUX_FIELD(endpoints.logLimit),
     kLogEntrySize, 1u << 30, "must be 0 or a number of bytes from", nullptr},
    {"PELLUXD_ALLOWED_HOSTS", nullptr, readHosts, PELLUX_FIELD(endpoints.allowedHosts), 1,
     kMaxAllowedHosts, "is not a host name such as nas.example.net or *.example.net", nullptr},
    {"PELLUXD_ORIGIN_CHECK", "on", readSwitch, PELLUX_FIELD(endpoints.originCheck), 0, 1,
     kOnOrOff, nullptr},
};

#undef PELLUX_FIELD

namespace {

// A text row's bound leaves room for its NUL; a default fits its row.
constexpr bool rowsFit() {
    for (const Setting& row : settingTable) {
        if (row.parse == readText && row.max + 1 != row.size) return false;
        std::size_t length = 0;
        while (row.defaultValue != nullptr && row.defaultValue[length] != '\0') ++length;
        if (row.parse == readText && length > row.max) return false;
    }
    return true;
}
static_assert(rowsFit(), "a text row's bound or default does not fit its field");

}  // namespace

bool loadSettings(Settings& out) {
    out = Settings{};
    for (const Setting& row : settingTable) {
        const char* value = std::getenv(row.name);
        if (value == nullptr) value = row.defaultValue;
        if (value == nullptr) {
            if (row.unsetNote != nullptr)
                (void)std::fprintf(stderr, "pellux, %s is not set, %s\n", row.name, row.unsetNote);
            continue;
        }
        if (!row.parse(row, value, out)) return false;
    }
    return true;
}

}  // namespace pellux
