// Every fixed size of the server, in one place.
#pragma once

#include <cstddef>

namespace pellux {

constexpr std::size_t kRequestBufferSize = 4096;  // holds at most 4095 bytes + NUL
constexpr std::size_t kMaxRequestBytes = kRequestBufferSize - 1;
constexpr std::size_t kReadChunk = 1024;          // largest single recv of the header
constexpr int kHeaderBudgetMs = 10 * 1000;        // one budget for the whole header
constexpr int kSendStallSeconds = 10;             // a send with no progress this long fails

// One connection at a time must not let an idle or trickling client keep
// the others out. The kernel hands over a connection only once its first
// data has come (or, for one that sends nothing, after this long), so an
// accepted connection nearly always holds its whole request already.
constexpr int kDeferAcceptSeconds = 1;
// An incomplete header gives way to a queued connection after this grace.
// A client that sends its header at once has it complete on the first
// receive; the grace covers the rest of a header split over segments,
// including one lost segment (the shortest retransmission time is 200 ms),
// while six idle connections ahead of a request cost it under two seconds.
constexpr int kGiveWayGraceMs = 300;

constexpr std::size_t kRootPathSize = 128;        // document root, at most 127 chars
constexpr std::size_t kHeaderBufferSize = 512;    // each of the two response headers
constexpr std::size_t kContentTypeSize = 31;      // content type, at most 30 chars
constexpr std::size_t kPathSize = 512;            // composed file path, at most 511 chars
constexpr std::size_t kChunkSize = 1024;          // file streaming chunk

constexpr std::size_t kParamNameSize = 32;        // at most 31 chars
constexpr std::size_t kParamValueSize = 64;       // at most 63 chars
constexpr std::size_t kMaxParams = 6;

constexpr std::size_t kSlotSize = 64;             // one credential, at most 63 chars
constexpr std::size_t kTokenBodySize = 1024;      // get_token answer
constexpr std::size_t kAddressSize = 16;          // dotted IPv4, at most 15 chars
constexpr std::size_t kInterfaceListSize = 512;   // SIOCGIFCONF buffer
constexpr std::size_t kSettingPathSize = 256;     // configured file paths, at most 255 chars
constexpr std::size_t kMaxClientNetworks = 16;    // networks allowed the credential endpoints
constexpr std::size_t kMaxAllowedHosts = 16;      // names added to the Host check
constexpr std::size_t kHostNameSize = 254;        // one DNS name, at most 253 chars
constexpr std::size_t kLogEntrySize = 64 + kParamValueSize;  // "\n <time: N> " + the text
constexpr std::size_t kTokenReadChunk = 256;      // token file read a piece at a time
constexpr std::size_t kWrittenFiles = 3;          // token file, log as named, log where it leads

constexpr int kListenBacklog = 5;
constexpr int kAcceptRetryMs = 100;               // pause after a failed accept

}  // namespace pellux
