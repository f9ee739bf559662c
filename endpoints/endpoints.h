// The six endpoints the browser client calls, and their settings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../server/server.h"

namespace pellux {

/* routes.cpp */

// The six endpoints, for the core's dispatcher.
extern const RouteEntry routeTable[7];

/* networks.cpp */

// One IPv4 network, host byte order; `address` has no bits outside `mask`.
struct Network {
    std::uint32_t address;
    std::uint32_t mask;
};

struct NetworkList {
    std::array<Network, kMaxClientNetworks> rows;
    std::size_t count;

    // True when `address` (host byte order) lies in one of the networks.
    bool contains(std::uint32_t address) const;
};

// A dotted IPv4 address in host byte order: exactly four decimal parts of
// 0..255 without leading zeros, nothing before or after. False otherwise.
bool parseDottedAddress(std::string_view text, std::uint32_t& out);

enum class NetworkListResult {
    kParsed,
    kEmpty,     // no text at all
    kBadEntry,  // an entry that is not ADDRESS/BITS (an empty one included)
    kHostBits,  // an entry with bits set past its prefix
    kTooMany,   // more than kMaxClientNetworks entries
};

// Comma-separated ADDRESS/BITS entries, nothing else; `out` stays empty
// unless kParsed. For kBadEntry and kHostBits, `entry` is the offending
// entry, a view into `text`.
NetworkListResult parseNetworkList(std::string_view text, NetworkList& out,
                                   std::string_view& entry);

/* settings.cpp */

struct Settings {
    std::array<char, kSlotSize> consumerKey;
    std::array<char, kSlotSize> consumerSecret;
    std::array<char, kSettingPathSize> appDir;
    std::array<char, kSettingPathSize> tokenFile;
    std::array<char, kSettingPathSize> logFile;
    std::uint32_t listenAddress;  // host byte order; 0, every address, when unset
    bool credentialClientsSet;    // unset: every client may use the credential endpoints
    NetworkList credentialClients;
};

// Defaults: no consumer pair, the device's fixed paths, every address and
// every client.
extern Settings settings;

// Reads PELLUXD_* from the environment, once, at start-up. Prints a
// "pellux, " line and returns false when a value does not fit or is
// malformed.
bool loadSettings();

/* credentials.cpp */

struct CredentialSlots {
    std::array<char, kSlotSize> accessToken;
    std::array<char, kSlotSize> accessSecret;
    std::array<char, kSlotSize> tempToken;
    std::array<char, kSlotSize> tempSecret;
};

extern CredentialSlots credentialSlots;

// What the console shows in place of any key, secret or token. Fixed, so
// that it does not even tell the length.
const char* maskSecret(const char* secret);

// The get_token body: consumer fields, then the temporary and the access
// pair when both halves of each are set. Its length, or 0 if it cannot fit.
std::size_t formatTokenBody(std::array<char, kTokenBodySize>& out, const char* key,
                            const char* secret, const CredentialSlots& slots);

// Reads the token file's two white-space-separated words, a piece at a time.
struct TokenFileParser {
    std::array<char, kSlotSize> words[2] = {};
    int count = 0;
    bool malformed = false;  // a word over 63 chars or a NUL byte: file unusable

    void feed(std::string_view chunk);
    void finish();

private:
    std::size_t length_ = 0;
    bool inWord_ = false;
};

// Joins a link's own path and what it points to (relative to the link's
// directory unless absolute). False when it does not fit.
bool joinLinkTarget(std::string_view linkPath, std::string_view target,
                    std::array<char, kPathSize>& out);

// The files the endpoints write, as start-up finds them: the token file
// where its links lead, the activity log as configured and where its links
// lead. Their count.
std::size_t writtenFiles(std::array<char, kPathSize> (&out)[3]);

int getToken(int socket, const QueryParamTable& params);
int postToken(int socket, const QueryParamTable& params);
int rmToken(int socket, const QueryParamTable& params);

/* page_log.cpp */

// "\n <time: N> text" into `out`; its length, or 0 if it does not fit.
std::size_t formatLogEntry(char* out, std::size_t size, long long now, const char* text);
void appendLog(const char* text);
void removeLog();

int getPage(int socket, const QueryParamTable& params);
int printLog(int socket, const QueryParamTable& params);

/* device_ip.cpp */

// Fills `holder` with the address of the last interface not named "lo".
// 0 after the walk, -1 when the query socket cannot be made.
int findDeviceAddress(std::array<char, kAddressSize>& holder);

int getIp(int socket, const QueryParamTable& params);

}  // namespace pellux
