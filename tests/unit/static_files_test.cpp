// Static files: the parent-segment rule, path composition, opening only
// regular files, and the answers serveStaticFile gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "core_fixture.h"
#include "server/server.h"

namespace pellux {
namespace {

/* hasParentSegment */

struct ParentCase {
    // The row's own `__LINE__`, handed to SCOPED_TRACE in the loop so that a failure names the
    // table row and not just the shared EXPECT.
    int line;
    const char* path;
    bool parent;
};

// A parent segment is exactly two dots bounded on each side by '/' or an end of the string. So
// "a/.." counts, while "/a../b", "/..." and "/..\\x" do not: a backslash is an ordinary character
// here, not a separator.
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
        // The path is streamed as well because the bare true/false of the comparison would not
        // show which text was misjudged.
        EXPECT_EQ(hasParentSegment(c.path), c.parent) << c.path;
    }
}

/* composeStaticPath */

struct ComposeCase {
    int line;
    std::string root;
    // Request line up to the end of its target, as the rows write it: method, one space, target,
    // and no HTTP version after it.
    std::string text;
    PathResult result;
    // For kParentSegment this still holds the composed path. The holder's contents alone therefore
    // never tell a caller that a path may be opened; the result has to be looked at.
    std::string path;  // expected holder contents (empty when refused)
};

// Turns a result into text so that a failed comparison prints names, not enum numbers. With no
// default label, compilers that check switches over enums can warn when a new result is not listed
// here.
const char* nameOf(PathResult r) {
    switch (r) {
        case PathResult::kComposed: return "kComposed";
        case PathResult::kParentSegment: return "kParentSegment";
        case PathResult::kNoTarget: return "kNoTarget";
        case PathResult::kTooLong: return "kTooLong";
    }
    // Reached only by a value that matches none of the cases above.
    return "?";
}

// Composition is plain joining: root, then the target cut at its first '?'. Nothing is decoded or
// normalised, so a root ending in '/' gives a double slash, as in "/mnt/sda1/tessora//index.html".
// The cut comes before the parent check: "/x?../../etc/passwd" is just "/x", yet "/a/..?x=1" is
// still refused.
TEST(ComposeStaticPath, Table) {
    const std::string r = "/srv/www";
    const std::string t = "/mnt/sda1/tessora/";
    // "/r" + target: 511 characters fit the 512-byte holder, 512 do not.
    const std::string fits = "/" + std::string(508, 'a');     // 2 + 509 = 511
    // One character more than `fits`: 512 characters would fill the holder and leave no byte for
    // the terminating zero.
    const std::string tooLong = "/" + std::string(509, 'a');  // 2 + 510 = 512
    // Breaks both rules at once: it has a ".." segment and comes to 512 characters with the root
    // "/r". Its row expects kTooLong and an empty holder, which fixes the order of the two
    // refusals: length wins over the parent segment.
    const std::string parentTooLong = "/../" + std::string(506, 'a');  // 2 + 510
    // The last two rows repeat the length limit with a long root, showing that root and target
    // share the one holder: 127 + 1 + 383 = 511 fits, 127 + 1 + 384 = 512 does not.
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
        // strnlen stops at the holder's size, so a result without a terminating zero gives a
        // failed comparison instead of a read past the array.
        EXPECT_EQ(std::string(out.data(), ::strnlen(out.data(), out.size())), c.path);
        // Each byte after the path must be zero, not just the first. For a row with an empty path
        // this covers the whole holder, so a refusal for length may not leave a half-written path
        // behind.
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
    // The link's target is never created, so opening through it has to fail.
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);

    struct Case {
        int line;
        std::string path;
        bool opens;
    };
    // Links are judged by what they lead to: "link" opens because it ends at a regular file,
    // "dirlink" does not because it ends at a directory. The empty file opens too, so a size of 0
    // is no failure. The /dev rows are devices that can be opened, so it is their type that gets
    // them refused.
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
        // No file has size -1, so a successful open that forgot to set the size would fail the
        // comparison below.
        long long size = -1;
        int fd = openRegularFile(c.path.c_str(), size);
        EXPECT_EQ(fd >= 0, c.opens) << c.path;
        if (fd >= 0) {
            struct stat st;
            // stat follows links, as the open does, so for "link" both sizes are those of
            // plain.txt.
            EXPECT_EQ(::stat(c.path.c_str(), &st), 0);
            EXPECT_EQ(size, static_cast<long long>(st.st_size));
            char byte;
            // Shows that the descriptor can really be read. The empty file gives 0 bytes, hence
            // "at least 0".
            EXPECT_GE(::read(fd, &byte, 1), 0);
            ::close(fd);
        }
        // Checked for refused paths as well: a directory or FIFO may have been opened before its
        // type was known, and that descriptor has to be closed again.
        EXPECT_EQ(lowestFreeFd(), before) << "descriptor leaked";
    }
}

// Opening a FIFO for reading normally waits until some writer opens it. The call runs on its own
// thread so that such a wait becomes a failure after three seconds, not a hung test run.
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
        // `unblock` stays open until this returns, because the waiting open needs a writer to be
        // present. Leaving without this release would hang anyway: the destructor of a future from
        // std::async waits for its task.
        int fd = result.get();
        if (fd >= 0) ::close(fd);
        if (unblock >= 0) ::close(unblock);
        return;
    }
    EXPECT_EQ(result.get(), -1);
    // result.get() has returned by now, so the other thread can no longer open or close anything
    // that would disturb this count.
    EXPECT_EQ(lowestFreeFd(), before) << "descriptor leaked";
}

/* serveStaticFile */

// Every file of these tests was written at kWritten.
constexpr long long kWritten = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Expected header of a whole file: okHeader's text without its final "\r\n", the blank line,
// followed by the file-only lines and a new blank line. `type` is passed on as given, so the
// leading space in " text/html" is part of what the html rows expect.
std::string fileHeader(const std::string& type, const std::string& length) {
    std::string ok = okHeader(type, length);
    return ok.substr(0, ok.size() - 2) +
           "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nCache-Control: no-cache\r\n"
           "Accept-Ranges: bytes\r\n\r\n";
}

// Call it after writeFile, since writing sets a new modification time. The second entry of `times`
// is the modification time, the one Last-Modified reports. A failed ASSERT leaves only this
// helper, and the calling test carries on.
void setWritten(const std::string& path) {
    struct timespec times[2] = {{kWritten, 0}, {kWritten, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Points the global rootPath at a fresh temporary directory for each test and puts the old value
// back afterwards, so tests in the same process do not see each other's root.
class StaticFiles : public testing::Test {
protected:
    void SetUp() override {
        saved_ = rootPath;
        // The memcpy below copies no terminating zero. Clearing first supplies it, and removes the
        // tail of a longer earlier root.
        rootPath.fill('\0');
        // Strictly less, so at least one zero byte remains after the path. `saved_` is set before
        // this line because TearDown still runs when SetUp fails here.
        ASSERT_LT(dir_.path().size(), rootPath.size());
        std::memcpy(rootPath.data(), dir_.path().data(), dir_.path().size());
    }
    void TearDown() override { rootPath = saved_; }

    TempDir dir_;
    std::array<char, kRootPathSize> saved_;
};

// Checks status, exact bytes, console text and descriptors for each request. All refusals look
// alike to the client: a missing file, a directory, a FIFO, a ".." path, a malformed target and an
// overlong one all give the same kFileNotFound answer.
TEST_F(StaticFiles, AnswersFilesAndRefusals) {
    writeFile(dir_.file("index.html"), "<p>hi</p>");
    writeFile(dir_.file("style.css"), patternOf(1500));
    writeFile(dir_.file("empty.txt"), "");
    writeFile(dir_.file("..a"), "dots");
    ASSERT_EQ(::mkdir(dir_.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0644), 0);
    for (const char* name : {"index.html", "style.css", "empty.txt", "..a"})
        setWritten(dir_.file(name));

    struct Case {
        int line;
        std::string text;
        int status;
        std::string response;
    };
    // The two ".." rows name paths that lead back to the existing index.html, so they fail because
    // of the parent rule and not because nothing is there. The HEAD row expects the full
    // Content-Length of 1500 with no body after it.
    const Case cases[] = {
        {__LINE__, "GET /index.html", kSent, fileHeader(" text/html", "9") + "<p>hi</p>"},
        {__LINE__, "GET /index.html?x=1", kSent, fileHeader(" text/html", "9") + "<p>hi</p>"},
        {__LINE__, "GET /style.css", kSent, fileHeader("text/css", "1500") + patternOf(1500)},
        {__LINE__, "GET /empty.txt", kSent, fileHeader("text/plain", "0")},
        {__LINE__, "GET /..a", kSent, fileHeader("application/octet-stream", "4") + "dots"},
        {__LINE__, "HEAD /style.css", kSent, fileHeader("text/css", "1500")},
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
        // Taken after the socket pair exists, so that its descriptors are already counted.
        int before = lowestFreeFd();
        testing::internal::CaptureStdout();
        int status = serveStaticFile(pair.server(), c.text, {});
        // Drives the answer to its last byte. Refusals must also end in kAnswerSent; only the
        // status tells them apart from a served file.
        EXPECT_EQ(finishAnswer(pair.server()), ConnectionEvent::kAnswerSent);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status);
        // Has to come before closeServer, which gives up a descriptor of its own and would change
        // the number.
        EXPECT_EQ(lowestFreeFd(), before) << "descriptor leaked";
        // With the server's end closed, the client can read up to the end of the stream, so
        // surplus bytes after the answer would show up too.
        pair.closeServer();
        std::string got = pair.drainClient();
        // Compared inside EXPECT_TRUE so that a mismatch prints the first 200 characters and not
        // two whole responses.
        EXPECT_TRUE(got == c.response) << got.substr(0, 200);
        if (c.status == kFileMissing) {
            EXPECT_NE(console.find("Handle get page error: FILE NOT FOUND!! \n"),
                      std::string::npos)
                << console;
        }
    }
}

TEST_F(StaticFiles, AnswersWhatTheHeaderLinesAsk) {
    writeFile(dir_.file("song.wav"), patternOf(3000));
    setWritten(dir_.file("song.wav"));
    // Both ends of a byte range are included: 2000-2499 is 2499 - 2000 + 1 = 500 bytes.
    const std::string part = patternOf(3000).substr(2000, 500);
    struct Case {
        int line;
        std::string text;
        std::string headers;
        std::string response;
    };
    // The file has bytes 0 to 2999, so a range starting at 3000 is the first that cannot be met.
    // If-Modified-Since equal to the file's time gives 304; one second earlier means the file is
    // newer, and it is sent whole.
    const Case cases[] = {
        {__LINE__, "GET /song.wav", "Range: bytes=2000-2499\r\n",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/wav;charset=utf-8\r\n"
         "Content-Encoding: none\r\nConnection: Close\r\nContent-Length: 500\r\n"
         "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nCache-Control: no-cache\r\n"
         "Accept-Ranges: bytes\r\nContent-Range: bytes 2000-2499/3000\r\n\r\n" +
             part},
        {__LINE__, "GET /song.wav", "Range: bytes=3000-\r\n",
         "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: Close\r\nContent-Length: 0\r\n"
         "Content-Range: bytes */3000\r\n\r\n"},
        {__LINE__, "HEAD /song.wav", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n",
         "HTTP/1.1 304 Not Modified\r\nConnection: Close\r\n"
         "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nCache-Control: no-cache\r\n\r\n"},
        {__LINE__, "GET /song.wav", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n",
         fileHeader("audio/wav", "3000") + patternOf(3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SocketPair pair;
        testing::internal::CaptureStdout();
        int status = serveStaticFile(pair.server(), c.text, c.headers);
        EXPECT_EQ(finishAnswer(pair.server()), ConnectionEvent::kAnswerSent);
        // Ends the capture and drops the text; this test judges only the response.
        testing::internal::GetCapturedStdout();
        // The 416 and 304 answers count as kSent too: the file was found, and only kFileMissing
        // marks a refusal.
        EXPECT_EQ(status, kSent);
        pair.closeServer();
        std::string got = pair.drainClient();
        EXPECT_TRUE(got == c.response) << got.substr(0, 400);
    }
}

// The comparison covers the whole output, so neither the query nor the header lines may appear on
// the console: "?secret=1" is cut off before the path is printed.
TEST_F(StaticFiles, PrintsTheComposedPath) {
    writeFile(dir_.file("index.html"), "x");
    SocketPair pair;
    testing::internal::CaptureStdout();
    serveStaticFile(pair.server(), "GET /index.html?secret=1", "Range: bytes=0-0\r\n");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "<<<<<<<<<handle normal request : " + dir_.path() + "/index.html>>>>>>>>\n");
}

}  // namespace
}  // namespace pellux
