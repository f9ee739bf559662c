// Content types, the two response headers and streaming a file.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "server/server.h"

namespace pellux {
namespace {

/* mimeTypeFor */

struct MimeCase {
    int line;
    const char* path;
    const char* type;
};

TEST(MimeType, LastMatchingRowWins) {
    const MimeCase cases[] = {
        {__LINE__, nullptr, "text/html"},
        {__LINE__, "", "text/html"},
        {__LINE__, "/readme.txt", "text/html"},
        {__LINE__, "/index.html", " text/html"},  // the deliberate leading space
        {__LINE__, "/style.css", "text/css"},
        {__LINE__, "/app.js", "application/javascript"},
        {__LINE__, "/photo.jpg", "image/jpeg"},
        {__LINE__, "/logo.png", "image/png"},
        // Plain substring anywhere, later table rows replace earlier ones.
        {__LINE__, "/a.css.png", "image/png"},
        {__LINE__, "/a.png.css", "image/png"},
        {__LINE__, "/data.json", "application/javascript"},
        {__LINE__, "/page.html.js", "application/javascript"},
        {__LINE__, "/x.js/index.html", "application/javascript"},
        {__LINE__, "/style.css.map", "text/css"},
        {__LINE__, "/srv/site.css/readme.txt", "text/css"},  // the root counts too
        {__LINE__, "/index.htm", "text/html"},
        {__LINE__, "/photo.jpeg", "text/html"},
        {__LINE__, "/INDEX.HTML", "text/html"},  // case-sensitive
        {__LINE__, "/logo.PNG", "text/html"},
        {__LINE__, ".png", "image/png"},
        {__LINE__, "/png", "text/html"},
    };
    for (const MimeCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_STREQ(mimeTypeFor(c.path), c.type);
    }
}

/* buildOkHeader */

struct OkCase {
    int line;
    long long length;
    const char* path;
    std::string type;
    std::string lengthText;
};

TEST(OkHeader, ExactBytes) {
    const OkCase cases[] = {
        {__LINE__, 0, nullptr, "text/html", "0"},
        {__LINE__, 1, nullptr, "text/html", "1"},
        {__LINE__, 1024, "/style.css", "text/css", "1024"},
        {__LINE__, 9, "/index.html", " text/html", "9"},
        {__LINE__, 12, "/a.css.png", "image/png", "12"},
        {__LINE__, 5, "/data.json", "application/javascript", "5"},
        {__LINE__, 7, "/readme.txt", "text/html", "7"},
        {__LINE__, 2147483647LL, nullptr, "text/html", "2147483647"},
        {__LINE__, 2147483648LL, nullptr, "text/html", "2147483648"},
        {__LINE__, 3000000000LL, "/big.jpg", "image/jpeg", "3000000000"},
        {__LINE__, 4294967296LL, nullptr, "text/html", "4294967296"},
        {__LINE__, LLONG_MAX, "/x.js", "application/javascript", "9223372036854775807"},
    };
    for (const OkCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::string_view header = buildOkHeader(c.length, c.path);
        EXPECT_EQ(std::string(header), okHeader(c.type, c.lengthText));
        ASSERT_FALSE(header.empty());
        EXPECT_EQ(header.data()[header.size()], '\0');
    }
}

TEST(OkHeader, EachBuildReusesTheSameBuffer) {
    std::string_view first = buildOkHeader(1, nullptr);
    std::string_view second = buildOkHeader(22, "/a.png");
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(std::string(second), okHeader("image/png", "22"));
    // The rest of the buffer is zero-filled, even after a longer header.
    buildOkHeader(LLONG_MAX, "/x.js");
    std::string_view shorter = buildOkHeader(0, nullptr);
    for (std::size_t i = shorter.size(); i < kHeaderBufferSize; ++i) {
        ASSERT_EQ(shorter.data()[i], '\0') << i;
    }
}

TEST(OkHeader, PrintsNothing) {
    testing::internal::CaptureStdout();
    buildOkHeader(3, "/a.css");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

/* buildNotFoundHeader */

// Longest message that still fits the 512-byte buffer with its terminator.
const std::size_t kLongestMessage = kHeaderBufferSize - 1 - notFoundHeader("").size();

struct NotFoundCase {
    int line;
    std::string message;
    bool fits;
};

TEST(NotFoundHeader, ExactBytesAndConsoleLine) {
    const NotFoundCase cases[] = {
        {__LINE__, "FILE NOT FOUND!", true},
        {__LINE__, "User not approved !!", true},
        {__LINE__, "", true},
        {__LINE__, "100%s %d", true},  // the message is data, never a format
        {__LINE__, std::string(kLongestMessage, 'm'), true},
        {__LINE__, std::string(kLongestMessage + 1, 'm'), false},
        {__LINE__, std::string(2000, 'm'), false},
    };
    for (const NotFoundCase& c : cases) {
        SCOPED_TRACE(c.line);
        testing::internal::CaptureStdout();
        std::string_view header = buildNotFoundHeader(c.message.c_str());
        std::string got(header);
        std::string console = testing::internal::GetCapturedStdout();
        if (c.fits) {
            EXPECT_EQ(got, notFoundHeader(c.message));
            EXPECT_EQ(header.data()[header.size()], '\0');
        } else {
            EXPECT_TRUE(header.empty());
        }
        // The console line is printed whether or not the header fits.
        EXPECT_EQ(console, "Handle get page error: " + c.message + "! \n");
    }
}

TEST(NotFoundHeader, HasItsOwnBuffer) {
    testing::internal::CaptureStdout();
    std::string_view notFound = buildNotFoundHeader("FILE NOT FOUND!");
    testing::internal::GetCapturedStdout();
    std::string_view ok = buildOkHeader(3000000000LL, "/index.html");
    EXPECT_EQ(std::string(notFound), kFileNotFound);
    EXPECT_EQ(std::string(ok), okHeader(" text/html", "3000000000"));
    EXPECT_NE(notFound.data(), ok.data());
}
/* streamFile */

struct StreamCase {
    int line;
    std::size_t size;
    const char* path;
    std::string type;
};

const StreamCase kStreamCases[] = {
    {__LINE__, 0, nullptr, "text/html"},
    {__LINE__, 1, "/one.css", "text/css"},
    {__LINE__, 1000, "/style.css", "text/css"},
    {__LINE__, 1023, nullptr, "text/html"},
    {__LINE__, 1024, "/index.html", " text/html"},
    {__LINE__, 1025, "/a.png", "image/png"},
    {__LINE__, 2048, "/app.js", "application/javascript"},
    {__LINE__, 2500, "/style.css", "text/css"},
    {__LINE__, 10000, "/photo.jpg", "image/jpeg"},
};

TEST(StreamFile, SendsHeaderAndWholeFileThenCloses) {
    TempDir dir;
    for (const StreamCase& c : kStreamCases) {
        SCOPED_TRACE(c.line);
        const std::string content = patternOf(c.size);
        const std::string name = dir.file("f" + std::to_string(c.size));
        writeFile(name, content);
        int fd = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        SocketPair pair;
        testing::internal::CaptureStderr();
        int status = streamFile(pair.server(), fd, c.path, "send header !", "send page !");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(status, kSent);
        EXPECT_TRUE(isClosed(fd)) << "the file must be closed on return";
        pair.closeServer();
        std::string got = pair.drainClient();
        std::string expected = okHeader(c.type, std::to_string(c.size)) + content;
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "bytes on the wire differ";
    }
}

TEST(StreamFile, SendsTheHeaderThenChunksOf1024) {
    // On a SOCK_SEQPACKET pair every send arrives as its own record.
    TempDir dir;
    for (const StreamCase& c : kStreamCases) {
        SCOPED_TRACE(c.line);
        const std::string name = dir.file("g" + std::to_string(c.size));
        writeFile(name, patternOf(c.size));
        int fd = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        SocketPair pair(SOCK_SEQPACKET);
        EXPECT_EQ(streamFile(pair.server(), fd, c.path, "send header !", "send page !"), kSent);
        EXPECT_TRUE(isClosed(fd));
        std::vector<std::size_t> records;
        char record[8192];
        for (;;) {
            ssize_t n = ::recv(pair.client(), record, sizeof record, MSG_DONTWAIT);
            if (n < 0) break;
            // An empty last send (after a full last chunk) is allowed.
            if (n > 0) records.push_back(static_cast<std::size_t>(n));
        }
        std::vector<std::size_t> expected = {okHeader(c.type, std::to_string(c.size)).size()};
        for (std::size_t left = c.size; left > 0; left -= std::min<std::size_t>(left, 1024))
            expected.push_back(std::min<std::size_t>(left, 1024));
        EXPECT_EQ(records, expected);
    }
}

TEST(StreamFile, HeaderSendFailure) {
    std::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    writeFile(dir.file("f"), patternOf(2500));
    int fd = ::open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    SocketPair pair;
    pair.closeClient();  // the peer has gone
    testing::internal::CaptureStderr();
    int status = streamFile(pair.server(), fd, "/f.css", "send header !", "send page !");
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kShortSend);
    EXPECT_TRUE(isClosed(fd));
    EXPECT_EQ(errors, std::string("send header !: ") + std::strerror(EPIPE) + "\n");
}

TEST(StreamFile, DataSendFailure) {
    std::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const std::size_t size = 8 * 1024 * 1024;  // far more than the socket buffer holds
    writeFile(dir.file("big"), patternOf(size));
    int fd = ::open(dir.file("big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    SocketPair pair;
    // Nobody reads: once the buffer is full a send stalls and comes back short.
    struct timeval stall = {0, 200 * 1000};
    ASSERT_EQ(::setsockopt(pair.server(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall), 0);
    testing::internal::CaptureStderr();
    int status = streamFile(pair.server(), fd, nullptr, "send header to main page!",
                            "send data to main page!");
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kShortSend);
    EXPECT_TRUE(isClosed(fd));
    EXPECT_EQ(errors.rfind("send data to main page!: ", 0), 0u) << errors;
    EXPECT_EQ(errors.find("send header"), std::string::npos) << errors;
    pair.closeServer();
    std::string got = pair.drainClient();
    const std::string header = okHeader("text/html", std::to_string(size));
    ASSERT_GT(got.size(), header.size());
    EXPECT_LT(got.size(), header.size() + size);
    EXPECT_EQ(got.substr(0, header.size()), header);
    EXPECT_TRUE(got.substr(header.size()) == patternOf(size).substr(0, got.size() - header.size()));
}

}  // namespace
}  // namespace pellux
