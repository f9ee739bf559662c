// Content types, the two response headers and streaming a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "server/server.h"

namespace pellux {
namespace {

/* mimeTypeFor */

struct MimeCase {
    // Each row stores `__LINE__`, and SCOPED_TRACE prints it with a failure, so a wrong result
    // points to its own row in the table.
    int line;
    const char* path;
    const char* type;
};

// The fixed rows match case-sensitively anywhere in the path, and the name's own suffix counts
// only when none of them matched. So "/data.json" contains ".js" and gives application/javascript,
// while "/DATA.JSON" matches no fixed row and gets application/json from its suffix. "/a.png.css"
// gives image/png because the png row comes later in the table, wherever the two parts stand in
// the name.
TEST(MimeType, LastMatchingRowWins) {
    const MimeCase cases[] = {
        {__LINE__, nullptr, "text/html"},  // the endpoints' answers
        {__LINE__, "", "application/octet-stream"},
        {__LINE__, "/readme.txt", "text/plain"},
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
        {__LINE__, "/dir.css/file.txt", "text/css"},
        {__LINE__, ".png", "image/png"},
        // No fixed row: the name's own last suffix, in any case.
        {__LINE__, "/index.htm", "text/html"},
        {__LINE__, "/INDEX.HTML", "text/html"},  // no leading space here
        {__LINE__, "/photo.jpeg", "image/jpeg"},
        {__LINE__, "/logo.PNG", "image/png"},
        {__LINE__, "/PHOTO.JPG", "image/jpeg"},
        {__LINE__, "/DATA.JSON", "application/json"},
        {__LINE__, "/film.MKV", "video/x-matroska"},
        {__LINE__, "/song.tar.gz", "application/gzip"},
        {__LINE__, "/notes.txt", "text/plain"},
        // Never from a directory's name, never a page by default.
        {__LINE__, "/png", "application/octet-stream"},
        {__LINE__, "/videos.mp4/clip", "application/octet-stream"},
        {__LINE__, "/pages.htm/notes", "application/octet-stream"},
        {__LINE__, "/music.mp3/", "application/octet-stream"},
        {__LINE__, "/readme", "application/octet-stream"},
        {__LINE__, "/setup.exe", "application/octet-stream"},
        {__LINE__, "/file.", "application/octet-stream"},
        {__LINE__, "/file.txt.", "application/octet-stream"},
        {__LINE__, "/.TXT", "text/plain"},
    };
    for (const MimeCase& c : cases) {
        SCOPED_TRACE(c.line);
        // EXPECT_STREQ compares the characters, not the pointers, so the leading space of "
        // text/html" has to be there for "/index.html" and absent for "/INDEX.HTML".
        EXPECT_STREQ(mimeTypeFor(c.path), c.type);
    }
}

/* buildOkHeader */

struct OkCase {
    int line;
    long long length;
    const char* path;
    std::string type;
    // The expected digits are written out by hand instead of being converted from `length`, so a
    // fault in number formatting cannot cancel itself out.
    std::string lengthText;
};

// The large lengths sit at the edges of narrower integers. 2147483648 is one more than a signed
// 32-bit value holds, and 4294967296 is 2^32, which would print as 0 if it were cut to 32 bits.
// LLONG_MAX gives the longest number a length can have, 19 digits.
TEST(OkHeader, ExactBytes) {
    const OkCase cases[] = {
        {__LINE__, 0, nullptr, "text/html", "0"},
        {__LINE__, 1, nullptr, "text/html", "1"},
        {__LINE__, 1024, "/style.css", "text/css", "1024"},
        {__LINE__, 9, "/index.html", " text/html", "9"},
        {__LINE__, 12, "/a.css.png", "image/png", "12"},
        {__LINE__, 5, "/data.json", "application/javascript", "5"},
        {__LINE__, 7, "/readme.txt", "text/plain", "7"},
        {__LINE__, 2147483647LL, nullptr, "text/html", "2147483647"},
        {__LINE__, 2147483648LL, nullptr, "text/html", "2147483648"},
        {__LINE__, 3000000000LL, "/big.jpg", "image/jpeg", "3000000000"},
        {__LINE__, 4294967296LL, nullptr, "text/html", "4294967296"},
        {__LINE__, LLONG_MAX, "/x.js", "application/javascript", "9223372036854775807"},
    };
    for (const OkCase& c : cases) {
        SCOPED_TRACE(c.line);
        // The view points into a buffer that the next build overwrites, so it must be checked
        // before the loop goes round again.
        std::string_view header = buildOkHeader(c.length, c.path);
        EXPECT_EQ(std::string(header), okHeader(c.type, c.lengthText));
        // An empty view need not point at a buffer at all, so this stops the test before the next
        // check reads one byte past the end of the view.
        ASSERT_FALSE(header.empty());
        EXPECT_EQ(header.data()[header.size()], '\0');
    }
}

// Once the second header is built, `first` shows the second header's bytes under its old length.
// Only its address is still meaningful, and that is all the test compares.
TEST(OkHeader, EachBuildReusesTheSameBuffer) {
    std::string_view first = buildOkHeader(1, nullptr);
    std::string_view second = buildOkHeader(22, "/a.png");
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(std::string(second), okHeader("image/png", "22"));
    // The rest of the buffer is zero-filled, even after a longer header.
    buildOkHeader(LLONG_MAX, "/x.js");
    // The LLONG_MAX header just built is longer than this one, so writing only a terminator would
    // leave its tail behind. The loop starts at size(), which means it covers the terminator as
    // well as the rest up to kHeaderBufferSize.
    std::string_view shorter = buildOkHeader(0, nullptr);
    for (std::size_t i = shorter.size(); i < kHeaderBufferSize; ++i) {
        ASSERT_EQ(shorter.data()[i], '\0') << i;
    }
}

// This is the difference from buildNotFoundHeader, which prints a console line for each header it
// is asked for.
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
    // False when header, message and terminator together pass kHeaderBufferSize. The builder then
    // returns an empty view, not a shortened header.
    bool fits;
};

// A message of kLongestMessage characters makes a header of 511 bytes, and the terminator takes
// the 512th. One more character leaves no room for the terminator, so that row expects nothing.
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
        // The console line is printed during the build, so the capture has to start before the
        // call and end before the text is compared.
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

// The order matters: the OK header is built after the not-found one, and only then is the first
// one read. With a shared buffer `notFound` would by now show the bytes of the OK header.
TEST(NotFoundHeader, HasItsOwnBuffer) {
    testing::internal::CaptureStdout();
    std::string_view notFound = buildNotFoundHeader("FILE NOT FOUND!");
    // The captured line is thrown away, as another test checks it, but the capture still has to be
    // ended so that a later one can start.
    testing::internal::GetCapturedStdout();
    std::string_view ok = buildOkHeader(3000000000LL, "/index.html");
    EXPECT_EQ(std::string(notFound), kFileNotFound);
    EXPECT_EQ(std::string(ok), okHeader(" text/html", "3000000000"));
    EXPECT_NE(notFound.data(), ok.data());
}

/* streamFile */

struct StreamCase {
    int line;
    // Used both as the size of the file written and as the length announced in the header, so in
    // these rows the two agree.
    std::size_t size;
    const char* path;
    std::string type;
};

// Two tests share these rows. The sizes gather around 1024 because a file up to that size travels
// in the same send as its header; 1023, 1024 and 1025 check both sides of that limit.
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
        // streamFile takes over this descriptor and closes it, so the test never closes it itself
        // and checks with isClosed instead.
        int fd = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        SocketPair pair;
        // The capture spans both streamFile and finishAnswer, so a complaint from either of them
        // fails the row.
        testing::internal::CaptureStderr();
        int status = streamFile(pair.server(), fd, static_cast<long long>(c.size), c.path,
                                "send header !", "send page !");
        // streamFile may leave part of the answer for later turns, and finishAnswer carries it to
        // its end. Nobody reads the client's side until afterwards, so the largest row, 10000
        // bytes and its header, has to fit in the socket's buffer.
        EXPECT_EQ(finishAnswer(pair.server()), ConnectionEvent::kAnswerSent);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(status, kSent);
        EXPECT_TRUE(isClosed(fd)) << "the file must be closed once sent";
        pair.closeServer();
        std::string got = pair.drainClient();
        std::string expected = okHeader(c.type, std::to_string(c.size)) + content;
        EXPECT_EQ(got.size(), expected.size());
        // The comparison is made inside EXPECT_TRUE, so a mismatch prints this message and not
        // thousands of bytes of content. The size check before it tells a short answer from a
        // corrupted one.
        EXPECT_TRUE(got == expected) << "bytes on the wire differ";
    }
}

// This overload takes a finished header, an offset and a length, and does not look up a type. No
// row asks for more than the 30000 bytes hold: 29999 with length 1 is the last byte, and 12345
// with length 17655 ends exactly at the end.
TEST(StreamFile, SendsThePartAskedForAfterAGivenHeader) {
    TempDir dir;
    const std::string content = patternOf(30000);
    const std::string name = dir.file("part");
    writeFile(name, content);
    struct Case {
        int line;
        long long offset;
        long long length;
    };
    const Case cases[] = {
        {__LINE__, 0, 0},          // the header alone (HEAD, 304, 416)
        {__LINE__, 0, 1},
        {__LINE__, 0, 1024},       // read in after the header
        {__LINE__, 0, 1025},
        {__LINE__, 1, 1},          // from an offset: the kernel's copy
        {__LINE__, 100, 100},
        {__LINE__, 29999, 1},
        {__LINE__, 1000, 15000},
        {__LINE__, 0, 29999},
        {__LINE__, 12345, 30000 - 12345},
    };
    // streamFile must send this text as it is, so it need not be a complete header; it has no
    // Content-Length, for example.
    const std::string header = "HTTP/1.1 206 Partial Content\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        int fd = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        SocketPair pair;
        testing::internal::CaptureStderr();
        int status = streamFile(pair.server(), fd, header, c.offset, c.length, "send header !",
                                "send page !");
        EXPECT_EQ(finishAnswer(pair.server()), ConnectionEvent::kAnswerSent);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(status, kSent);
        EXPECT_TRUE(isClosed(fd));
        pair.closeServer();
        std::string got = pair.drainClient();
        std::string expected =
            header + content.substr(static_cast<std::size_t>(c.offset),
                                    static_cast<std::size_t>(c.length));
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "bytes on the wire differ";
    }
}

TEST(StreamFile, ASmallFileGoesOutWithItsHeaderInOneSend) {
    // On a SOCK_SEQPACKET pair every send arrives as its own record.
    TempDir dir;
    for (const StreamCase& c : kStreamCases) {
        // Larger files are left out because their body does not have to fit in the send that
        // carries the header.
        if (c.size > 1024) continue;
        SCOPED_TRACE(c.line);
        const std::string name = dir.file("g" + std::to_string(c.size));
        writeFile(name, patternOf(c.size));
        int fd = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        SocketPair pair(SOCK_SEQPACKET);
        // finishAnswer is not called here, so the whole answer has to leave during this one call.
        EXPECT_EQ(streamFile(pair.server(), fd, static_cast<long long>(c.size), c.path,
                             "send header !", "send page !"),
                  kSent);
        std::vector<std::size_t> records;
        // A header is under 512 bytes and the body at most 1024, so 8192 holds a whole record. A
        // buffer that is too small would cut the record and give a wrong size.
        char record[8192];
        ssize_t n;
        // An empty queue makes recv return -1 and ends the loop, while a stray empty send would
        // return 0 and be counted as a record. The server's end must stay open until then: after a
        // close recv would keep returning 0 and the loop would not end.
        while ((n = ::recv(pair.client(), record, sizeof record, MSG_DONTWAIT)) >= 0)
            records.push_back(static_cast<std::size_t>(n));
        // The braces make a list with one element, the total size, and not a vector with that many
        // zeros. A header sent apart from its body would give two records and fail.
        EXPECT_EQ(records, std::vector<std::size_t>{
                               okHeader(c.type, std::to_string(c.size)).size() + c.size});
    }
}

TEST(StreamFile, NeverMoreThanTheSizeItWasGivenNorPastTheEnd) {
    // The file grew after its size was taken, or shrank: the body is cut at
    // the announced length, or stops short of it.
    TempDir dir;
    struct Case {
        int line;
        std::size_t actual;
        std::size_t announced;
        // Whether the announced length can be reached, not whether the whole file goes out: with
        // 5000 bytes on disk and 1024 announced, the answer is complete after 1024.
        bool whole;
    } const cases[] = {
        {__LINE__, 100, 10, true},         {__LINE__, 5000, 1024, true},
        {__LINE__, 300000, 200000, true},  {__LINE__, 10, 100, false},
        {__LINE__, 100000, 200000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Two rows on one source line get the same file name. The row with 10 bytes follows one
        // with 300000 under that name, so it relies on writeFile leaving only the new content.
        const std::string name = dir.file("h" + std::to_string(c.line));
        writeFile(name, patternOf(c.actual));
        int fd = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        SocketPair pair;
        // The thread reads while the server sends, since up to 200000 bytes may be more than the
        // socket holds. It uses `pair` and `c` by reference, so it must be joined inside this
        // iteration. An ASSERT placed before the join could return early and destroy a running
        // thread, which ends the process.
        std::thread reader([&pair, &c] {
            std::string got;
            char chunk[65536];
            ssize_t n;
            while ((n = ::recv(pair.client(), chunk, sizeof chunk, 0)) > 0)
                got.append(chunk, static_cast<std::size_t>(n));
            std::string header = okHeader("text/html", std::to_string(c.announced));
            std::size_t body = std::min(c.actual, c.announced);
            EXPECT_EQ(got.size(), header.size() + body);
            EXPECT_TRUE(got == header + patternOf(c.actual).substr(0, body));
        });
        int status = streamFile(pair.server(), fd, static_cast<long long>(c.announced), nullptr,
                                "send header !", "send page !");
        // A file that shrank ends its answer early and quietly, at once or
        // in a later turn.
        ConnectionEvent end = finishAnswer(pair.server());
        // A file that is too short may show in the status of the first call or in the event of a
        // later turn, so the two are judged together. Only a row with enough bytes may pass both.
        EXPECT_EQ(status == kSent && end == ConnectionEvent::kAnswerSent, c.whole);
        EXPECT_TRUE(isClosed(fd));
        // Closing the server's end is what makes the reader's recv return 0. If the join came
        // first, it would wait for ever.
        pair.closeServer();
        reader.join();
    }
}

// The kernel refuses sendfile() for some files (some FUSE and older file
// systems): a child process whose sendfile() fails with that error, by a
// seccomp filter, still sends the whole file.
#if defined(__x86_64__) || defined(__arm__)
int sendfileRefusedWith(int error, int socket, int fd, long long size) {
#if defined(__x86_64__)
    const std::uint32_t arch = AUDIT_ARCH_X86_64;
    const std::uint32_t call = __NR_sendfile;
#else
    const std::uint32_t arch = AUDIT_ARCH_ARM;
    const std::uint32_t call = __NR_sendfile64;
#endif
    // The two jump numbers count the instructions to skip when the test holds and when it does
    // not. Another architecture skips 3 and lands on ALLOW, and another call skips 1 to the same
    // place. The architecture comes first because a call number means something only within it.
    // The error travels in the low bits of the ERRNO verdict.
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    // An installed filter cannot be taken off again, so it goes into a child process and the tests
    // that follow keep their sendfile().
    pid_t child = ::fork();
    if (child == 0) {
        // Without no_new_privs the kernel refuses a filter from an unprivileged process. Exit
        // status 100 tells the caller that no filter could be installed. The child leaves through
        // _exit, so it does not run the parent's cleanup or write out buffered output a second
        // time.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
            ::_exit(100);
        int status = streamFile(socket, fd, size, nullptr, "send header !", "send page !");
        ::_exit(status == kSent && finishAnswer(socket) == ConnectionEvent::kAnswerSent ? kSent : 1);
    }
    int status = 0;
    // A failed fork or a child ended by a signal gives -1, which cannot be confused with an exit
    // status, as those run from 0 to 255.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(StreamFile, FallsBackToReadAndSendWhereSendfileIsRefused) {
    TempDir dir;
    const std::size_t size = 100000;
    writeFile(dir.file("f"), patternOf(size));
    for (int error : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(error);
        int fd = ::open(dir.file("f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        SocketPair pair;
        std::string got;
        std::thread reader([&pair, &got] {
            char chunk[65536];
            ssize_t n;
            while ((n = ::recv(pair.client(), chunk, sizeof chunk, 0)) > 0)
                got.append(chunk, static_cast<std::size_t>(n));
        });
        // The child closes only its own copy of the descriptor, so here, unlike in the other
        // tests, the parent has to close the file itself.
        int status = sendfileRefusedWith(error, pair.server(), fd, static_cast<long long>(size));
        ::close(fd);
        // The child has ended by now and its copy of the socket with it. Closing the parent's copy
        // closes the last one, so the reader sees the end and can be joined.
        pair.closeServer();
        reader.join();
        // GTEST_SKIP returns from the test, so it has to come after the join. `got` is also read
        // only after that, when the reader no longer writes to it.
        if (status == 100) GTEST_SKIP() << "no seccomp filter here (an emulator?)";
        EXPECT_EQ(status, kSent);
        EXPECT_TRUE(got == okHeader("text/html", std::to_string(size)) + patternOf(size));
    }
}
#endif

TEST(StreamFile, HeaderSendFailure) {
    // By default, writing to a peer that has gone raises SIGPIPE and ends the process. With the
    // signal ignored the write fails with EPIPE, which the test can then check.
    std::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    writeFile(dir.file("f"), patternOf(2500));
    int fd = ::open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    SocketPair pair;
    pair.closeClient();  // the peer has gone
    testing::internal::CaptureStderr();
    int status = streamFile(pair.server(), fd, 2500, "/f.css", "send header !", "send page !");
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kShortSend);
    EXPECT_TRUE(isClosed(fd));
    // Here the handler itself reports the failure, since it happens during its own call: the
    // message it was given, then the system's text for EPIPE. The file is closed on this path too.
    EXPECT_EQ(errors, std::string("send header !: ") + std::strerror(EPIPE) + "\n");
}

TEST(StreamFile, WhatTheSocketDoesNotTakeAtOnceIsLeftToTheLoop) {
    std::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const std::size_t size = 8 * 1024 * 1024;  // far more than the socket buffer holds
    writeFile(dir.file("big"), patternOf(size));
    int fd = ::open(dir.file("big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    SocketPair pair;
    // In non-blocking mode a send takes what fits and returns. On a blocking socket this call
    // could wait for ever, because nobody is reading.
    ASSERT_EQ(::fcntl(pair.server(), F_SETFL, O_NONBLOCK), 0);
    testing::internal::CaptureStderr();
    // Nobody reads: the handler returns at once, the file still open.
    int status = streamFile(pair.server(), fd, static_cast<long long>(size), nullptr,
                            "send header to main page!", "send data to main page!");
    // kSent means that the handler has done its part, not that the client has everything. The
    // descriptor stays open because later turns still read the rest of the file from it.
    EXPECT_EQ(status, kSent);
    EXPECT_FALSE(isClosed(fd));
    std::string got = pair.drainClient();
    const std::string header = okHeader("text/html", std::to_string(size));
    ASSERT_GT(got.size(), header.size());
    // Less than the whole answer must have arrived. Otherwise nothing would be left to send, and
    // the next turn could not run into the closed client.
    EXPECT_LT(got.size(), header.size() + size);
    EXPECT_EQ(got.substr(0, header.size()), header);
    // Then the client goes: the next turn says so, with the reason.
    pair.closeClient();
    int error = 0;
    // The reason comes back through the pointer and not on stderr. Giving up on the client also
    // has to close the file, which the check below makes sure of.
    EXPECT_EQ(finishAnswer(pair.server(), &error), ConnectionEvent::kPeerGone);
    EXPECT_EQ(error, EPIPE);
    EXPECT_TRUE(isClosed(fd));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the loop reports, not the handler";
}

}  // namespace
}  // namespace pellux
