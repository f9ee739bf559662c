// Confinement of this process: no_new_privs, Landlock for writes, the
// seccomp filter, and the report of a refused call.
#include "confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

// Older kernel headers lack the later rights; the values are fixed.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace pellux {

// The cases run from strongest to weakest: a skip reason hides every other field, then come both
// steps applied, Landlock alone, seccomp alone and neither. A missing step is named after "not
// confined:", so landlockAbi 3 with kNoTable gives "confined: landlock v3; not confined: no
// seccomp table for this architecture".
std::size_t formatConfineReport(const ConfineResult& result, char* out, std::size_t size) {
    // Stays nullptr when the filter is in force; the branches below use that as their test for
    // seccomp.
    const char* seccompLack = nullptr;
    switch (result.seccomp) {
        case SeccompState::kApplied: break;
        case SeccompState::kUnavailable: seccompLack = "seccomp unavailable"; break;
        case SeccompState::kNoTable: seccompLack = "no seccomp table for this architecture"; break;
    }
    char landlockLack[kLandlockLackSize] = "landlock unavailable";
    if (result.landlockFailure != nullptr) {
        int m = std::snprintf(landlockLack, sizeof landlockLack, "landlock %s (%s)",
                              result.landlockFailure, std::strerror(result.landlockErrno));
        // snprintf returns the length the full text needs, without its NUL, so 95 still fits in 96
        // bytes and 96 means it was cut.
        if (m < 0 || static_cast<std::size_t>(m) >= sizeof landlockLack) return 0;
    }
    int n;
    if (result.skippedBecause != nullptr) {
        n = std::snprintf(out, size, "not confined: %s\n", result.skippedBecause);
    } else if (result.landlockAbi > 0 && seccompLack == nullptr) {
        n = std::snprintf(out, size, "confined: landlock v%d, seccomp\n", result.landlockAbi);
    } else if (result.landlockAbi > 0) {
        n = std::snprintf(out, size, "confined: landlock v%d; not confined: %s\n",
                          result.landlockAbi, seccompLack);
    } else if (seccompLack == nullptr) {
        n = std::snprintf(out, size, "confined: seccomp; not confined: %s\n", landlockLack);
    } else {
        n = std::snprintf(out, size, "not confined: %s, %s\n", landlockLack, seccompLack);
    }
    if (n < 0 || static_cast<std::size_t>(n) >= size) return 0;
    return static_cast<std::size_t>(n);
}

namespace {

// The rights the first Landlock ABI knows. The kernel rejects a ruleset with a bit it does not
// know, so later rights are added by ABI in restrictWrites.
constexpr std::uint64_t kWriteRightsV1 =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

// Only the first field: every ABI accepts it, and reads stay unhandled.
struct RulesetAttr {
    std::uint64_t handledAccessFs;
};

// Writes refused everywhere but below `dirs`. The kernel's ABI, or 0 with
// the failed step in `result` when the kernel has Landlock.
int restrictWrites(const ConfineKernel& kernel, const char* const* dirs, std::size_t count,
                   ConfineResult& result) {
    // With the version flag, a null attribute and size 0, the call returns the ABI number and
    // makes no descriptor.
    long abi = kernel.landlockCreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    // `result` is left alone here, which formatConfineReport words as "landlock unavailable".
    if (abi < 1) return 0;
    std::uint64_t handled = kWriteRightsV1;
    // The token file is written to a temporary file and renamed: a file is
    // made, written and removed, within its own directory only.
    std::uint64_t below = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
                          LANDLOCK_ACCESS_FS_REMOVE_FILE;
    // Handled but not granted in `below`: moving or linking a file into another directory is
    // refused even under `dirs`, while a rename within one directory still works.
    if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) {
        // Once handled, truncation has to be granted below `dirs` as well, or opening a file there
        // with O_TRUNC would fail.
        handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
        below |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    RulesetAttr attr = {handled};
    long ruleset = kernel.landlockCreateRuleset(&attr, sizeof attr, 0);
    if (ruleset < 0) {
        // Such as no descriptor left: not the same as a kernel without it.
        result.landlockFailure = "ruleset not made";
        result.landlockErrno = errno;
        return 0;
    }
    int rulesetFd = static_cast<int>(ruleset);
    for (std::size_t i = 0; i < count; ++i) {
        long dir = kernel.openDirectory(dirs[i]);
        if (dir < 0) continue;  // nothing there to write to
        struct landlock_path_beneath_attr beneath = {};
        beneath.allowed_access = below;
        beneath.parent_fd = static_cast<std::int32_t>(dir);
        // The descriptor is needed just for this call, since the rule keeps its own hold on the
        // directory. A directory whose rule is not added stays refused like the rest.
        kernel.landlockAddRule(rulesetFd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
        kernel.closeFd(static_cast<int>(dir));
    }
    long restricted = kernel.landlockRestrictSelf(rulesetFd, 0);
    // Saved before closeFd, which may overwrite errno.
    int restrictErrno = errno;
    kernel.closeFd(rulesetFd);
    if (restricted == 0) return static_cast<int>(abi);
    result.landlockFailure = "not enforced";
    result.landlockErrno = restrictErrno;
    return 0;
}

}  // namespace

// The order matters. Without CAP_SYS_ADMIN, both Landlock and seccomp demand no_new_privs first,
// and the filter comes last because once it is in force the Landlock calls would themselves need a
// place in the table.
ConfineResult confineWith(const ConfineKernel& kernel, const char* const* dirs,
                          std::size_t count, const SyscallTable* table) {
    ConfineResult result = {nullptr, false, 0, SeccompState::kNoTable, nullptr, 0};
    result.noNewPrivs = kernel.setNoNewPrivs() == 0;
    result.landlockAbi = restrictWrites(kernel, dirs, count, result);
    if (table != nullptr) {
        FilterProgram program;
        std::size_t length = buildFilter(*table, program);
        struct sock_fprog prog = {static_cast<unsigned short>(length), program.data()};
        // A length of 0 (program too long) skips the install and is reported as kUnavailable, the
        // same as a refusal by the kernel.
        result.seccomp = length != 0 && kernel.installFilter(&prog) == 0
                             ? SeccompState::kApplied
                             : SeccompState::kUnavailable;
    }
    return result;
}

namespace {

// A signal handler receives no context of its own, so confineProcess leaves these here before the
// filter goes in. The pointers are kept, not the contents: table and prefix must live as long as
// the process.
const SyscallTable* reportTable = nullptr;
const char* reportPrefix = "";

// Best effort, async-signal-safe: a console that cannot be written loses
// the line, nothing else.
void writeToStderr(const char* text, std::size_t length) {
    // Repeats after a short write; a length of 0, as from a report that did not fit, writes
    // nothing.
    while (length > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Async-signal-safe: only write(2) and _exit(2), both on the allow-list.
void onRefusedCall(int, siginfo_t* info, void*) {
    char line[kReportLineSize];
    std::size_t length = 0;
    // Room is kept for the number, ")" and the line end.
    auto append = [&](const char* text) {
        while (*text != '\0' && length < sizeof line - 16) line[length++] = *text++;
    };
    append(reportPrefix);
    append("refused system call ");
    int number = info->si_syscall;
    const char* name = reportTable != nullptr ? syscallName(*reportTable, number) : nullptr;
    if (name != nullptr) {
        append(name);
        append(" (");
    }
    // Digits come out lowest first and are copied back in reverse: 41 is stored as '1', '4'. An
    // unsigned 32-bit value has at most ten, so with ")" and the line end 12 of the 16 spare bytes
    // are used.
    char digits[12];
    std::size_t count = 0;
    unsigned value = static_cast<unsigned>(number);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof digits);
    while (count > 0) line[length++] = digits[--count];
    if (name != nullptr) line[length++] = ')';
    line[length++] = '\n';
    writeToStderr(line, length);
    ::_exit(128 + SIGSYS);
}

long realNoNewPrivs() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0); }

long realCreateRuleset(const void* attr, std::size_t size, std::uint32_t flags) {
    return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

long realAddRule(int ruleset, int type, const void* attr, std::uint32_t flags) {
    return ::syscall(SYS_landlock_add_rule, ruleset, type, attr, flags);
}

long realRestrictSelf(int ruleset, std::uint32_t flags) {
    return ::syscall(SYS_landlock_restrict_self, ruleset, flags);
}

// O_PATH is enough for a Landlock rule and needs no read permission on the directory. A path that
// is not a directory fails and is passed over by restrictWrites.
long realOpenDirectory(const char* path) {
    return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

long realClose(int fd) { return ::close(fd); }

// The handler goes in before the filter: a call refused without it would end the process with no
// report, and sigaction itself might by then be refused. If it cannot be set, no filter is
// installed.
long realInstallFilter(const struct sock_fprog* program) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onRefusedCall;
    action.sa_flags = SA_SIGINFO;
    if (::sigaction(SIGSYS, &action, nullptr) != 0) return -1;
    long done = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, program);
    // Kernels without seccomp(2) may still take the same program through prctl; any other error is
    // returned as it is.
    if (done != 0 && errno == ENOSYS) done = ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, program);
    return done;
}

}  // namespace

// Initialized by position, so the order must match the fields of ConfineKernel.
const ConfineKernel realKernel = {
    realNoNewPrivs, realCreateRuleset, realAddRule,       realRestrictSelf,
    realOpenDirectory, realClose,      realInstallFilter,
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELLUX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PELLUX_SANITIZED 1
#endif

ConfineResult confineProcess(const ConfineSwitch& confine, const char* const* dirs,
                             std::size_t count, const SyscallTable* table) {
    // With the switch off this is the final result, so offReason must be set: a nullptr would
    // print "not confined: landlock unavailable, no seccomp table for this architecture".
    ConfineResult result = {confine.offReason, false, 0, SeccompState::kNoTable, nullptr, 0};
#if defined(PELLUX_SANITIZED)
    // The sanitizers' runtime writes its reports where its options say and
    // starts a symbolizer: confined, a report would be lost.
    if (confine.on) result.skippedBecause = "sanitized build";
    (void)dirs;
    (void)count;
    (void)table;
#else
    if (confine.on) {
        // Set before confineWith, since a call can be refused as soon as the filter is installed.
        reportTable = table;
        reportPrefix = confine.reportPrefix;
        result = confineWith(realKernel, dirs, count, table);
    }
#endif
    char line[kReportLineSize];
    std::size_t length = formatConfineReport(result, line, sizeof line);
    // Runs with the filter already in force, so the table has to allow write(2) on standard error.
    writeToStderr(line, length);
    return result;
}

}  // namespace pellux
