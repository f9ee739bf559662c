// The six endpoints the browser client calls, their guards and settings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../server/server.h"
#include "endpoint_limits.h"

namespace pellux {

/* routes.cpp */

constexpr std::size_t kRouteCount = 6;

// The six endpoints and their guard, for the core's dispatcher.
extern const RouteTable routeTable;

/* networks.cpp */

// What reading a list setting, of networks or of hosts, found.
enum class ListResult {
    kParsed,
    kEmpty,        // no text at all
    kBadEntry,     // an entry that is not ADDRESS/BITS, or not a host name or
                   // *.name (an empty one included)
    kTooMany,      // more entries than the list has rows
    kHostBits,     // networks: an entry with bits set past its prefix
    kAnyHost,      // hosts: an entry "*", the Host check is off
    kWholeDomain,  // hosts: "*.com", a wildcard over a single label
};

// One IPv4 network, host byte order; `address` has no bits outside `mask`.
struct Network {
    std::uint32_t address;
    std::uint32_t mask;
};

// Empty only when unset: an empty setting is refused.
struct NetworkList {
    std::array<Network, kMaxClientNetworks> rows;
    std::size_t count;

    // True when `address` (host byte order) lies in one of the networks.
    bool contains(std::uint32_t address) const;
};

// A dotted IPv4 address in host byte order: exactly four decimal parts of
// 0..255 without leading zeros, nothing before or after. False otherwise.
bool parseDottedAddress(std::string_view text, std::uint32_t& out);

// Comma-separated ADDRESS/BITS entries, nothing else; `out` stays empty
// unless kParsed. For kBadEntry and kHostBits, `entry` is the offending
// entry, a view into `text`.
ListResult parseNetworkList(std::string_view text, NetworkList& out, std::string_view& entry);

/* hosts.cpp */

// Names added to the Host check, lower case, without a trailing dot.
// A row starting with "*." stands for every name below it.
struct HostList {
    std::array<std::array<char, kHostNameSize>, kMaxAllowedHosts> rows;
    std::size_t count;
    bool any;  // an entry "*": the Host check is off, and no row is kept
};

// Comma-separated host names or *.names; `out` stays empty unless kParsed,
// or kAnyHost, which sets only `any`.
// For kBadEntry and kWholeDomain, `entry` is the offending entry, a view
// into `text`.
ListResult parseHostList(std::string_view text, HostList& out, std::string_view& entry);

// True when a Host header value (name or [IPv6], then an optional :port)
// names this device in a way a public DNS name cannot: an IPv4 or IPv6
// literal, a single label without a trailing dot, localhost and the special-use local domains, or
// a name in `listed`.
bool hostAllowed(std::string_view value, const HostList& listed);

/* guards.cpp */

// The cross-origin rule on the header lines: Sec-Fetch-Site if sent, else
// Origin, else Referer, each against the Host line; with none of them, a
// browser's User-Agent is refused and any other client passes.
bool sameOriginRequest(std::string_view headers);

// The checks a route table row names, in pelluxd(8)'s words: the client
// (PELLUXD_CREDENTIAL_CLIENTS), the Host header, the cross-origin rule.
enum RouteCheck : unsigned {
    kCheckClient = 1u << 0,
    kCheckHost = 1u << 1,
    kCheckCrossOrigin = 1u << 2,
};

// The route table's guard: runs the row's `checks` (RouteCheck bits) in
// the manual's order, client, Host, cross-origin, and answers the first
// refusal itself.
bool guardRoute(int socket, const RequestView& request, const char* route, unsigned checks);

/* endpoints' settings */

// Without initialisers, so that the endpoints' copy costs no file space
// (it would otherwise be data, HostList and all): the settings reader
// starts from the defaults it gives.
struct EndpointSettings {
    std::array<char, kSlotSize> consumerKey;
    std::array<char, kSlotSize> consumerSecret;
    std::array<char, kSettingPathSize> appDir;
    std::array<char, kSettingPathSize> tokenFile;
    std::array<char, kSettingPathSize> logFile;
    NetworkList credentialClients;  // empty: every client may use the credential endpoints
    HostList allowedHosts;
    bool originCheck;
    long long logLimit;  // bytes per log file; 0: unbounded
};

// The settings installed; only the two calls below touch it.
inline const EndpointSettings* installedEndpointSettings = nullptr;

// main hands the endpoints their settings once, before the first request,
// as it hands the core the route table; `loaded` must outlive the serving.
inline void installEndpointSettings(const EndpointSettings& loaded) {
    installedEndpointSettings = &loaded;
}

// What the endpoints run with: the settings installed.
inline const EndpointSettings& endpointSettings() { return *installedEndpointSettings; }

/* paths.cpp */

// The directory a path's file lives in ("." for a bare name). False when
// it does not fit.
bool parentDirectory(std::string_view path, std::array<char, kPathSize>& out);

// Joins a link's own path and what it points to (relative to the link's
// directory unless absolute). False when it does not fit.
bool joinLinkTarget(std::string_view linkPath, std::string_view target,
                    std::array<char, kPathSize>& out);

// Follows symbolic links, dangling ones included, to the file they lead to.
// False, with errno set, on a loop or a path that does not fit.
bool resolveLinks(const std::array<char, kSettingPathSize>& path,
                  std::array<char, kPathSize>& out);

enum class Removal { kRemoved, kAbsent, kFailed };

// Removes `path`. kAbsent when there was nothing to remove, even on a
// read-only disk, which refuses an unlink before it looks; kFailed, with
// errno set, otherwise.
Removal removeFile(const char* path);

// The files the endpoints write, as start-up finds them: the token file
// where its links lead, the activity log as configured and where its links
// lead. Their count.
std::size_t writtenFiles(std::array<char, kPathSize> (&out)[kWrittenFiles]);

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
constexpr char kSecretMask[] = "******";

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

// True when the token file gives `word` back as it is: one white-space-free
// word, not empty.
bool storableWord(const char* word);

int getToken(int socket, const QueryParamTable& params);
int postToken(int socket, const QueryParamTable& params);
int rmToken(int socket, const QueryParamTable& params);

/* page_log.cpp */

// "\n <time: N> text" into `out`; its length, or 0 if it does not fit.
std::size_t formatLogEntry(char* out, std::size_t size, long long now, const char* text);

// True when an entry of `entry` bytes would take a log of `size` bytes past
// `limit` (0: no limit). An empty log takes any entry.
bool logNeedsRotation(long long size, std::size_t entry, long long limit);

// Appends one entry, first moving a full log to "<log>.1". False, with
// errno set, when the entry could not be written whole.
bool appendLog(const char* text);
// Removes the log and its older half. False, with errno set, when either
// is there and could not be removed.
bool removeLog();

int getPage(int socket, const QueryParamTable& params);
int printLog(int socket, const QueryParamTable& params);

/* device_ip.cpp */

// Fills `holder` with the address of the last interface not named "lo".
// 0 after the walk, -1 when the query socket cannot be made.
int findDeviceAddress(std::array<char, kAddressSize>& holder);

int getIp(int socket, const QueryParamTable& params);

}  // namespace pellux
