// The request reader, over a real AF_UNIX stream pair, driven as the loop
// drives it: a read of what has arrived each time the socket is readable.
// What ends a read shows in its result, never in a measured time: the
// test's own limit is far longer than any script needs, so a read that
// must end by itself (a terminator, a close, a full buffer) but waits
// instead ends with kPending rather than hanging the run. The header's
// budget is the entry's (table_test.cpp).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/table.h"

namespace pellux {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Far longer than any script here takes, short enough to fail quickly.
constexpr int kScriptLimitMs = 5000;

const std::string kHeader = "GET /?get_page=index.html HTTP/1.1\r\nHost: device\r\n\r\n";

/* findHeaderEnd */

struct EndCase {
    int line;
    std::string data;
    std::size_t received;  // npos: the whole of data
    std::size_t searched;
    std::size_t end;
};

TEST(FindHeaderEnd, Table) {
    const std::size_t all = std::string::npos;
    const EndCase cases[] = {
        {__LINE__, "", all, 0, 0},
        {__LINE__, "\r\n\r\n", all, 0, 4},
        {__LINE__, kHeader, all, 0, kHeader.size()},
        {__LINE__, "GET / HTTP/1.1\r\n\r\nbody", all, 0, 18},
        {__LINE__, "a\r\n\r\nb\r\n\r\n", all, 0, 5},  // the first terminator counts
        {__LINE__, "GET / HTTP/1.1\r\n", all, 0, 0},
        {__LINE__, "\r\n\r", all, 0, 0},
        {__LINE__, "\n\r\n\r", all, 0, 0},
        {__LINE__, "\r\r\n\n", all, 0, 0},
        {__LINE__, "\n\n", all, 0, 0},
        {__LINE__, "\r\n\r\r\n\r\n", all, 0, 7},
        // Only the first `received` bytes are looked at.
        {__LINE__, "ab\r\n\r\n", 5, 0, 0},
        {__LINE__, "ab\r\n\r\n", 6, 0, 6},
        // The terminator straddles what was searched before.
        {__LINE__, "ab\r\n\r\n", 6, 3, 6},
        {__LINE__, "ab\r\n\r\n", 6, 4, 6},
        {__LINE__, "ab\r\n\r\n", 6, 5, 6},
        {__LINE__, "ab\r\n\r\n", 6, 2, 6},
        // Binary-safe over the received bytes.
        {__LINE__, std::string("a\0b\r\n\r\n", 7), all, 0, 7},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::size_t received = c.received == all ? c.data.size() : c.received;
        EXPECT_EQ(findHeaderEnd(c.data.data(), received, c.searched), c.end);
    }
}

TEST(FindHeaderEnd, EveryEarlierSearchedCountFindsTheSameEnd) {
    // Whatever was searched before (as long as it held no whole terminator),
    // the result is that of a search from the start.
    for (std::size_t at = 0; at + 4 <= 40; ++at) {
        std::string data(40, 'x');
        data.replace(at, 4, "\r\n\r\n");
        for (std::size_t received = at + 4; received <= data.size(); ++received) {
            for (std::size_t searched = 0; searched < at + 4; ++searched) {
                ASSERT_EQ(findHeaderEnd(data.data(), received, searched), at + 4)
                    << "at " << at << " received " << received << " searched " << searched;
            }
        }
    }
}

/* _readData */

// What the peer does, piece by piece.
struct Piece {
    std::string bytes;
    int delayMs = 0;          // wait this long before sending
    bool waitConsumed = true; // then wait until the reader has taken it
};

class ReaderPair {
public:
    ReaderPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) std::abort();
    }
    ~ReaderPair() {
        if (writer_.joinable()) writer_.join();
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    int reader() const { return fds_[0]; }

    // Bytes still queued for the reader.
    int pending() const {
        int n = 0;
        if (::ioctl(fds_[0], FIONREAD, &n) != 0) return -1;
        return n;
    }

    void sendNow(const std::string& bytes) {
        ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }
    void closePeer() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }

    // Sends the pieces from another thread; with `closeAfter` the peer then
    // closes its end.
    void play(std::vector<Piece> pieces, bool closeAfter = false) {
        writer_ = std::thread([this, pieces = std::move(pieces), closeAfter] {
            for (const Piece& p : pieces) {
                if (p.delayMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(p.delayMs));
                if (::send(fds_[1], p.bytes.data(), p.bytes.size(), 0) < 0) return;
                if (p.waitConsumed) waitUntilConsumed();
            }
            if (closeAfter) ::shutdown(fds_[1], SHUT_WR);
        });
    }

    // Reads as the loop does, within the test's limit, then waits for the
    // peer's script to end.
    ReadEnd read(RequestBuffer& buffer) {
        std::size_t received = 0;
        ReadEnd result;
        const auto start = Clock::now();
        while ((result = _readData(fds_[0], buffer, received)) == ReadEnd::kPending) {
            long long left = kScriptLimitMs - msSince(start);
            struct pollfd wait = {fds_[0], POLLIN, 0};
            if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) == 0) break;
        }
        readerDone_ = true;
        if (writer_.joinable()) writer_.join();
        return result;
    }

private:
    void waitUntilConsumed() const {
        // Bounded: a reader that has already given up never takes it.
        const auto start = Clock::now();
        while (pending() > 0 && !readerDone_ && msSince(start) < 2000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    int fds_[2] = {-1, -1};
    std::thread writer_;
    std::atomic<bool> readerDone_{false};
};

// The buffer holds exactly `text` and zeros after it.
void expectBufferHolds(const RequestBuffer& buffer, const std::string& text) {
    ASSERT_LE(text.size(), kMaxRequestBytes);
    EXPECT_TRUE(std::string(buffer.data(), text.size()) == text);
    for (std::size_t i = text.size(); i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], '\0') << "byte " << i;
    }
}

std::vector<Piece> piecesOf(const std::vector<std::string>& parts, int delayMs = 0) {
    std::vector<Piece> pieces;
    for (const std::string& part : parts) pieces.push_back({part, delayMs, true});
    return pieces;
}

struct ScriptCase {
    int line;
    std::vector<std::string> parts;
    bool closeAfter;
    ReadEnd result;
};

TEST(ReadData, Scripts) {
    const ScriptCase cases[] = {
        {__LINE__, {kHeader}, false, ReadEnd::kComplete},
        {__LINE__, {"GET / HTTP/1.1\r\n", "\r\n"}, false, ReadEnd::kComplete},
        {__LINE__, {"GET / HTTP/1.1", "\r\n\r\n"}, false, ReadEnd::kComplete},
        {__LINE__, {"GET / HTTP/1.1\r", "\n", "\r", "\n"}, false, ReadEnd::kComplete},
        {__LINE__, {"GET / HTTP/1.1\r\n\r", "\n"}, false, ReadEnd::kComplete},
        {__LINE__, {"GET / HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}, false, ReadEnd::kComplete},
        {__LINE__, {"\r\n\r\n"}, false, ReadEnd::kComplete},
        // Near misses, then the peer closes.
        {__LINE__, {"GET / HTTP/1.1\r\n\r", "x\n"}, true, ReadEnd::kClosed},
        {__LINE__, {"GET / HTTP/1.1\r\n", "\n\r"}, true, ReadEnd::kClosed},
        {__LINE__, {"GET / HTTP/1.1\n\n"}, true, ReadEnd::kClosed},
        // Peer closes before the header is complete, or at once.
        {__LINE__, {"GET / HTTP/1.1\r\n"}, true, ReadEnd::kClosed},
        {__LINE__, {}, true, ReadEnd::kClosed},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.line);
        ReaderPair pair;
        RequestBuffer buffer{};
        pair.play(piecesOf(c.parts), c.closeAfter);
        EXPECT_EQ(pair.read(buffer), c.result);
        std::string all;
        for (const std::string& part : c.parts) all += part;
        if (c.result == ReadEnd::kComplete) expectBufferHolds(buffer, all);
    }
}

TEST(ReadData, TerminatorSplitAtEveryPosition) {
    for (std::size_t cut = 1; cut < kHeader.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ReaderPair pair;
        RequestBuffer buffer{};
        pair.play(piecesOf({kHeader.substr(0, cut), kHeader.substr(cut)}));
        ASSERT_EQ(pair.read(buffer), ReadEnd::kComplete);
        expectBufferHolds(buffer, kHeader);
    }
}

TEST(ReadData, OneByteAtATime) {
    std::vector<std::string> bytes;
    for (char c : kHeader) bytes.emplace_back(1, c);
    ReaderPair pair;
    RequestBuffer buffer{};
    pair.play(piecesOf(bytes));
    ASSERT_EQ(pair.read(buffer), ReadEnd::kComplete);
    expectBufferHolds(buffer, kHeader);
}

struct SizeCase {
    int line;
    std::string data;  // sent at once, before the read starts
    ReadEnd result;
    std::size_t kept;  // bytes expected in the buffer afterwards
};

std::string filledTo(std::size_t size, const std::string& tail) {
    return std::string(size - tail.size(), 'a') + tail;
}

TEST(ReadData, Sizes) {
    const SizeCase cases[] = {
        // 3000 bytes at once: read in several pieces, still complete.
        {__LINE__, filledTo(3000, "\r\n\r\n"), ReadEnd::kComplete, 3000},
        // Terminator straddling the first 1024-byte read.
        {__LINE__, filledTo(1026, "\r\n\r\n"), ReadEnd::kComplete, 1026},
        {__LINE__, filledTo(1027, "\r\n\r\n"), ReadEnd::kComplete, 1027},
        {__LINE__, filledTo(2050, "\r\n\r\n"), ReadEnd::kComplete, 2050},
        // The largest header that fits: 4095 bytes ending with the terminator.
        {__LINE__, filledTo(4095, "\r\n\r\n"), ReadEnd::kComplete, 4095},
        {__LINE__, filledTo(4094, "\r\n\r\n"), ReadEnd::kComplete, 4094},
        // 4095 bytes with no terminator, or one that would need a 4096th byte.
        {__LINE__, std::string(4095, 'a'), ReadEnd::kTooLong, 4095},
        {__LINE__, filledTo(4096, "\r\n\r\n"), ReadEnd::kTooLong, 4095},
        {__LINE__, std::string(10000, 'a'), ReadEnd::kTooLong, 4095},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.line);
        ReaderPair pair;
        RequestBuffer buffer{};
        pair.sendNow(c.data);
        EXPECT_EQ(pair.read(buffer), c.result);
        expectBufferHolds(buffer, c.data.substr(0, c.kept));
        EXPECT_EQ(buffer[kMaxRequestBytes], '\0');
    }
}

TEST(ReadData, ReadsAtMost1024BytesAtATimeAndStopsAtTheTerminator) {
    // 3000 bytes in one send, terminator within the first 100: one read of at
    // most 1024 bytes finds it, and the rest stays unread in the socket.
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string data = head + std::string(3000 - head.size(), 'b');
    ReaderPair pair;
    RequestBuffer buffer{};
    pair.sendNow(data);
    ASSERT_EQ(pair.read(buffer), ReadEnd::kComplete);
    EXPECT_GE(pair.pending(), static_cast<int>(3000 - kReadChunk));
    std::size_t taken = 3000 - static_cast<std::size_t>(pair.pending());
    EXPECT_LE(taken, kReadChunk);
    EXPECT_GE(taken, head.size());
    expectBufferHolds(buffer, data.substr(0, taken));
}

TEST(ReadData, BodyIsNotWaitedFor) {
    // The announced body never comes: a reader that waited for it would run
    // out of budget.
    const std::string header = "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    ReaderPair pair;
    RequestBuffer buffer{};
    pair.sendNow(header);
    EXPECT_EQ(pair.read(buffer), ReadEnd::kComplete);
    expectBufferHolds(buffer, header);
}

TEST(ReadData, BodyInTheSameReadIsKeptButIgnored) {
    ReaderPair pair;
    RequestBuffer buffer{};
    const std::string request = "GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
    pair.sendNow(request);
    EXPECT_EQ(pair.read(buffer), ReadEnd::kComplete);
    EXPECT_EQ(pair.pending(), 0);
    expectBufferHolds(buffer, request);
}

/* handleConnection, readFailedBlock */

TEST(HandleConnection, AFailedReadGetsItsLinesAndNoReply) {
    const std::string handle =
        " I got a connection from (192.0.2.7 , 4321)\n[tessora] handle request!\n";
    struct Case {
        int line;
        ConnectionEnd end;
        std::string console;
    } const cases[] = {
        {__LINE__, ConnectionEnd::kReadFailed, handle + "[tessora] Error! read http request fail!\n"},
        {__LINE__, ConnectionEnd::kGaveWayReading,
         handle + "[tessora] Error! read http request gave way to a waiting connection!\n"},
        {__LINE__, ConnectionEnd::kRefused,
         handle +
             "[tessora] Error! read http request refused: its host holds the most connections!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char out[kFailedBlockSize];
        std::size_t n = readFailedBlock(Peer{0xc0000207, 4321}, c.end, out);
        EXPECT_EQ(std::string(out, n), c.console);
    }
    // The longest address and port fit.
    char out[kFailedBlockSize];
    std::size_t n = readFailedBlock(Peer{0xffffffff, 65535}, ConnectionEnd::kRefused, out);
    EXPECT_LT(n, sizeof out);
    EXPECT_EQ(std::string(out, n).find("(255.255.255.255 , 65535)"), 25u);
}

TEST(HandleConnection, ACompleteHeaderIsDispatched) {
    // No routes: a complete header goes to the static responder.
    const RouteTable noRoutes = {nullptr, 0, nullptr};
    const std::string request = "GET /no/such/file.png HTTP/1.1\r\n\r\n";
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    RequestBuffer buffer{};
    std::memcpy(buffer.data(), request.data(), request.size());
    Outbox& box = openOutbox();
    handleConnection(fds[0], Peer{0xc0000207, 4321}, buffer, noRoutes);
    takeOutbox();
    std::string console(box.block, box.blockLength);
    ::close(fds[0]);
    std::string reply;
    char chunk[1024];
    ssize_t n;
    while ((n = ::recv(fds[1], chunk, sizeof chunk, 0)) > 0)
        reply.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[1]);
    // The static responder also prints the composed path; the rest is exact.
    std::string others;
    std::size_t from = 0;
    while (from < console.size()) {
        std::size_t end = console.find('\n', from);
        end = end == std::string::npos ? console.size() : end + 1;
        std::string line = console.substr(from, end - from);
        if (line.rfind("<<<<<<<<<handle normal request : ", 0) != 0) others += line;
        from = end;
    }
    EXPECT_EQ(others,
              " I got a connection from (192.0.2.7 , 4321)\n[tessora] handle request!\n"
              "Handle get page error: FILE NOT FOUND!! \n");
    EXPECT_EQ(reply,
              "HTTP/1.1 404 NOT FOUND FILE NOT FOUND!\r\nContent-Type: text/html;charset=utf-8\r\n"
              "Content-Encoding: none\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace pellux
