// Every fixed size of the server core, in one place. The endpoints keep
// theirs in endpoints/limits.h, confinement in confine/confine.h.
#pragma once

#include <cstddef>

namespace pellux {

// Keep in sync with pelluxd(8): 4095 bytes and 10 seconds for a header,
// 10 seconds for a send that makes no progress.
constexpr std::size_t kRequestBufferSize = 4096;  // holds at most 4095 bytes + NUL
constexpr std::size_t kMaxRequestBytes = kRequestBufferSize - 1;
constexpr std::size_t kReadChunk = 1024;          // largest single recv of the header
constexpr int kHeaderBudgetMs = 10 * 1000;        // one budget for the whole header
constexpr int kSendStallMs = 10 * 1000;           // a send with no progress this long fails

// No client may keep the others out. The kernel hands over a connection
// only once its first data has come (or, for one that sends nothing, after
// this long), so an accepted connection nearly always holds its whole
// request already.
constexpr int kDeferAcceptSeconds = 1;          // keep in sync with pelluxd(8)
// Headers still arriving are read side by side in this many slots; when
// all are taken and another connection waits, the one waiting longest
// gives way. Eight: a flood of holders that must each cost the server
// less than a legitimate request, in 32 KiB of buffers. Keep in sync with
// pelluxd(8).
constexpr std::size_t kHeaderSlots = 8;

// A send that finds the socket's buffer full waits at most this slice for
// room, then looks at its client's progress and at who waits.
constexpr int kSendSliceMs = 250;
// While another client waits, a response whose client took fewer than
// kCrawlFloorBytes in the last kCrawlWindowMs gives way: a floor of
// 48 KiB/s. Measured (bench/holders, bench/results/holders.txt): a browser
// on a LAN or slow Wi-Fi takes 200 KiB/s or more, over 400 KiB in any two
// seconds, four times the floor; a reader at 32 KiB/s is cut, where a
// floor of 64 KiB in two seconds would leave it on the edge. A waiting
// request is kept about the window, at most a window and a slice. Keep in
// sync with pelluxd(8).
constexpr int kCrawlWindowMs = 2000;
constexpr unsigned long long kCrawlFloorBytes = 96ULL * 1024;

// Keep in sync with pelluxd(8): a docroot of at most 127 characters.
constexpr std::size_t kRootPathSize = 128;        // document root, at most 127 chars
constexpr std::size_t kHeaderBufferSize = 512;    // each of the two response headers
constexpr std::size_t kContentTypeSize = 31;      // content type, at most 30 chars
constexpr std::size_t kPathSize = 512;            // composed file path, at most 511 chars
constexpr std::size_t kChunkSize = 1024;          // file streaming chunk

// Keep in sync with pelluxd(8): six parameters, names of 31 and values of
// 63 characters at most.
constexpr std::size_t kParamNameSize = 32;        // at most 31 chars
constexpr std::size_t kParamValueSize = 64;       // at most 63 chars
constexpr std::size_t kMaxParams = 6;

constexpr int kListenBacklog = 5;
// Keep in sync with pelluxd(8): 100 ms after a failed accept.
constexpr int kAcceptRetryMs = 100;               // pause after a failed accept

}  // namespace pellux
