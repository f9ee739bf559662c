// Confinement without confining the test: the start-up line, and a
// stand-in kernel that records what would be asked of it (or lacks
// Landlock and seccomp).
#include <gtest/gtest.h>

#include <linux/landlock.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "confine/confine.h"
#include "syscall_policy.h"

namespace pellux {
namespace {

// Checks the start-up report and the confinement steps without restricting the test process. Fixed
// results go through the formatter and are compared with whole lines; the other tests run
// confineWith against a table of plain functions that answer from one shared FakeKernel and record
// the requested rules, rights and descriptors in it. Each run needs a freshly reset fake, then its
// settings, then the call and the checks. Descriptors are counted at the end, so a failed step
// must still release what was opened before it.
TEST(ConfineReport, OneLineSaysWhatWasApplied) {
    struct Case {
        ConfineResult result;
        std::string line;
    } cases[] = {
        {{nullptr, true, 3, SeccompState::kApplied, nullptr, 0},
         "confined: landlock v3, seccomp\n"},
        {{nullptr, true, 7, SeccompState::kUnavailable, nullptr, 0},
         "confined: landlock v7; not confined: seccomp unavailable\n"},
        {{nullptr, true, 0, SeccompState::kApplied, nullptr, 0},
         "confined: seccomp; not confined: landlock unavailable\n"},
        {{nullptr, false, 0, SeccompState::kUnavailable, nullptr, 0},
         "not confined: landlock unavailable, seccomp unavailable\n"},
        {{nullptr, true, 0, SeccompState::kNoTable, nullptr, 0},
         "not confined: landlock unavailable, no seccomp table for this architecture\n"},
        {{"PELLUXD_CONFINE=off", false, 0, SeccompState::kNoTable, nullptr, 0},
         "not confined: PELLUXD_CONFINE=off\n"},
        // Landlock is there, but a step failed: its reason, not "unavailable".
        {{nullptr, true, 0, SeccompState::kApplied, "ruleset not made", EMFILE},
         "confined: seccomp; not confined: landlock ruleset not made (" +
             std::string(std::strerror(EMFILE)) + ")\n"},
        {{nullptr, true, 0, SeccompState::kNoTable, "not enforced", EPERM},
         "not confined: landlock not enforced (" + std::string(std::strerror(EPERM)) +
             "), no seccomp table for this architecture\n"},
    };
    for (const Case& c : cases) {
        char line[kReportLineSize];
        std::size_t length = formatConfineReport(c.result, line, sizeof line);
        EXPECT_EQ(std::string(line, length), c.line);
    }
    // The first line has 31 characters and cannot fit in 8 bytes; the formatter must return 0
    // instead of the length of a shortened line.
    char tiny[8];
    EXPECT_EQ(formatConfineReport(cases[0].result, tiny, sizeof tiny), 0u);
}

// What the stand-in kernel offers and what it was asked.
struct FakeKernel {
    long noNewPrivs = 0;
    long abi = 0;  // 0: no Landlock
    int createErrno = 0;  // the ruleset cannot be made, with this errno
    long restrictResult = 0;
    long filterResult = 0;
    // Paths that open successfully; every other path fails with ENOENT.
    std::vector<std::string> openable;

    std::uint64_t handled = 0;
    std::vector<std::pair<std::string, std::uint64_t>> rules;
    bool restricted = false;
    unsigned short filterLength = 0;
    // Rulesets and directories share this count: creating or opening adds one, closing takes one
    // away.
    int openFds = 0;
    std::vector<std::string> dirs;  // by descriptor - 100
};

// Global because the functions in the kernel table take no context argument through which they
// could reach it.
FakeKernel fake;

long fakeNoNewPrivs() { return fake.noNewPrivs; }

long fakeCreateRuleset(const void* attr, std::size_t size, std::uint32_t flags) {
    if (fake.abi == 0) {
        errno = ENOSYS;
        return -1;
    }
    // The version query is answered before createErrno is looked at, so a row can offer ABI 3 and
    // still fail to make the ruleset.
    if (flags == LANDLOCK_CREATE_RULESET_VERSION)
        return attr == nullptr && size == 0 ? fake.abi : -1;
    if (fake.createErrno != 0) {
        errno = fake.createErrno;
        return -1;
    }
    // Only the leading 64-bit field, the handled file-system rights, is read; the attribute may be
    // larger, hence the check for at least that size.
    std::uint64_t handled;
    EXPECT_GE(size, sizeof handled);
    std::memcpy(&handled, attr, sizeof handled);
    fake.handled = handled;
    ++fake.openFds;
    return 50;
}

long fakeAddRule(int ruleset, int type, const void* attr, std::uint32_t) {
    EXPECT_EQ(ruleset, 50);
    EXPECT_EQ(type, LANDLOCK_RULE_PATH_BENEATH);
    struct landlock_path_beneath_attr beneath;
    std::memcpy(&beneath, attr, sizeof beneath);
    // Copied to a local first because the kernel's struct is packed and emplace_back takes its
    // arguments by reference.
    std::uint64_t allowed = beneath.allowed_access;
    // Turns the descriptor back into its path: 101 gives dirs[1]. A number that was never handed
    // out makes at() throw.
    fake.rules.emplace_back(fake.dirs.at(static_cast<std::size_t>(beneath.parent_fd - 100)),
                            allowed);
    return 0;
}

long fakeRestrictSelf(int ruleset, std::uint32_t) {
    EXPECT_EQ(ruleset, 50);
    fake.restricted = fake.restrictResult == 0;
    if (fake.restrictResult != 0) errno = EPERM;
    return fake.restrictResult;
}

long fakeOpenDirectory(const char* path) {
    for (const std::string& dir : fake.openable) {
        if (dir != path) continue;
        fake.dirs.push_back(dir);
        ++fake.openFds;
        // Numbers follow the order of successful opens and are not reused after a close. With
        // kDirs, /var gets 100, /missing gets none and /tmp/log gets 101.
        return 100 + static_cast<long>(fake.dirs.size()) - 1;
    }
    errno = ENOENT;
    return -1;
}

// Ignores which descriptor is closed; one close too many drives the count below zero, which the
// final check also catches.
long fakeClose(int) {
    --fake.openFds;
    return 0;
}

long fakeInstallFilter(const struct sock_fprog* program) {
    // Recorded before the result is chosen, so a refused filter leaves its length behind too.
    fake.filterLength = program->len;
    if (fake.filterResult != 0) errno = EINVAL;
    return fake.filterResult;
}

// Filled by position, so the order must match the members of ConfineKernel.
const ConfineKernel fakeKernel = {fakeNoNewPrivs, fakeCreateRuleset, fakeAddRule,
                                  fakeRestrictSelf, fakeOpenDirectory, fakeClose,
                                  fakeInstallFilter};

// /missing is left out of the openable paths, so each run meets a directory that cannot be opened
// between two that can.
const char* const kDirs[] = {"/var", "/missing", "/tmp/log"};

constexpr std::uint64_t kBelowV1 = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
                                   LANDLOCK_ACCESS_FS_REMOVE_FILE;
// Written as a bit so that the test builds with kernel headers that do not define the truncate
// right.
constexpr std::uint64_t kTruncate = 1ULL << 14;

class ConfineKernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = FakeKernel();
        fake.openable = {"/var", "/tmp/log"};
    }
    void TearDown() override { EXPECT_EQ(fake.openFds, 0) << "a descriptor was left open"; }
};

TEST_F(ConfineKernelTest, KernelWithoutLandlockOrSeccompStillStarts) {
    // Every facility fails here at once, yet the call must return a result that can still be
    // reported.
    fake.noNewPrivs = -1;
    fake.filterResult = -1;
    ConfineResult result = confineWith(fakeKernel, kDirs, 3, &x86_64Policy);
    EXPECT_FALSE(result.noNewPrivs);
    EXPECT_EQ(result.landlockAbi, 0);
    EXPECT_EQ(result.seccomp, SeccompState::kUnavailable);
    EXPECT_TRUE(fake.rules.empty());
    char line[128];
    std::size_t length = formatConfineReport(result, line, sizeof line);
    EXPECT_EQ(std::string(line, length),
              "not confined: landlock unavailable, seccomp unavailable\n");
}

TEST_F(ConfineKernelTest, WritesAllowedOnlyBelowTheDirectoriesThatExist) {
    struct Case {
        long abi;
        std::uint64_t extraHandled;
        std::uint64_t below;
    } cases[] = {
        {1, 0, kBelowV1},
        {2, LANDLOCK_ACCESS_FS_REFER, kBelowV1},
        {3, LANDLOCK_ACCESS_FS_REFER | kTruncate, kBelowV1 | kTruncate},
        {7, LANDLOCK_ACCESS_FS_REFER | kTruncate, kBelowV1 | kTruncate},
    };
    for (const Case& c : cases) {
        // The framework calls SetUp and TearDown once per test, so each row calls them itself;
        // otherwise rules from one ABI would carry over into the next and the count of two would
        // fail.
        SetUp();
        fake.abi = c.abi;
        ConfineResult result = confineWith(fakeKernel, kDirs, 3, &armPolicy);
        EXPECT_EQ(result.landlockAbi, c.abi);
        EXPECT_TRUE(fake.restricted);
        // Reads and execution stay as they were: only writing is handled.
        EXPECT_EQ(fake.handled & (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                                  LANDLOCK_ACCESS_FS_EXECUTE),
                  0u);
        EXPECT_NE(fake.handled & LANDLOCK_ACCESS_FS_MAKE_SYM, 0u);
        // Refer is handled from ABI 2 and truncate from ABI 3. Refer is missing from the expected
        // rights below a directory, so it is handled without being granted.
        EXPECT_EQ(fake.handled & (LANDLOCK_ACCESS_FS_REFER | kTruncate), c.extraHandled);
        // Stops the test here because the next lines index both rules.
        ASSERT_EQ(fake.rules.size(), 2u) << "abi " << c.abi;
        EXPECT_EQ(fake.rules[0].first, "/var");
        EXPECT_EQ(fake.rules[1].first, "/tmp/log");
        EXPECT_EQ(fake.rules[0].second, c.below);
        // The real kernel rejects a rule that grants an unhandled right; the fake accepts it, so
        // the test checks this itself.
        EXPECT_EQ(fake.rules[0].second & ~fake.handled, 0u)
            << "a right the ruleset does not handle";
        EXPECT_EQ(result.seccomp, SeccompState::kApplied);
        FilterProgram program;
        // Building the same policy separately gives the length that the installed program must
        // have.
        EXPECT_EQ(fake.filterLength, buildFilter(armPolicy, program));
        TearDown();
    }
}

// Landlock is there but did not confine: the line names the failed step
// and the system's reason, not a kernel without Landlock.
TEST_F(ConfineKernelTest, FailedLandlockStepIsReportedWithItsReason) {
    struct Case {
        int createErrno;
        long restrictResult;
        const char* line;
    } const cases[] = {
        // Start-up with no descriptor left for the ruleset.
        {EMFILE, 0, "confined: seccomp; not confined: landlock ruleset not made (%s)\n"},
        {0, -1, "confined: seccomp; not confined: landlock not enforced (%s)\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        fake.abi = 3;
        fake.createErrno = c.createErrno;
        fake.restrictResult = c.restrictResult;
        ConfineResult result = confineWith(fakeKernel, kDirs, 3, &x86_64Policy);
        // The fake offers ABI 3, but the result must say 0 because nothing was enforced.
        EXPECT_EQ(result.landlockAbi, 0);
        EXPECT_FALSE(fake.restricted);
        EXPECT_EQ(result.seccomp, SeccompState::kApplied);
        char line[kReportLineSize];
        std::size_t length = formatConfineReport(result, line, sizeof line);
        char expected[kReportLineSize];
        // A row with createErrno 0 fails in fakeRestrictSelf, which sets EPERM, so that is the
        // reason expected in its line.
        std::snprintf(expected, sizeof expected, c.line,
                      std::strerror(c.createErrno != 0 ? c.createErrno : EPERM));
        EXPECT_EQ(std::string(line, length), expected);
        TearDown();
    }
}

TEST_F(ConfineKernelTest, NoTableNoFilter) {
    fake.abi = 3;
    ConfineResult result = confineWith(fakeKernel, kDirs, 3, nullptr);
    EXPECT_EQ(result.seccomp, SeccompState::kNoTable);
    // SetUp left this at 0, and an install call would have overwritten it with the program's
    // length.
    EXPECT_EQ(fake.filterLength, 0);
}

}  // namespace
}  // namespace pellux
