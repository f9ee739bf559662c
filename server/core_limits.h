// Every fixed size of the server core, in one place. The endpoints keep
// theirs in endpoints/endpoint_limits.h, confinement in confine/confine.h.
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

// The connection table. An entry costs what an answer under way needs (its
// file, offset, pace and console block), about 700 bytes, and only once it
// is used: the table is static and taken from its low end. How many are
// used is set at start-up by the descriptors the process may hold (a
// download holds two), never more than this: a household's browsers, sync
// tools and download managers (16 connections each) stay far below it, as
// they do below nginx's 768. Keep in sync with pelluxd(8).
constexpr std::size_t kMaxConnections = 1024;
// When the table is full and nothing may give way, a newcomer of a host
// holding less than half what the host holding the most does may wait in
// one of these past the capacity, so that a table filled by several hosts'
// downloads still answers another host's requests; any other newcomer is
// refused. Each holds at most two of the kept descriptors. Keep in sync
// with pelluxd(8).
constexpr std::size_t kOverflowEntries = 4;
// Hold at least this many where the descriptor limit allows.
constexpr std::size_t kMinConnections = 256;
// Descriptors kept for the rest of the process: the listener, the standard
// streams, the token file, the log and get_ip's socket, with room to spare.
constexpr std::size_t kSpareDescriptors = 16;

// Header buffers are lent only while a header arrives in pieces: a request
// that comes whole is read into one shared buffer and answered at once.
// A piece of up to 1023 bytes waits in a small buffer (nginx's 1 KiB), a
// longer one in a large buffer of the whole header's size. Holders that
// each send a byte twenty a second stay 10 seconds each: 200 at a time,
// and a hundred trickling connections more fit; when every buffer of a
// size is lent, the host holding the most gives way. Keep in sync with
// pelluxd(8).
constexpr std::size_t kSmallBufferSize = 1024;
constexpr std::size_t kSmallBuffers = 256;       // 256 KiB
constexpr std::size_t kLargeBuffers = 32;        // 128 KiB
// A connection's console block is kept in its entry up to this length (a
// download's three lines with a path of 150 characters); a longer one is
// kept in a header buffer, or printed when its answer starts if none is free.
constexpr std::size_t kInlineBlockSize = 256;

// Room in the listen queue for a burst of a thousand clients (the kernel
// caps it at net.core.somaxconn): a full queue makes the kernel drop
// connection attempts, each costing its client a retransmit of a second or
// more. Keep in sync with pelluxd(8).
constexpr int kListenBacklog = 1024;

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
// The low-water marks of all answers under way together stay within this,
// so that hundreds of downloads cannot fill the board's memory with unsent
// bytes: past 64 answers each gets a share, never less than the floor.
constexpr long long kUnsentBudget = 8LL * 1024 * 1024;
constexpr int kUnsentLowWaterFloor = 16 * 1024;
// With this many answers under way, their turns come in ticks this far
// apart, all whose sockets have room in one round, rather than a poll over
// the table for each socket's room (200 downloads at 1 MiB/s otherwise
// cost a poll a socket and 0.2 s of CPU a second). A tick is shorter than
// any socket's low-water mark lasts at the rates a board sends, and a few
// downloads, whose turns cost little, are not held to it.
constexpr std::size_t kTickedAnswers = 32;
constexpr int kTurnTickMs = 10;
// How often a full table looks again for an answer that may give way to a
// newcomer waiting in the listen queue; also the spacing of pace samples.
constexpr int kSendSliceMs = 250;
// When the table is full and a newcomer waits, an answer whose client took
// fewer than kCrawlFloorBytes in the last kCrawlWindowMs may give way (the
// slowest of its host first): a floor of 48 KiB/s. An answer above it is
// cut only when its host holds more than half the table and the newcomer
// comes from another. Measured (bench/holders): a browser on a LAN or slow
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
