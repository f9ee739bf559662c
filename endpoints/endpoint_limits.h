// Every fixed size of the endpoints, in one place; the core's are in
// server/core_limits.h.
#pragma once

#include <cstddef>

namespace pellux {

// Keep in sync with pelluxd(8): consumer fields and stored words of at
// most 63 characters, paths of at most 255.
constexpr std::size_t kSlotSize = 64;             // one credential, at most 63 chars
constexpr std::size_t kSettingPathSize = 256;     // configured file paths, at most 255 chars
constexpr std::size_t kTokenBodySize = 1024;      // get_token answer; credentials.cpp asserts it fits
constexpr std::size_t kTokenReadChunk = 256;      // token file read a piece at a time

// Keep in sync with pelluxd(8): 16 networks, 16 names of at most 253
// characters.
constexpr std::size_t kMaxClientNetworks = 16;    // networks allowed the credential endpoints
constexpr std::size_t kMaxAllowedHosts = 16;      // names added to the Host check
constexpr std::size_t kHostNameSize = 254;        // one DNS name, at most 253 chars

constexpr std::size_t kAddressSize = 16;          // dotted IPv4, at most 15 chars
constexpr std::size_t kInterfaceListSize = 512;   // SIOCGIFCONF buffer

// One activity log entry, "\n <time: N> " and a parameter value
// (page_log.cpp asserts that the longest fits); also the least log limit,
// so that a log file never holds less than one whole entry. Keep in sync
// with pelluxd(8), PELLUXD_LOG_LIMIT.
constexpr std::size_t kLogEntrySize = 128;

constexpr std::size_t kWrittenFiles = 3;          // token file, log as named, log where it leads
constexpr int kMaxLinkHops = 8;                   // symbolic links followed to a written file

}  // namespace pellux
