// The send paths against a kernel that behaves as the device's may: short
// sends, sendfile() refused part-way, files past 4 GiB. finishAnswer plays
// the loop's part. This binary is
// linked with --wrap=sendfile64, so each test can script what sendfile
// does; unscripted, it is the real one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "../core_fixture.h"
#include "server/server.h"

extern "C" ssize_t __real_sendfile64(int out, int in, off64_t* offset, size_t count);

namespace {

// The script: real calls until `failAfter` bytes went out, then `error`;
// or, with `pretend`, every call "sends" all it is asked for, nothing real.
struct Script {
    bool on = false;
    long long failAfter = -1;
    int error = 0;
    bool pretend = false;
    unsigned long long sentInAll = 0;
    size_t largestCount = 0;
    int calls = 0;
} script;

}  // namespace

extern "C" ssize_t __wrap_sendfile64(int out, int in, off64_t* offset, size_t count) {
    if (!script.on) return __real_sendfile64(out, in, offset, count);
    ++script.calls;
    script.largestCount = std::max(script.largestCount, count);
    if (script.pretend) {
        *offset += static_cast<off64_t>(count);
        script.sentInAll += count;
        return static_cast<ssize_t>(count);
    }
    if (script.failAfter >= 0 && static_cast<long long>(script.sentInAll) >= script.failAfter) {
        errno = script.error;
        return -1;
    }
    size_t want = count;
    if (script.failAfter >= 0)
        want = std::min<size_t>(count, static_cast<size_t>(script.failAfter) - script.sentInAll);
    ssize_t n = __real_sendfile64(out, in, offset, want);
    if (n > 0) script.sentInAll += static_cast<unsigned long long>(n);
    return n;
}

namespace pellux {
namespace {

struct ScriptOn {
    explicit ScriptOn(Script s) {
        script = s;
        script.on = true;
    }
    ~ScriptOn() { script = Script{}; }
};

// A connection whose server end does not block and holds little, as the
// loop's connections: sends come back short often.
struct SmallPair : SocketPair {
    SmallPair() {
        int small = 4096;
        ::setsockopt(server(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::fcntl(server(), F_SETFL, ::fcntl(server(), F_GETFL) | O_NONBLOCK);
    }
    // Reads everything in small bites until the server end closes.
    std::thread reader(std::string& into) const {
        int fd = client();
        return std::thread([fd, &into] {
            char chunk[1000];
            ssize_t n;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
                into.append(chunk, static_cast<std::size_t>(n));
        });
    }
};

TEST(SendPath, WhatASmallAnswerCouldNotSendAtOnceFollowsInOrder) {
    // The socket is full before the answer starts: the handler's send takes
    // what fits (perhaps nothing), the rest goes out in the loop's turns.
    SmallPair pair;
    std::string filler;
    char block[512];
    std::memset(block, 'f', sizeof block);
    ssize_t n;
    while ((n = ::send(pair.server(), block, sizeof block, 0)) > 0)
        filler.append(block, static_cast<std::size_t>(n));
    const std::string data = patternOf(kTailSize);
    ASSERT_TRUE(sendText(pair.server(), std::string_view(data.data(), data.size())));
    std::string got;
    std::thread reader = pair.reader(got);
    EXPECT_EQ(finishAnswer(pair.server()), ConnectionEvent::kAnswerSent);
    pair.closeServer();
    reader.join();
    EXPECT_EQ(got.size(), filler.size() + data.size());
    EXPECT_TRUE(got == filler + data);
}

TEST(SendPath, SendfileRefusedFallsBackToReadingFromWhereItStopped) {
    // Refused (some FUSE and older file systems), at once or part-way: read
    // and send instead, through short sends, from the byte where sendfile
    // stopped, never again from the file's first byte. Another error cuts
    // the body there.
    std::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const std::string data = patternOf(500000);
    writeFile(dir.file("f"), data);
    const std::string header = okHeader("text/html", std::to_string(data.size()));
    struct Case {
        int line;
        long long failAfter;
        int error;
        bool whole;
    } const cases[] = {
        {__LINE__, 0, EINVAL, true},      {__LINE__, 0, ENOSYS, true},
        {__LINE__, 70000, EINVAL, true},  {__LINE__, 70000, ENOSYS, true},
        {__LINE__, 70000, EIO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        int fd = ::open(dir.file("f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        SmallPair pair;
        std::string got;
        std::thread reader = pair.reader(got);
        ScriptOn on({false, c.failAfter, c.error});
        testing::internal::CaptureStderr();
        int status = streamFile(pair.server(), fd, static_cast<long long>(data.size()), nullptr,
                                "send header !", "send page !");
        int error = 0;
        ConnectionEvent end = finishAnswer(pair.server(), &error);
        std::string errors = testing::internal::GetCapturedStderr();
        pair.closeServer();
        reader.join();
        ASSERT_GE(got.size(), header.size());
        EXPECT_EQ(got.substr(0, header.size()), header);
        std::string body = got.substr(header.size());
        EXPECT_EQ(status, kSent);
        EXPECT_EQ(errors, "");
        if (c.whole) {
            EXPECT_EQ(end, ConnectionEvent::kAnswerSent);
            EXPECT_TRUE(body == data) << "the body is not the file";
        } else {
            EXPECT_EQ(end, ConnectionEvent::kPeerGone);
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(body.size(), static_cast<std::size_t>(c.failAfter));
            EXPECT_TRUE(body == data.substr(0, body.size())) << "the body started again";
        }
    }
}

TEST(SendPath, EachTurnAsksForAtMostATurnsWorth) {
    // A file past 4 GiB: on the device the count is 32 bits wide, and a turn
    // is bounded so that the others' turns come round.
    TempDir dir;
    writeFile(dir.file("f"), "x");
    const long long size = (5LL << 30) + 12345;
    int fd = ::open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    SocketPair pair;
    ScriptOn on({false, -1, 0, true});
    int status = streamFile(pair.server(), fd, size, nullptr, "send header !", "send page !");
    EXPECT_EQ(status, kSent);
    EXPECT_EQ(finishAnswer(pair.server()), ConnectionEvent::kAnswerSent);
    EXPECT_EQ(script.sentInAll, static_cast<unsigned long long>(size));
    EXPECT_EQ(script.largestCount, kTurnBytes);
    const long long turns = static_cast<long long>(kTurnBytes);
    EXPECT_EQ(script.calls, (size + turns - 1) / turns);
}

}  // namespace
}  // namespace pellux
