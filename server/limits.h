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
// While an answer gets no turn, how often the client's acknowledgements are
// looked at: a slow reader is told from a stalled one within this.
constexpr int kAckCheckMs = 1000;

// No client may keep the others out. The kernel hands over a connection
// only once its first data has come (or, for one that sends nothing, after
// this long), so an accepted connection nearly always holds its whole
// request already.
constexpr int kDeferAcceptSeconds = 1;          // keep in sync with pelluxd(8)
// A connection keeps its slot from accept to close: while its header
// arrives and while its answer goes out. Thirty-two: room for several
// browsers' six connections each and a few downloads, and, under a hundred
// one-byte holders a second, a header sent in pieces a quarter second
// apart outlasts the holders that come meanwhile; 128 KiB of buffers
// (bench/results/holders.txt). Keep in sync with pelluxd(8).
constexpr std::size_t kSlots = 32;
// Room in the listen queue for every slot's worth of clients arriving at
// once, and more: a full queue makes the kernel drop connection attempts
// (each costs its client a retransmit, a second or more) and, with the
// deferred accept, can drop a request's first segment and hand over the
// bare connection. Keep in sync with pelluxd(8).
constexpr int kListenBacklog = 64;

// An answer that did not go out at once is sent in turns, each one
// non-blocking sendfile of at most this much when its socket has room: a
// turn costs the others at most what copying this much costs (a few
// milliseconds on the board), and a file the socket takes at once still
// goes out in one call (bench/results/holders.txt).
constexpr std::size_t kTurnBytes = std::size_t{1024} * 1024;
// Once an answer goes on in turns, the kernel takes its bytes only while
// fewer than this wait unsent on the connection: the socket's room then
// follows its client's reading, so a slow client's turns come as it reads,
// its pace is measured by its turns, and a download does not tie up
// megabytes of the board's memory. (Set on the connection then, not on the
// listener: a file the socket takes whole at once costs no more calls.)
constexpr int kUnsentLowWater = 128 * 1024;
// How often a full table looks again for an answer that may give way to a
// newcomer waiting in the listen queue.
constexpr int kSendSliceMs = 250;
// When every slot is taken and a newcomer waits, an answer whose client
// took fewer than kCrawlFloorBytes in the last kCrawlWindowMs gives way
// (the slowest first), if no connection still sending its header can: a
// floor of 48 KiB/s. Measured (bench/holders): a browser on a LAN or slow
// Wi-Fi takes 200 KiB/s or more, over 400 KiB in any two seconds, four
// times the floor. Keep in sync with pelluxd(8).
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

// Keep in sync with pelluxd(8): 100 ms after a failed accept.
constexpr int kAcceptRetryMs = 100;               // pause after a failed accept

}  // namespace pellux
