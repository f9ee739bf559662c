// Confinement: no_new_privs, Landlock for writes, a seccomp allow-list.
#include "confine.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Older kernel headers lack the later rights; the values are fixed.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef SECCOMP_RET_KILL_PROCESS
#define SECCOMP_RET_KILL_PROCESS 0x80000000U
#endif

namespace pellux {

namespace {

constexpr ArgEquals kAny = {-1, 0};
constexpr std::uint32_t kSiocgifconf = 0x8912;
constexpr std::uint32_t kAfInet = 2;
constexpr std::uint32_t kDatagramCloexec = 2 | 0x80000;  // SOCK_DGRAM | SOCK_CLOEXEC
constexpr std::uint32_t kSolSocket = 1;
constexpr std::uint32_t kSoError = 4;
constexpr std::uint32_t kSetFd = 2;  // F_SETFD

// x86_64. Each row says why the serving loop needs it.
constexpr SyscallRule kX86_64Allowed[] = {
    {45, "recvfrom", {kAny, kAny}},    // recv() of the request header
    {44, "sendto", {{4, 0}, kAny}},    // send() of answers; never to an address
    {7, "poll", {kAny, kAny}},         // waiting for the header within its budget
    {0, "read", {kAny, kAny}},         // files and the token file
    {1, "write", {kAny, kAny}},        // console, activity log, token file
    {257, "openat", {kAny, kAny}},     // files, pages, token file, log
    {262, "newfstatat", {kAny, kAny}}, // fstat() of an opened file
    {3, "close", {kAny, kAny}},
    {288, "accept4", {kAny, kAny}},    // the next connection
    {89, "readlink", {kAny, kAny}},    // the token file's symbolic link
    {82, "rename", {kAny, kAny}},      // token file replaced atomically
    {87, "unlink", {kAny, kAny}},      // rm_token, print_log CLEAN, stale temporary
    {74, "fsync", {kAny, kAny}},       // token file and its directory
    {41, "socket", {{0, kAfInet}, {1, kDatagramCloexec}}},  // get_ip's query socket
    {16, "ioctl", {{1, kSiocgifconf}, kAny}},                // get_ip's interface list
    {55, "getsockopt", {{1, kSolSocket}, {2, kSoError}}},   // why a send fell short
    {228, "clock_gettime", {kAny, kAny}},  // header budget, when the vDSO cannot answer
    {201, "time", {kAny, kAny}},           // log time, on a kernel without the vDSO
    {231, "exit_group", {kAny, kAny}},     // the end of a refused-call report
};

constexpr SyscallRule kX86_64Named[] = {
    {59, "execve", {kAny, kAny}},     {322, "execveat", {kAny, kAny}},
    {57, "fork", {kAny, kAny}},       {58, "vfork", {kAny, kAny}},
    {56, "clone", {kAny, kAny}},      {435, "clone3", {kAny, kAny}},
    {42, "connect", {kAny, kAny}},    {101, "ptrace", {kAny, kAny}},
    {49, "bind", {kAny, kAny}},       {50, "listen", {kAny, kAny}},
    {46, "sendmsg", {kAny, kAny}},    {9, "mmap", {kAny, kAny}},
    {10, "mprotect", {kAny, kAny}},   {11, "munmap", {kAny, kAny}},
    {12, "brk", {kAny, kAny}},        {2, "open", {kAny, kAny}},
    {5, "fstat", {kAny, kAny}},       {332, "statx", {kAny, kAny}},
    {8, "lseek", {kAny, kAny}},       {20, "writev", {kAny, kAny}},
    {13, "rt_sigaction", {kAny, kAny}}, {14, "rt_sigprocmask", {kAny, kAny}},
    {62, "kill", {kAny, kAny}},       {234, "tgkill", {kAny, kAny}},
    {157, "prctl", {kAny, kAny}},     {317, "seccomp", {kAny, kAny}},
    {165, "mount", {kAny, kAny}},     {90, "chmod", {kAny, kAny}},
    {92, "chown", {kAny, kAny}},      {105, "setuid", {kAny, kAny}},
};

// 32-bit ARM, EABI: glibc's send/recv are calls of their own, there is no
// socketcall, and a 64-bit-time build asks for the *_time64 calls. The
// static musl build makes the calls marked "musl".
constexpr SyscallRule kArmAllowed[] = {
    {291, "recv", {kAny, kAny}},       // recv() of the request header
    {292, "recvfrom", {kAny, kAny}},   // the same, musl
    {289, "send", {kAny, kAny}},       // send() of answers
    {290, "sendto", {{4, 0}, kAny}},   // the same, musl; never to an address
    {168, "poll", {kAny, kAny}},       // waiting for the header within its budget
    {3, "read", {kAny, kAny}},         // files and the token file
    {4, "write", {kAny, kAny}},        // console, activity log, token file
    {146, "writev", {kAny, kAny}},     // the console, musl's stdio
    {322, "openat", {kAny, kAny}},     // files, pages, token file, log
    {5, "open", {kAny, kAny}},         // the same, musl
    {221, "fcntl64", {{1, kSetFd}, kAny}},  // musl's open() sets close-on-exec again
    {397, "statx", {kAny, kAny}},      // fstat() of an opened file
    {327, "fstatat64", {kAny, kAny}},  // the same on kernels before statx (4.11)
    {197, "fstat64", {kAny, kAny}},    // the same, musl
    {6, "close", {kAny, kAny}},
    {366, "accept4", {kAny, kAny}},    // the next connection
    {85, "readlink", {kAny, kAny}},    // the token file's symbolic link
    {38, "rename", {kAny, kAny}},      // token file replaced atomically
    {10, "unlink", {kAny, kAny}},      // rm_token, print_log CLEAN, stale temporary
    {118, "fsync", {kAny, kAny}},      // token file and its directory
    {281, "socket", {{0, kAfInet}, {1, kDatagramCloexec}}},  // get_ip's query socket
    {54, "ioctl", {{1, kSiocgifconf}, kAny}},                 // get_ip's interface list
    {295, "getsockopt", {{1, kSolSocket}, {2, kSoError}}},  // why a send fell short
    {403, "clock_gettime64", {kAny, kAny}},  // header budget, log time
    {263, "clock_gettime", {kAny, kAny}},    // the same on kernels before 5.1
    {248, "exit_group", {kAny, kAny}},       // the end of a refused-call report
};

constexpr SyscallRule kArmNamed[] = {
    {11, "execve", {kAny, kAny}},     {387, "execveat", {kAny, kAny}},
    {2, "fork", {kAny, kAny}},        {190, "vfork", {kAny, kAny}},
    {120, "clone", {kAny, kAny}},     {435, "clone3", {kAny, kAny}},
    {283, "connect", {kAny, kAny}},   {26, "ptrace", {kAny, kAny}},
    {282, "bind", {kAny, kAny}},      {284, "listen", {kAny, kAny}},
    {296, "sendmsg", {kAny, kAny}},   {192, "mmap2", {kAny, kAny}},
    {125, "mprotect", {kAny, kAny}},  {91, "munmap", {kAny, kAny}},
    {45, "brk", {kAny, kAny}},        {140, "_llseek", {kAny, kAny}},
    {336, "ppoll", {kAny, kAny}},     {414, "ppoll_time64", {kAny, kAny}},
    {174, "rt_sigaction", {kAny, kAny}}, {175, "rt_sigprocmask", {kAny, kAny}},
    {37, "kill", {kAny, kAny}},       {268, "tgkill", {kAny, kAny}},
    {172, "prctl", {kAny, kAny}},     {383, "seccomp", {kAny, kAny}},
    {21, "mount", {kAny, kAny}},      {15, "chmod", {kAny, kAny}},
    {212, "chown32", {kAny, kAny}},   {213, "setuid32", {kAny, kAny}},
};

template <std::size_t N>
constexpr std::size_t countOf(const SyscallRule (&)[N]) {
    return N;
}

// The numbers above are written out so that each table is there in every
// build; the build for each architecture checks them against its headers.
template <std::size_t N>
constexpr bool hasRow(const SyscallRule (&rows)[N], int number, const char* name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (rows[i].number != number) continue;
        const char* a = rows[i].name;
        const char* b = name;
        while (*a != '\0' && *a == *b) ++a, ++b;
        return *a == *b;
    }
    return false;
}

#define PELLUX_ROW(table, call) \
    static_assert(hasRow(table, __NR_##call, #call), "wrong number for " #call)
#if defined(__x86_64__)
PELLUX_ROW(kX86_64Allowed, recvfrom);
PELLUX_ROW(kX86_64Allowed, sendto);
PELLUX_ROW(kX86_64Allowed, poll);
PELLUX_ROW(kX86_64Allowed, read);
PELLUX_ROW(kX86_64Allowed, write);
PELLUX_ROW(kX86_64Allowed, openat);
PELLUX_ROW(kX86_64Allowed, newfstatat);
PELLUX_ROW(kX86_64Allowed, close);
PELLUX_ROW(kX86_64Allowed, accept4);
PELLUX_ROW(kX86_64Allowed, readlink);
PELLUX_ROW(kX86_64Allowed, rename);
PELLUX_ROW(kX86_64Allowed, unlink);
PELLUX_ROW(kX86_64Allowed, fsync);
PELLUX_ROW(kX86_64Allowed, socket);
PELLUX_ROW(kX86_64Allowed, ioctl);
PELLUX_ROW(kX86_64Allowed, getsockopt);
PELLUX_ROW(kX86_64Allowed, clock_gettime);
PELLUX_ROW(kX86_64Allowed, time);
PELLUX_ROW(kX86_64Allowed, exit_group);
PELLUX_ROW(kX86_64Named, execve);
PELLUX_ROW(kX86_64Named, execveat);
PELLUX_ROW(kX86_64Named, fork);
PELLUX_ROW(kX86_64Named, vfork);
PELLUX_ROW(kX86_64Named, clone);
PELLUX_ROW(kX86_64Named, clone3);
PELLUX_ROW(kX86_64Named, connect);
PELLUX_ROW(kX86_64Named, ptrace);
PELLUX_ROW(kX86_64Named, bind);
PELLUX_ROW(kX86_64Named, listen);
PELLUX_ROW(kX86_64Named, sendmsg);
PELLUX_ROW(kX86_64Named, mmap);
PELLUX_ROW(kX86_64Named, mprotect);
PELLUX_ROW(kX86_64Named, munmap);
PELLUX_ROW(kX86_64Named, brk);
PELLUX_ROW(kX86_64Named, open);
PELLUX_ROW(kX86_64Named, fstat);
PELLUX_ROW(kX86_64Named, statx);
PELLUX_ROW(kX86_64Named, lseek);
PELLUX_ROW(kX86_64Named, writev);
PELLUX_ROW(kX86_64Named, rt_sigaction);
PELLUX_ROW(kX86_64Named, rt_sigprocmask);
PELLUX_ROW(kX86_64Named, kill);
PELLUX_ROW(kX86_64Named, tgkill);
PELLUX_ROW(kX86_64Named, prctl);
PELLUX_ROW(kX86_64Named, seccomp);
PELLUX_ROW(kX86_64Named, mount);
PELLUX_ROW(kX86_64Named, chmod);
PELLUX_ROW(kX86_64Named, chown);
PELLUX_ROW(kX86_64Named, setuid);
#elif defined(__arm__) && defined(__ARM_EABI__)
PELLUX_ROW(kArmAllowed, recv);
PELLUX_ROW(kArmAllowed, recvfrom);
PELLUX_ROW(kArmAllowed, send);
PELLUX_ROW(kArmAllowed, sendto);
PELLUX_ROW(kArmAllowed, poll);
PELLUX_ROW(kArmAllowed, read);
PELLUX_ROW(kArmAllowed, write);
PELLUX_ROW(kArmAllowed, writev);
PELLUX_ROW(kArmAllowed, open);
PELLUX_ROW(kArmAllowed, fcntl64);
PELLUX_ROW(kArmAllowed, openat);
PELLUX_ROW(kArmAllowed, statx);
PELLUX_ROW(kArmAllowed, fstat64);
PELLUX_ROW(kArmAllowed, fstatat64);
PELLUX_ROW(kArmAllowed, close);
PELLUX_ROW(kArmAllowed, accept4);
PELLUX_ROW(kArmAllowed, readlink);
PELLUX_ROW(kArmAllowed, rename);
PELLUX_ROW(kArmAllowed, unlink);
PELLUX_ROW(kArmAllowed, fsync);
PELLUX_ROW(kArmAllowed, socket);
PELLUX_ROW(kArmAllowed, ioctl);
PELLUX_ROW(kArmAllowed, getsockopt);
PELLUX_ROW(kArmAllowed, clock_gettime64);
#if defined(__NR_clock_gettime)
PELLUX_ROW(kArmAllowed, clock_gettime);
#else  // musl's name for it
static_assert(hasRow(kArmAllowed, __NR_clock_gettime32, "clock_gettime"));
#endif
PELLUX_ROW(kArmAllowed, exit_group);
PELLUX_ROW(kArmNamed, execve);
PELLUX_ROW(kArmNamed, execveat);
PELLUX_ROW(kArmNamed, fork);
PELLUX_ROW(kArmNamed, vfork);
PELLUX_ROW(kArmNamed, clone);
PELLUX_ROW(kArmNamed, clone3);
PELLUX_ROW(kArmNamed, connect);
PELLUX_ROW(kArmNamed, ptrace);
PELLUX_ROW(kArmNamed, bind);
PELLUX_ROW(kArmNamed, listen);
PELLUX_ROW(kArmNamed, sendmsg);
PELLUX_ROW(kArmNamed, mmap2);
PELLUX_ROW(kArmNamed, mprotect);
PELLUX_ROW(kArmNamed, munmap);
PELLUX_ROW(kArmNamed, brk);
PELLUX_ROW(kArmNamed, _llseek);
PELLUX_ROW(kArmNamed, ppoll);
PELLUX_ROW(kArmNamed, ppoll_time64);
PELLUX_ROW(kArmNamed, rt_sigaction);
PELLUX_ROW(kArmNamed, rt_sigprocmask);
PELLUX_ROW(kArmNamed, kill);
PELLUX_ROW(kArmNamed, tgkill);
PELLUX_ROW(kArmNamed, prctl);
PELLUX_ROW(kArmNamed, seccomp);
PELLUX_ROW(kArmNamed, mount);
PELLUX_ROW(kArmNamed, chmod);
PELLUX_ROW(kArmNamed, chown32);
PELLUX_ROW(kArmNamed, setuid32);
#endif
#undef PELLUX_ROW

// Little-endian offsets into struct seccomp_data.
constexpr std::uint32_t kNrOffset = 0;
constexpr std::uint32_t kArchOffset = 4;
constexpr std::uint32_t argLow(int index) { return 16 + 8 * static_cast<std::uint32_t>(index); }

struct sock_filter statement(std::uint16_t code, std::uint32_t k) {
    return {code, 0, 0, k};
}

struct sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    return {code, jt, jf, k};
}

std::size_t checksOf(const SyscallRule& rule) {
    std::size_t n = 0;
    for (const ArgEquals& check : rule.args)
        if (check.index >= 0) ++n;
    return n;
}

}  // namespace

const SyscallTable x86_64Table = {
    "x86_64",        AUDIT_ARCH_X86_64,      0x40000000U,
    kX86_64Allowed,  countOf(kX86_64Allowed), kX86_64Named,
    countOf(kX86_64Named),
};

const SyscallTable armTable = {
    "arm", AUDIT_ARCH_ARM, 0, kArmAllowed, countOf(kArmAllowed), kArmNamed, countOf(kArmNamed),
};

const SyscallTable* nativeTable() {
#if defined(__x86_64__) && defined(__LP64__)
    return &x86_64Table;
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
    return &armTable;
#else
    return nullptr;
#endif
}

const char* syscallName(const SyscallTable& table, int number) {
    for (std::size_t i = 0; i < table.allowedCount; ++i)
        if (table.allowed[i].number == number) return table.allowed[i].name;
    for (std::size_t i = 0; i < table.namedCount; ++i)
        if (table.named[i].number == number) return table.named[i].name;
    return nullptr;
}

std::size_t buildFilter(const SyscallTable& table, FilterProgram& out) {
    std::size_t n = 0;
    auto emit = [&](struct sock_filter instruction) {
        if (n < out.size()) out[n] = instruction;
        ++n;
    };
    emit(statement(BPF_LD | BPF_W | BPF_ABS, kArchOffset));
    emit(jump(BPF_JMP | BPF_JEQ | BPF_K, table.auditArch, 1, 0));
    emit(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    emit(statement(BPF_LD | BPF_W | BPF_ABS, kNrOffset));
    if (table.foreignFrom != 0) {
        emit(jump(BPF_JMP | BPF_JGE | BPF_K, table.foreignFrom, 0, 1));
        emit(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    for (std::size_t i = 0; i < table.allowedCount; ++i) {
        const SyscallRule& rule = table.allowed[i];
        std::size_t checks = checksOf(rule);
        // Without checks: allow. With them: each argument's two halves are
        // compared, and a mismatch traps here (the number matched already).
        std::size_t body = checks == 0 ? 1 : 4 * checks + 2;
        emit(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.number), 0,
                  static_cast<std::uint8_t>(body)));
        std::size_t done = 0;
        for (const ArgEquals& check : rule.args) {
            if (check.index < 0) continue;
            std::size_t left = checks - done;
            emit(statement(BPF_LD | BPF_W | BPF_ABS, argLow(check.index)));
            emit(jump(BPF_JMP | BPF_JEQ | BPF_K, check.value, 0,
                      static_cast<std::uint8_t>(4 * left - 1)));
            emit(statement(BPF_LD | BPF_W | BPF_ABS, argLow(check.index) + 4));
            emit(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, static_cast<std::uint8_t>(4 * left - 3)));
            ++done;
        }
        emit(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        if (checks != 0) emit(statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    }
    emit(statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    return n <= out.size() ? n : 0;
}

std::size_t formatConfineReport(const ConfineResult& result, char* out, std::size_t size) {
    const char* seccompLack = nullptr;
    switch (result.seccomp) {
        case SeccompState::kApplied: break;
        case SeccompState::kUnavailable: seccompLack = "seccomp unavailable"; break;
        case SeccompState::kNoTable: seccompLack = "no seccomp table for this architecture"; break;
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
        n = std::snprintf(out, size, "confined: seccomp; not confined: landlock unavailable\n");
    } else {
        n = std::snprintf(out, size, "not confined: landlock unavailable, %s\n", seccompLack);
    }
    if (n < 0 || static_cast<std::size_t>(n) >= size) return 0;
    return static_cast<std::size_t>(n);
}

namespace {

constexpr std::uint64_t kWriteRightsV1 =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

// Only the first field: every ABI accepts it, and reads stay unhandled.
struct RulesetAttr {
    std::uint64_t handledAccessFs;
};

// Writes refused everywhere but below `dirs`. The kernel's ABI, or 0.
int restrictWrites(const ConfineKernel& kernel, const char* const* dirs, std::size_t count) {
    long abi = kernel.landlockCreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return 0;
    std::uint64_t handled = kWriteRightsV1;
    // The token file is written to a temporary file and renamed: a file is
    // made, written and removed, within its own directory only.
    std::uint64_t below = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
                          LANDLOCK_ACCESS_FS_REMOVE_FILE;
    if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) {
        handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
        below |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    RulesetAttr attr = {handled};
    long ruleset = kernel.landlockCreateRuleset(&attr, sizeof attr, 0);
    if (ruleset < 0) return 0;
    int rulesetFd = static_cast<int>(ruleset);
    for (std::size_t i = 0; i < count; ++i) {
        long dir = kernel.openDirectory(dirs[i]);
        if (dir < 0) continue;  // nothing there to write to
        struct landlock_path_beneath_attr beneath = {};
        beneath.allowed_access = below;
        beneath.parent_fd = static_cast<std::int32_t>(dir);
        kernel.landlockAddRule(rulesetFd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
        kernel.closeFd(static_cast<int>(dir));
    }
    long restricted = kernel.landlockRestrictSelf(rulesetFd, 0);
    kernel.closeFd(rulesetFd);
    return restricted == 0 ? static_cast<int>(abi) : 0;
}

}  // namespace

ConfineResult confineWith(const ConfineKernel& kernel, const char* const* dirs,
                          std::size_t count, const SyscallTable* table) {
    ConfineResult result = {nullptr, false, 0, SeccompState::kNoTable};
    result.noNewPrivs = kernel.setNoNewPrivs() == 0;
    result.landlockAbi = restrictWrites(kernel, dirs, count);
    if (table != nullptr) {
        FilterProgram program;
        std::size_t length = buildFilter(*table, program);
        struct sock_fprog prog = {static_cast<unsigned short>(length), program.data()};
        result.seccomp = length != 0 && kernel.installFilter(&prog) == 0
                             ? SeccompState::kApplied
                             : SeccompState::kUnavailable;
    }
    return result;
}

namespace {

const SyscallTable* reportTable = nullptr;

void writeAll(const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Async-signal-safe: only write(2) and _exit(2), both on the allow-list.
void onRefusedCall(int, siginfo_t* info, void*) {
    char line[96];
    std::size_t length = 0;
    // Room is kept for the number, ")" and the line end.
    auto append = [&](const char* text) {
        while (*text != '\0' && length < sizeof line - 16) line[length++] = *text++;
    };
    append("pellux, refused system call ");
    int number = info->si_syscall;
    const char* name = reportTable != nullptr ? syscallName(*reportTable, number) : nullptr;
    if (name != nullptr) {
        append(name);
        append(" (");
    }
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
    writeAll(line, length);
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

long realOpenDirectory(const char* path) {
    return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

long realClose(int fd) { return ::close(fd); }

long realInstallFilter(const struct sock_fprog* program) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onRefusedCall;
    action.sa_flags = SA_SIGINFO;
    if (::sigaction(SIGSYS, &action, nullptr) != 0) return -1;
    long done = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, program);
    if (done != 0 && errno == ENOSYS) done = ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, program);
    return done;
}

}  // namespace

const ConfineKernel realKernel = {
    realNoNewPrivs, realCreateRuleset, realAddRule,       realRestrictSelf,
    realOpenDirectory, realClose,      realInstallFilter,
};

bool loadConfineSetting(bool& on) {
    const char* value = std::getenv("PELLUXD_CONFINE");
    on = true;
    if (value == nullptr || std::strcmp(value, "on") == 0) return true;
    if (std::strcmp(value, "off") == 0) {
        on = false;
        return true;
    }
    std::printf("pellux, PELLUXD_CONFINE must be on or off\n");
    return false;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELLUX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PELLUX_SANITIZED 1
#endif

ConfineResult confineProcess(bool on, const char* const* dirs, std::size_t count) {
    ConfineResult result = {"PELLUXD_CONFINE=off", false, 0, SeccompState::kNoTable};
#if defined(PELLUX_SANITIZED)
    // The sanitizers' runtime writes its reports where its options say and
    // starts a symbolizer: confined, a report would be lost.
    if (on) result.skippedBecause = "sanitized build";
    (void)dirs;
    (void)count;
#else
    if (on) {
        reportTable = nativeTable();
        result = confineWith(realKernel, dirs, count, reportTable);
    }
#endif
    char line[128];
    std::size_t length = formatConfineReport(result, line, sizeof line);
    writeAll(line, length);
    return result;
}

}  // namespace pellux
