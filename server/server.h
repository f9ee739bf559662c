// The server core: request reader, router and query table, responses and
// static files. Everything here is single-threaded by design.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core_limits.h"
#include "text.h"

namespace pellux {

// Handler results. Nobody acts on them; the unit tests read kSent,
// kShortSend and kFileMissing, which tell apart what a client received.
enum Status : int {
    kSent = 0,           // an answer went, refusals included
    kShortSend = 6,      // a send fell short, or post_token had no type (no answer)
    kFileMissing = -3,
    kNotApproved = -4,   // get_page's user not approved
    kReadFailed = -1,    // the header was not read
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
// The request text (method and target) and the header lines after it.
using FallbackHandler = int (*)(int socket, std::string_view requestText,
                                std::string_view headers);

// What a guard may look at: who asks, and the header lines after the
// request line (up to the blank line), both read-only.
struct RequestView {
    std::uint32_t peer;  // IPv4, host byte order
    std::string_view headers;
};

// Runs before the handler with its row's name and `checks`. False: the
// request was refused and answered here, and the handler is not called.
using RouteGuard = bool (*)(int socket, const RequestView& request, const char* route,
                            unsigned checks);

// One endpoint: the key searched for in the request text, its handler,
// and what the table's guard is to check before calling it.
struct Route {
    const char* name;
    EndpointHandler handler;
    unsigned checks;  // only the guard reads it
};

// What the core is handed: routes searched in order, first match wins,
// and one guard run before every handler. A route's index in `rows` is
// the request type the console shows. The endpoints own the real one.
struct RouteTable {
    const Route* rows;
    std::size_t count;
    RouteGuard guard;
};

using RequestBuffer = std::array<char, kRequestBufferSize>;

// Cuts the zero-terminated header in place down to method and target:
// at the first " HTTP", and never past the end of the first line.
std::string_view cutRequestText(RequestBuffer& buffer);

// First row of `table` whose key occurs anywhere in `text`, or nullptr.
const Route* selectRoute(const RouteTable& table, std::string_view text);

// Fills `table` (zeroed first) from the query that starts at the first '?'.
// Names over 31 chars are left out; values over 63 chars mark their row
// valueTooLong; parameters past the sixth are ignored.
void splitQuery(std::string_view text, QueryParamTable& table);

// First row among the filled ones whose name equals `name`, or nullptr.
const QueryParam* lookupParam(const char* name, const QueryParamTable& table);

// The value of `name` when present and usable, otherwise nullptr.
const char* lookupValue(const char* name, const QueryParamTable& table);

// Cut, route, guard, split, call. `fallback` gets requests that match no
// route. `peer` is the client's IPv4 address, host byte order.
void dispatchWith(int socket, RequestBuffer& buffer, std::uint32_t peer, const RouteTable& routes,
                  FallbackHandler fallback);
void dispatchRequest(int socket, RequestBuffer& buffer, std::uint32_t peer,
                     const RouteTable& routes);

/* headers.cpp */

// The header lines of a zero-terminated request: from just past the
// request line to the end of the blank line that closes the header (or
// the end of the text). Empty when there is no second line.
std::string_view headerBlock(std::string_view request);

struct HeaderField {
    std::string_view value;  // the first such line's value, white space trimmed
    int count;               // how many lines carry the name
    bool folded;             // one of them goes on in a folded line
};

// The lines of `block` named `name` (any case). Folded continuation lines
// never start a header of their own.
HeaderField findHeader(std::string_view block, std::string_view name);

// The same for several names in one pass: fields[i] for names[i].
void findHeaders(std::string_view block, const std::string_view* names, HeaderField* fields,
                 std::size_t count);

// `s` without the spaces and tabs at either end.
std::string_view trimBlanks(std::string_view s);

// The method of a request text (method and target): up to its first space.
std::string_view requestMethod(std::string_view requestText);

/* response.cpp */

struct MimeEntry {
    const char* suffix;
    const char* type;
};

// Ended by an empty row.
extern const MimeEntry mimeTable[6];

// Content type for a path: the last table row whose suffix occurs anywhere
// in it; when none does, the type of the name's own suffix (fileTypeFor,
// a download for an unknown one); "text/html" when there is no path.
const char* mimeTypeFor(const char* path);

// 200 header in a process-wide buffer, valid until the next build.
// Returns an empty view if it does not fit (it always does for real input).
std::string_view buildOkHeader(long long length, const char* path);

// 404 header with `message` in the status line, in its own process-wide
// buffer; also prints the page-error console line.
std::string_view buildNotFoundHeader(const char* message);
// The same header without that console line, for callers that print their own.
std::string_view buildQuietNotFoundHeader(const char* message);

/* send.cpp */

// Every answer goes out through one of these three. Nothing waits: what the
// socket does not take at once is left to the loop, which sends it in
// turns; false, with errno set, when the peer has gone.

// A header alone (refusals, answers of length 0).
bool sendText(int socket, std::string_view text);

// The largest body that goes out with its header in one send.
constexpr std::size_t kSmallBodySize = kChunkSize;

bool sendWithBody(int socket, std::string_view header, const char* body, std::size_t length,
                  bool* headerSent);
// A header and the first `length` bytes of `body` in one send.
// `headerSent`, when given, tells a failure's report which part fell short.
template <std::size_t N>
bool sendResponse(int socket, std::string_view header, const std::array<char, N>& body,
                  std::size_t length, bool* headerSent = nullptr) {
    static_assert(N <= kSmallBodySize, "header and body must fit one send");
    return sendWithBody(socket, header, body.data(), length < N ? length : N, headerSent);
}

// Sends the 200 header and the whole of the open regular file `fd` of
// `size` bytes (as its fstat found it): a small file with its header in one
// send, a larger one through sendfile(), as much as the socket takes at
// once; the loop sends the rest in turns and closes `fd` then. Never more
// than `size` bytes, even if the file grows meanwhile. kSent or kShortSend
// (`fd` closed).
int streamFile(int socket, int fd, long long size, const char* path, const char* headerFailure,
               const char* dataFailure);
// The same with a header built by the caller, then `length` bytes of the
// file from byte `offset` (0 bytes: the header alone, as for HEAD).
int streamFile(int socket, int fd, std::string_view header, long long offset, long long length,
               const char* headerFailure, const char* dataFailure);

/* static_files.cpp */

extern std::array<char, kRootPathSize> rootPath;

// True if the path has a segment that is exactly "..".
bool hasParentSegment(std::string_view path);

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
// (FIFOs, devices and directories are refused), and gives its size. -1
// otherwise.
int openRegularFile(const char* path, long long& size);
// The same, with the modification time (Unix seconds) the same fstat gave.
int openRegularFile(const char* path, long long& size, long long& mtime);

// The file the request text names, with what its header lines ask of it:
// the whole, a part, only the header (HEAD), or that the client's copy is
// still good.
int serveStaticFile(int socket, std::string_view requestText, std::string_view headers);

/* response.cpp */

// "message: system error text" on standard error.
void reportSystemError(const char* message);
// "message: why" on standard error, for a failure that is not the system's.
void reportFailure(const char* message, const char* why);

/* console.cpp */

// A console line of the connection under way: kept in its block, which is
// printed whole when the connection ends.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pellux
