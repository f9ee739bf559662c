// Settings come from the environment, read once at start-up, here only:
// one loop over one table.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "settings.h"

namespace pellux {

namespace {

// How much of a malformed value a message shows; keep in sync with
// pelluxd(8), START-UP.
constexpr std::size_t kShownChars = 64;

int shown(std::string_view text) {
    return static_cast<int>(text.size() < kShownChars ? text.size() : kShownChars);
}

// A text field, whatever its size: the table's check holds a row's bound
// to the field's.
struct Text {
    // Implicit: a row's reader is handed the field itself.
    template <std::size_t N>
    Text(std::array<char, N>& field) : chars(field.data()) {}
    char* chars;
};

// At most `max` characters, kept as given.
bool readText(const Setting& row, const char* value, Text field) {
    std::size_t length = std::strlen(value);
    if (length > row.max) {
        std::printf("pellux, %s %s %u\n", row.name, row.refusal, row.max);
        return false;
    }
    // Its NUL too; the rest of the field is zero from the start.
    std::memcpy(field.chars, value, length + 1);
    return true;
}

// "on" or "off".
bool readSwitch(const Setting& row, const char* value, bool& field) {
    bool on = std::strcmp(value, "on") == 0;
    if (!on && std::strcmp(value, "off") != 0) {
        std::printf("pellux, %s %s\n", row.name, row.refusal);
        return false;
    }
    field = on;
    return true;
}

// 0, or a plain decimal number from min to max.
bool readBytes(const Setting& row, const char* value, long long& field) {
    char* end = nullptr;
    errno = 0;
    long long parsed = value[0] >= '0' && value[0] <= '9' ? std::strtoll(value, &end, 10) : -1;
    bool wellFormed = end != nullptr && *end == '\0' && errno == 0;
    if (wellFormed && (parsed == 0 || (parsed >= row.min && parsed <= row.max))) {
        field = parsed;
        return true;
    }
    std::printf("pellux, %s %s %u to %u\n", row.name, row.refusal, row.min, row.max);
    return false;
}

bool readAddress(const Setting& row, const char* value, std::uint32_t& field) {
    std::string_view text(value);
    if (parseDottedAddress(text, field)) return true;
    std::printf("pellux, %s \"%.*s\" %s\n", row.name, shown(text), text.data(), row.refusal);
    return false;
}

// A list of networks or of hosts, through its parser; `noun` is what its
// entries are called. An entry "*" in a host list turns the Host check off.
template <typename List>
bool readList(const Setting& row, const char* value, List& field,
              ListResult (*parse)(std::string_view, List&, std::string_view&), const char* noun) {
    std::string_view entry;
    switch (parse(value, field, entry)) {
    case ListResult::kParsed:
    case ListResult::kAnyHost:
        return true;
    case ListResult::kEmpty:
        // Not read as "nobody": unset and empty are too easily confused.
        std::printf("pellux, %s names no %s\n", row.name, noun);
        break;
    case ListResult::kBadEntry:
        std::printf("pellux, %s \"%.*s\" %s\n", row.name, shown(entry), entry.data(), row.refusal);
        break;
    case ListResult::kTooMany:
        std::printf("pellux, %s names more than %u %ss\n", row.name, row.max, noun);
        break;
    case ListResult::kHostBits:
        std::printf("pellux, %s \"%.*s\" has bits set past its prefix\n", row.name, shown(entry),
                    entry.data());
        break;
    case ListResult::kWholeDomain:
        std::printf("pellux, %s \"%.*s\" covers a whole top-level domain; "
                    "name one below it such as *.example.net\n",
                    row.name, shown(entry), entry.data());
        break;
    }
    return false;
}

bool readNetworks(const Setting& row, const char* value, NetworkList& field) {
    return readList(row, value, field, parseNetworkList, "network");
}

bool readHosts(const Setting& row, const char* value, HostList& field) {
    return readList(row, value, field, parseHostList, "host");
}

constexpr const char* kTooLong = "too long, the max size is";
constexpr const char* kOnOrOff = "must be on or off";

// A member of Settings, or of its endpoints part.
template <typename Field>
Field& in(Settings& out, Field Settings::*member) {
    return out.*member;
}
template <typename Field>
Field& in(Settings& out, Field EndpointSettings::*member) {
    return out.endpoints.*member;
}
template <auto member>
using FieldOf = std::remove_reference_t<decltype(in(std::declval<Settings&>(), member))>;

// `read` given the field `member` names, as a row's parser.
template <auto read, auto member>
bool fill(const Setting& row, const char* value, Settings& out) {
    static_assert(std::is_invocable_r_v<bool, decltype(read), const Setting&, const char*,
                                        FieldOf<member>&>,
                  "this row's reader does not read its field's type");
    return read(row, value, in(out, member));
}

// What a field holds, for the table's checks: a text its size less the
// NUL, a list its rows; 0 for a single value.
template <typename Field>
constexpr std::uint16_t longestText(const Field*) {
    return 0;
}
template <std::size_t N>
constexpr std::uint16_t longestText(const std::array<char, N>*) {
    return N - 1;
}
template <typename Field>
constexpr std::uint16_t mostEntries(const Field*) {
    return 0;
}
constexpr std::uint16_t mostEntries(const NetworkList*) {
    return std::tuple_size_v<decltype(NetworkList::rows)>;
}
constexpr std::uint16_t mostEntries(const HostList*) {
    return std::tuple_size_v<decltype(HostList::rows)>;
}

// A row's field: the reader, and the member it fills.
template <auto read, auto member>
constexpr SettingField into = {fill<read, member>,
                               longestText(static_cast<FieldOf<member>*>(nullptr)),
                               mostEntries(static_cast<FieldOf<member>*>(nullptr))};

}  // namespace

// The bounds the messages and pelluxd(8) give: keep in sync with its
// ENVIRONMENT and START-UP sections. The log limit's least is one whole
// entry, so that a log file never holds less.
constexpr Setting settingTable[11] = {
    {"PELLUXD_CONSUMER_KEY", nullptr, into<readText, &EndpointSettings::consumerKey>, 0,
     kSlotSize - 1, kTooLong, "get_token answers without it"},
    {"PELLUXD_CONSUMER_SECRET", nullptr, into<readText, &EndpointSettings::consumerSecret>, 0,
     kSlotSize - 1, kTooLong, "get_token answers without it"},
    {"PELLUXD_APP_DIR", "/mnt/sda1/tessora/", into<readText, &EndpointSettings::appDir>, 0,
     kSettingPathSize - 1, kTooLong, nullptr},
    {"PELLUXD_TOKEN_FILE", "/var/tessora.token", into<readText, &EndpointSettings::tokenFile>, 0,
     kSettingPathSize - 1, kTooLong, nullptr},
    {"PELLUXD_LOG_FILE", "/var/tessora.log", into<readText, &EndpointSettings::logFile>, 0,
     kSettingPathSize - 1, kTooLong, nullptr},
    {"PELLUXD_LISTEN_ADDRESS", nullptr, into<readAddress, &Settings::listenAddress>, 0, 0,
     "is not an IPv4 address such as 192.168.1.1", nullptr},
    {"PELLUXD_CREDENTIAL_CLIENTS", nullptr,
     into<readNetworks, &EndpointSettings::credentialClients>, 1, kMaxClientNetworks,
     "is not a network such as 192.168.0.0/16", nullptr},
    {"PELLUXD_CONFINE", "on", into<readSwitch, &Settings::confine>, 0, 1, kOnOrOff, nullptr},
    {"PELLUXD_LOG_LIMIT", "131072", into<readBytes, &EndpointSettings::logLimit>,
     kLogEntrySize, 1u << 30, "must be 0 or a number of bytes from", nullptr},
    {"PELLUXD_ALLOWED_HOSTS", nullptr, into<readHosts, &EndpointSettings::allowedHosts>, 1,
     kMaxAllowedHosts, "is not a host name such as nas.example.net or *.example.net", nullptr},
    {"PELLUXD_ORIGIN_CHECK", "on", into<readSwitch, &EndpointSettings::originCheck>, 0, 1,
     kOnOrOff, nullptr},
};

namespace {

// A row's bounds are what its field holds: a text's longest length (its
// NUL aside), a list's most entries, as the messages say; a range runs
// upwards; a text's default fits.
constexpr bool rowsFit() {
    for (const Setting& row : settingTable) {
        if (row.min > row.max) return false;
        const SettingField& field = row.field;
        if (field.longestText != 0 && row.max != field.longestText) return false;
        if (field.mostEntries != 0 && row.max != field.mostEntries) return false;
        std::size_t length = 0;
        while (row.defaultValue != nullptr && row.defaultValue[length] != '\0') ++length;
        if (field.longestText != 0 && length > row.max) return false;
    }
    return true;
}
static_assert(rowsFit(), "a row's bounds or default do not fit its field");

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
        if (!row.field.parse(row, value, out)) return false;
    }
    return true;
}

}  // namespace pellux
