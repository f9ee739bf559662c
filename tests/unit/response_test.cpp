// Content types, the two response headers, path composition,
// opening files and streaming them.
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

#include "server/server.h"

namespace pellux {
namespace {

// The 200 header as clients expect it, built independently of the
// server's format string.
std::string okHeader(const std::string& type, const std::string& length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
           ";charset=utf-8\r\nContent-Encoding: none\r\nConnection: Close\r\nContent-Length: " +
           length + "\r\n\r\n";
}

std::string notFoundHeader(const std::string& message) {
    return "HTTP/1.1 404 NOT FOUND " + message +
           "\r\nContent-Type: text/html;charset=utf-8\r\nContent-Encoding: none\r\n"
           "Content-Length: 0\r\n\r\n";
}

const std::string kFileNotFound = notFoundHeader("FILE NOT FOUND!");

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/pellux_unit_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) std::abort();
        path_ = made;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// Every byte value, so that nothing is treated as text on the way.
std::string patternOf(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return s;
}

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// The lowest free descriptor number: equal before and after means no leak.
int lowestFreeFd() {
    int probe = ::dup(0);
    ::close(probe);
    return probe;
}

struct SocketPair {
    int fds[2] = {-1, -1};
    explicit SocketPair(int type = SOCK_STREAM) {
        if (::socketpair(AF_UNIX, type, 0, fds) != 0) std::abort();
    }
    ~SocketPair() {
        closeServer();
        closeClient();
    }
    int server() const { return fds[0]; }
    int client() const { return fds[1]; }
    void closeServer() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void closeClient() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    // Everything the server side sent; the server end must be closed first.
    std::string drainClient() const {
        std::string all;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::recv(fds[1], chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            all.append(chunk, static_cast<std::size_t>(n));
        }
        return all;
    }
};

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

/* hasParentSegment */

struct ParentCase {
    int line;
    const char* path;
    bool parent;
};

TEST(ParentSegment, OnlyExactTwoDots) {
    const ParentCase cases[] = {
        {__LINE__, "", false},
        {__LINE__, "..", true},
        {__LINE__, "/..", true},
        {__LINE__, "../", true},
        {__LINE__, "/../", true},
        {__LINE__, "../x", true},
        {__LINE__, "/../etc/passwd", true},
        {__LINE__, "/a/../b", true},
        {__LINE__, "a/..", true},
        {__LINE__, "//..//", true},
        {__LINE__, "/a/b/c/..", true},
        {__LINE__, "..a", false},
        {__LINE__, "a..", false},
        {__LINE__, "/..a/b", false},
        {__LINE__, "/a../b", false},
        {__LINE__, "/a/b..", false},
        {__LINE__, "/...", false},
        {__LINE__, "/....", false},
        {__LINE__, "/.", false},
        {__LINE__, "/./a", false},
        {__LINE__, ".", false},
        {__LINE__, "/%2e%2e/x", false},  // nothing is ever decoded
        {__LINE__, "/..\\x", false},
        {__LINE__, "index.html", false},
        {__LINE__, "/", false},
    };
    for (const ParentCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(hasParentSegment(c.path), c.parent) << c.path;
    }
}

/* composeStaticPath */

struct ComposeCase {
    int line;
    std::string root;
    std::string text;
    PathResult result;
    std::string path;  // expected holder contents (empty when refused)
};

const char* nameOf(PathResult r) {
    switch (r) {
        case PathResult::kComposed: return "kComposed";
        case PathResult::kParentSegment: return "kParentSegment";
        case PathResult::kNoTarget: return "kNoTarget";
        case PathResult::kTooLong: return "kTooLong";
    }
    return "?";
}

TEST(ComposeStaticPath, Table) {
    const std::string r = "/srv/www";
    const std::string t = "/mnt/sda1/tessora/";
    // "/r" + target: 511 characters fit the 512-byte holder, 512 do not.
    const std::string fits = "/" + std::string(508, 'a');     // 2 + 509 = 511
    const std::string tooLong = "/" + std::string(509, 'a');  // 2 + 510 = 512
    const std::string parentTooLong = "/../" + std::string(506, 'a');  // 2 + 510
    const ComposeCase cases[] = {
        {__LINE__, r, "GET /index.html", PathResult::kComposed, r + "/index.html"},
        {__LINE__, t, "GET /index.html", PathResult::kComposed, t + "/index.html"},
        {__LINE__, r, "GET /", PathResult::kComposed, r + "/"},
        {__LINE__, r, "GET /page.html?x=1", PathResult::kComposed, r + "/page.html"},
        {__LINE__, r, "GET /x?../../etc/passwd", PathResult::kComposed, r + "/x"},
        {__LINE__, r, "GET /a?b?c", PathResult::kComposed, r + "/a"},
        {__LINE__, r, "GET /a%20b", PathResult::kComposed, r + "/a%20b"},
        {__LINE__, r, "GET /%2e%2e/x", PathResult::kComposed, r + "/%2e%2e/x"},
        {__LINE__, r, "GET /a b", PathResult::kComposed, r + "/a b"},
        {__LINE__, r, "POST /x", PathResult::kComposed, r + "/x"},
        {__LINE__, r, "GET /..a", PathResult::kComposed, r + "/..a"},
        {__LINE__, r, "GET /a..", PathResult::kComposed, r + "/a.."},
        {__LINE__, r, "GET /a../..b/...", PathResult::kComposed, r + "/a../..b/..."},
        // Parent segments: composed, but refused.
        {__LINE__, r, "GET /..", PathResult::kParentSegment, r + "/.."},
        {__LINE__, r, "GET /../etc/passwd", PathResult::kParentSegment, r + "/../etc/passwd"},
        {__LINE__, r, "GET /a/../b", PathResult::kParentSegment, r + "/a/../b"},
        {__LINE__, r, "GET /a/..", PathResult::kParentSegment, r + "/a/.."},
        {__LINE__, r, "GET /a/..?x=1", PathResult::kParentSegment, r + "/a/.."},
        {__LINE__, r, "GET //../", PathResult::kParentSegment, r + "//../"},
        // No target, or one without the leading '/'.
        {__LINE__, r, "", PathResult::kNoTarget, ""},
        {__LINE__, r, "GET", PathResult::kNoTarget, ""},
        {__LINE__, r, "GET ", PathResult::kNoTarget, ""},
        {__LINE__, r, "GET ?a=1", PathResult::kNoTarget, ""},
        {__LINE__, r, "GET index.html", PathResult::kNoTarget, ""},
        {__LINE__, r, "GET ../x", PathResult::kNoTarget, ""},
        {__LINE__, r, "GET  /x", PathResult::kNoTarget, ""},  // the target is " /x"
        // Length: exactly 511 characters fit, 512 do not; the query never counts.
        {__LINE__, "/r", "GET " + fits, PathResult::kComposed, "/r" + fits},
        {__LINE__, "/r", "GET " + fits + "?" + std::string(100, 'q'), PathResult::kComposed,
         "/r" + fits},
        {__LINE__, "/r", "GET " + tooLong, PathResult::kTooLong, ""},
        {__LINE__, "/r", "GET " + parentTooLong, PathResult::kTooLong, ""},
        {__LINE__, std::string(127, 'R'), "GET /" + std::string(383, 'a'), PathResult::kComposed,
         std::string(127, 'R') + "/" + std::string(383, 'a')},
        {__LINE__, std::string(127, 'R'), "GET /" + std::string(384, 'a'), PathResult::kTooLong,
         ""},
    };
    for (const ComposeCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::array<char, kPathSize> out;
        out.fill('#');  // must be zero-filled by the call
        PathResult got = composeStaticPath(c.root, c.text, out);
        EXPECT_STREQ(nameOf(got), nameOf(c.result));
        EXPECT_EQ(std::string(out.data(), ::strnlen(out.data(), out.size())), c.path);
        for (std::size_t i = c.path.size(); i < out.size(); ++i) {
            ASSERT_EQ(out[i], '\0') << "byte " << i;
        }
    }
}

/* openRegularFile */

TEST(OpenRegularFile, OnlyRegularFiles) {
    TempDir dir;
    writeFile(dir.file("plain.txt"), "abc");
    writeFile(dir.file("empty"), "");
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(dir.file("plain.txt").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("sub").c_str(), dir.file("dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);

    struct Case {
        int line;
        std::string path;
        bool opens;
    };
    const Case cases[] = {
        {__LINE__, dir.file("plain.txt"), true},
        {__LINE__, dir.file("empty"), true},
        {__LINE__, dir.file("link"), true},
        {__LINE__, dir.file("sub"), false},
        {__LINE__, dir.file("sub/"), false},
        {__LINE__, dir.path(), false},
        {__LINE__, dir.file("dirlink"), false},
        {__LINE__, dir.file("dangling"), false},
        {__LINE__, dir.file("missing"), false},
        {__LINE__, dir.file("plain.txt/x"), false},
        {__LINE__, "/dev/null", false},
        {__LINE__, "/dev/zero", false},
        {__LINE__, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        int before = lowestFreeFd();
        long long size = -1;
        int fd = openRegularFile(c.path.c_str(), size);
        EXPECT_EQ(fd >= 0, c.opens) << c.path;
        if (fd >= 0) {
            struct stat st;
            EXPECT_EQ(::stat(c.path.c_str(), &st), 0);
            EXPECT_EQ(size, static_cast<long long>(st.st_size));
            char byte;
            EXPECT_GE(::read(fd, &byte, 1), 0);
            ::close(fd);
        }
        EXPECT_EQ(lowestFreeFd(), before) << "descriptor leaked";
    }
}

TEST(OpenRegularFile, FifoDoesNotBlock) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    int before = lowestFreeFd();
    auto result = std::async(std::launch::async, [&] {
        long long size;
        return openRegularFile(fifo.c_str(), size);
    });
    if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        ADD_FAILURE() << "openRegularFile blocked on a FIFO with no writer";
        // Release the blocked open so that the test can end.
        int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        int fd = result.get();
        if (fd >= 0) ::close(fd);
        if (unblock >= 0) ::close(unblock);
        return;
    }
    EXPECT_EQ(result.get(), -1);
    EXPECT_EQ(lowestFreeFd(), before) << "descriptor leaked";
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
        int status = streamFile(pair.server(), fd, static_cast<long long>(c.size), c.path,
                                "send header !", "send page !");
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

TEST(StreamFile, ASmallFileGoesOutWithItsHeaderInOneSend) {
    // On a SOCK_SEQPACKET pair every send arrives as its own record.
    TempDir dir;
    for (const StreamCase& c : kStreamCases) {
        if (c.size > 1024) continue;
        SCOPED_TRACE(c.line);
        const std::string name = dir.file("g" + std::to_string(c.size));
        writeFile(name, patternOf(c.size));
        int fd = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        SocketPair pair(SOCK_SEQPACKET);
        EXPECT_EQ(streamFile(pair.server(), fd, static_cast<long long>(c.size), c.path,
                             "send header !", "send page !"),
                  kSent);
        std::vector<std::size_t> records;
        char record[8192];
        ssize_t n;
        while ((n = ::recv(pair.client(), record, sizeof record, MSG_DONTWAIT)) >= 0)
            records.push_back(static_cast<std::size_t>(n));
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
        int status;
    } const cases[] = {
        {__LINE__, 100, 10, kSent},          {__LINE__, 5000, 1024, kSent},
        {__LINE__, 300000, 200000, kSent},   {__LINE__, 10, 100, kShortSend},
        {__LINE__, 100000, 200000, kShortSend},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string name = dir.file("h" + std::to_string(c.line));
        writeFile(name, patternOf(c.actual));
        int fd = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        SocketPair pair;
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
        EXPECT_EQ(streamFile(pair.server(), fd, static_cast<long long>(c.announced), nullptr,
                             "send header !", "send page !"),
                  c.status);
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
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    pid_t child = ::fork();
    if (child == 0) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
            ::_exit(100);
        ::_exit(streamFile(socket, fd, size, nullptr, "send header !", "send page !"));
    }
    int status = 0;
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
        int status = sendfileRefusedWith(error, pair.server(), fd, static_cast<long long>(size));
        ::close(fd);
        pair.closeServer();
        reader.join();
        if (status == 100) GTEST_SKIP() << "no seccomp filter here (an emulator?)";
        EXPECT_EQ(status, kSent);
        EXPECT_TRUE(got == okHeader("text/html", std::to_string(size)) + patternOf(size));
    }
}
#endif

TEST(StreamFile, HeaderSendFailure) {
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
    // Nobody reads: once the buffer is full every send slice comes back
    // without progress, and after ten of them the send is given up.
    struct timeval stall = {0, 100 * 1000};
    ASSERT_EQ(::setsockopt(pair.server(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall), 0);
    testing::internal::CaptureStderr();
    int status = streamFile(pair.server(), fd, static_cast<long long>(size), nullptr,
                            "send header to main page!", "send data to main page!");
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kShortSend);
    EXPECT_TRUE(isClosed(fd));
    EXPECT_EQ(errors, std::string("send data to main page!: ") + std::strerror(ETIMEDOUT) + "\n");
    EXPECT_EQ(errors.find("send header"), std::string::npos) << errors;
    pair.closeServer();
    std::string got = pair.drainClient();
    const std::string header = okHeader("text/html", std::to_string(size));
    ASSERT_GT(got.size(), header.size());
    EXPECT_LT(got.size(), header.size() + size);
    EXPECT_EQ(got.substr(0, header.size()), header);
    EXPECT_TRUE(got.substr(header.size()) == patternOf(size).substr(0, got.size() - header.size()));
}

/* serveStaticFile */

class StaticFiles : public testing::Test {
protected:
    void SetUp() override {
        saved_ = rootPath;
        rootPath.fill('\0');
        ASSERT_LT(dir_.path().size(), rootPath.size());
        std::memcpy(rootPath.data(), dir_.path().data(), dir_.path().size());
    }
    void TearDown() override { rootPath = saved_; }

    TempDir dir_;
    std::array<char, kRootPathSize> saved_;
};

TEST_F(StaticFiles, AnswersFilesAndRefusals) {
    writeFile(dir_.file("index.html"), "<p>hi</p>");
    writeFile(dir_.file("style.css"), patternOf(1500));
    writeFile(dir_.file("empty.txt"), "");
    writeFile(dir_.file("..a"), "dots");
    ASSERT_EQ(::mkdir(dir_.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0644), 0);

    struct Case {
        int line;
        std::string text;
        int status;
        std::string response;
    };
    const Case cases[] = {
        {__LINE__, "GET /index.html", kSent, okHeader(" text/html", "9") + "<p>hi</p>"},
        {__LINE__, "GET /index.html?x=1", kSent, okHeader(" text/html", "9") + "<p>hi</p>"},
        {__LINE__, "GET /style.css", kSent, okHeader("text/css", "1500") + patternOf(1500)},
        {__LINE__, "GET /empty.txt", kSent, okHeader("text/html", "0")},
        {__LINE__, "GET /..a", kSent, okHeader("text/html", "4") + "dots"},
        {__LINE__, "GET /missing.png", kFileMissing, kFileNotFound},
        {__LINE__, "GET /sub", kFileMissing, kFileNotFound},
        {__LINE__, "GET /", kFileMissing, kFileNotFound},
        {__LINE__, "GET /pipe", kFileMissing, kFileNotFound},
        {__LINE__, "GET /sub/../index.html", kFileMissing, kFileNotFound},
        {__LINE__, "GET /../" + std::filesystem::path(dir_.path()).filename().string() +
                       "/index.html",
         kFileMissing, kFileNotFound},
        {__LINE__, "GET", kFileMissing, kFileNotFound},
        {__LINE__, "GET index.html", kFileMissing, kFileNotFound},
        {__LINE__, "GET /" + std::string(600, 'a'), kFileMissing, kFileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SocketPair pair;
        int before = lowestFreeFd();
        testing::internal::CaptureStdout();
        int status = serveStaticFile(pair.server(), c.text);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(lowestFreeFd(), before) << "descriptor leaked";
        pair.closeServer();
        std::string got = pair.drainClient();
        EXPECT_TRUE(got == c.response) << got.substr(0, 200);
        if (c.status == kFileMissing) {
            EXPECT_NE(console.find("Handle get page error: FILE NOT FOUND!! \n"),
                      std::string::npos)
                << console;
        }
    }
}

TEST_F(StaticFiles, PrintsTheComposedPath) {
    writeFile(dir_.file("index.html"), "x");
    SocketPair pair;
    testing::internal::CaptureStdout();
    serveStaticFile(pair.server(), "GET /index.html?secret=1");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "<<<<<<<<<handle normal request : " + dir_.path() + "/index.html>>>>>>>>\n");
}

}  // namespace
}  // namespace pellux
