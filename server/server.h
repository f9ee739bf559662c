// The server core: request reader, router and query table, responses and
// static files. Everything here is single-threaded by design.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "limits.h"

namespace pellux {

// Handler results. Nobody acts on them; they are for tests and the log.
enum Status : int {
    kSent = 0,
    kShortSend = 6,      // a send fell short (also: post_token without its type)
    kFileMissing = -3,
    kNotApproved = -4,
    kReadFailed = -1,
};

/* router.cpp */

struct QueryParam {
    std::array<char, kParamNameSize> name;
    std::array<char, kParamValueSize> value;
    // The value did not fit. The row still counts as present, but its value
    // must never be used: a cut-down value could name the wrong file or pair.
    bool valueTooLong;
};

struct QueryParamTable {
    std::array<QueryParam, kMaxParams> rows;
    std::int32_t count;
};

using EndpointHandler = int (*)(int socket, const QueryParamTable& params);
using FallbackHandler = int (*)(int socket, std::string_view requestText);

struct RouteEntry {
    int type;
    const char* name;
    EndpointHandler handler;
};

// A route table is searched in order, first match wins, and is ended by a
// row without a handler. The endpoints own the real one.

using RequestBuffer = std::array<char, kRequestBufferSize>;

// Cuts the zero-terminated header in place down to method and target:
// at the first " HTTP", and never past the end of the first line.
std::string_view cutRequestText(RequestBuffer& buffer);

// First row of `table` whose key occurs anywhere in `text`, or nullptr.
const RouteEntry* selectRoute(const RouteEntry* table, std::string_view text);

// Fills `table` (zeroed first) from the query that starts at the first '?'.
// Names over 31 chars are left out; values over 63 chars mark their row
// valueTooLong; parameters past the sixth are ignored.
void splitQuery(std::string_view text, QueryParamTable& table);

// First row among the filled ones whose name equals `name`, or nullptr.
const QueryParam* lookupParam(const char* name, const QueryParamTable& table);

// The value of `name` when present and usable, otherwise nullptr.
const char* lookupValue(const char* name, const QueryParamTable& table);

// Cut, route, split, call. `fallback` gets requests that match no route.
void dispatchWith(int socket, RequestBuffer& buffer, const RouteEntry* table,
                  FallbackHandler fallback);
void dispatchRequest(int socket, RequestBuffer& buffer, const RouteEntry* routes);

/* response.cpp */

struct MimeEntry {
    const char* suffix;
    const char* type;
};

// Ended by an empty row.
extern const MimeEntry mimeTable[6];

// Content type for a path: the last table row whose suffix occurs anywhere
// in it, "text/html" when none does or when there is no path.
const char* mimeTypeFor(const char* path);

// 200 header in a process-wide buffer, valid until the next build.
// Returns an empty view if it does not fit (it always does for real input).
std::string_view buildOkHeader(long long length, const char* path);

// 404 header with `message` in the status line, in its own process-wide
// buffer; also prints the page-error console line.
std::string_view buildNotFoundHeader(const char* message);
// The same header without the console line, for callers that print their own.
std::string_view formatNotFoundHeader(const char* message);

// One send of the whole text, no flags. True only if all of it went out;
// a short send is a failure and is never retried.
bool sendText(int socket, std::string_view text);
bool sendBytes(int socket, const char* data, std::size_t length);

// "message: system error text" on standard error.
void reportSystemError(const char* message);

// Sends the 200 header and the whole of the open regular file `fd` in
// 1024-byte chunks. Closes `fd` on every path. kSent or kShortSend.
int streamFile(int socket, int fd, const char* path, const char* headerFailure,
               const char* dataFailure);

/* static_files.cpp */

extern std::array<char, kRootPathSize> rootPath;

// True if the path has a segment that is exactly "..".
bool hasParentSegment(std::string_view path);

// The directory a path's file lives in ("." for a bare name). False when
// it does not fit.
bool parentDirectory(std::string_view path, std::array<char, kPathSize>& out);

enum class PathResult {
    kComposed,
    kParentSegment,  // composed, but refused: it would climb out of the root
    kNoTarget,       // no target, or one that does not start with '/'
    kTooLong,
};

// Composes root + target of the request text (the text after the first
// space, query dropped) into `out`, zero-filled. `out` holds the path for
// kComposed and kParentSegment only.
PathResult composeStaticPath(std::string_view root, std::string_view requestText,
                             std::array<char, kPathSize>& out);

// Opens `path` for reading if it is a regular file, without ever blocking
// (FIFOs, devices and directories are refused). -1 otherwise.
int openRegularFile(const char* path);

int serveStaticFile(int socket, std::string_view requestText);

/* connection.cpp */

// Offset just past "\r\n\r\n" in the first `received` bytes, or 0 if absent.
// `searched` bytes were already known to hold no terminator.
std::size_t findHeaderEnd(const char* data, std::size_t received, std::size_t searched);

// Reads one header into the zero-filled buffer within one budget.
// 0 once the terminator arrived; -1 on time-out, close, error or overflow.
int _readData(int socket, RequestBuffer& buffer, int budgetMs = kHeaderBudgetMs);

// Reads and dispatches one request through `routes`. 0, or -1 when the
// header was not read.
int handleConnection(int socket, const RouteEntry* routes);

}  // namespace pellux

namespace pellux {

/* startup.cpp */

// The port's leading decimal number (white space and sign allowed, rest
// ignored); 0 when it is missing or outside 1..65535.
int parsePort(const char* text);

// Gives standard output its buffer before anything is printed.
void prepareConsole();

// Command-line checks, in their fixed order. Prints the reason and exits
// with status 1 on the first failure.
void checkStartup(int argc, char** argv);

// Opens the listening socket on `listenAddress` (host byte order; 0,
// INADDR_ANY, for every address), or reports and exits with status 1.
// Also ignores SIGPIPE, so that a peer that has gone fails a send.
int openListener(int port, std::uint32_t listenAddress);

// The IPv4 address (host byte order) of the client being served, written
// by the loop before each request, so that an endpoint can tell who asks.
extern std::uint32_t peerAddress;

// Accepts and serves one connection at a time through `routes`, for ever.
[[noreturn]] void serveForever(int listener, const RouteEntry* routes);

}  // namespace pellux
