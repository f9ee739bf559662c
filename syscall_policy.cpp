// The system calls the serving loop makes, per architecture, each with
// why; and the refused calls the report names. Each row is written once:
// the X-macros below expand into the tables, which every build holds (the
// unit tests run both), and in the build for an architecture also into a
// check of each number against that build's kernel headers.
#include "syscall_policy.h"

#include <linux/audit.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>

namespace pellux {

namespace {

constexpr ArgEquals kAny = {-1, 0};
constexpr ArgEquals arg(int index, std::uint32_t value) { return {index, value}; }

constexpr std::uint32_t kSiocgifconf = 0x8912;
constexpr std::uint32_t kAfInet = 2;
constexpr std::uint32_t kSolTcp = 6;
constexpr std::uint32_t kTcpInfo = 11;
constexpr std::uint32_t kTcpNotsentLowat = 25;
constexpr std::uint32_t kDatagramCloexec = 2 | 0x80000;  // SOCK_DGRAM | SOCK_CLOEXEC

// One line per purpose, its reason written once: X(number, name, first
// check, second check) for x86_64, A(...) for 32-bit ARM, EABI. Each
// architecture's filter tests its own rows in this order. On ARM glibc's
// send/recv are calls of their own (there is no socketcall), a 64-bit-time
// build asks for the *_time64 calls, and there is no time call: time()
// reads the clock_gettime rows, for the log's time too. The static musl
// build makes the calls marked "musl".
#define ALLOWED(X, A)                                                                       \
    /* recv() of the request header; musl: recvfrom on ARM */                               \
    X(45, recvfrom, kAny, kAny) A(291, recv, kAny, kAny) A(292, recvfrom, kAny, kAny)       \
    /* send() of answers, never to an address; musl: sendto on ARM */                       \
    X(44, sendto, arg(4, 0), kAny) A(289, send, kAny, kAny) A(290, sendto, arg(4, 0), kAny) \
    /* files and pages, from the page cache */                                              \
    X(40, sendfile, kAny, kAny) A(239, sendfile64, kAny, kAny)                              \
    /* headers arriving side by side; who waits */                                          \
    X(7, poll, kAny, kAny) A(168, poll, kAny, kAny)                                         \
    /* a slow client's progress */                                                          \
    X(55, getsockopt, arg(1, kSolTcp), arg(2, kTcpInfo))                                    \
    A(295, getsockopt, arg(1, kSolTcp), arg(2, kTcpInfo))                                   \
    /* an answer in turns */                                                                \
    X(54, setsockopt, arg(1, kSolTcp), arg(2, kTcpNotsentLowat))                            \
    A(294, setsockopt, arg(1, kSolTcp), arg(2, kTcpNotsentLowat))                           \
    /* files and the token file */                                                          \
    X(0, read, kAny, kAny) A(3, read, kAny, kAny)                                           \
    /* a file the kernel cannot sendfile, read where sendfile stopped */                    \
    X(17, pread64, kAny, kAny) A(180, pread64, kAny, kAny)                                  \
    /* console, activity log, token file; musl's stdio writes the console with writev */    \
    X(1, write, kAny, kAny) A(4, write, kAny, kAny) A(146, writev, kAny, kAny)              \
    /* files, pages, token file, log; musl: open on ARM */                                  \
    X(257, openat, kAny, kAny) A(322, openat, kAny, kAny) A(5, open, kAny, kAny)            \
    /* fstat() of an opened file; on ARM fstatat64 on kernels before statx (4.11), and */   \
    /* fstat64 for musl */                                                                  \
    X(262, newfstatat, kAny, kAny) A(397, statx, kAny, kAny)                                \
    A(327, fstatat64, kAny, kAny) A(197, fstat64, kAny, kAny)                               \
    X(3, close, kAny, kAny) A(6, close, kAny, kAny)                                         \
    /* the next connection */                                                               \
    X(288, accept4, kAny, kAny) A(366, accept4, kAny, kAny)                                 \
    /* the token file's symbolic link */                                                    \
    X(89, readlink, kAny, kAny) A(85, readlink, kAny, kAny)                                 \
    /* token file replaced atomically */                                                    \
    X(82, rename, kAny, kAny) A(38, rename, kAny, kAny)                                     \
    /* rm_token, print_log CLEAN, stale temporary */                                        \
    X(87, unlink, kAny, kAny) A(10, unlink, kAny, kAny)                                     \
    /* token file and its directory */                                                      \
    X(74, fsync, kAny, kAny) A(118, fsync, kAny, kAny)                                      \
    /* the part of a log entry a full disk took */                                          \
    X(77, ftruncate, kAny, kAny) A(194, ftruncate64, kAny, kAny)                            \
    /* get_ip's query socket */                                                             \
    X(41, socket, arg(0, kAfInet), arg(1, kDatagramCloexec))                                \
    A(281, socket, arg(0, kAfInet), arg(1, kDatagramCloexec))                               \
    /* get_ip's interface list */                                                           \
    X(16, ioctl, arg(1, kSiocgifconf), kAny) A(54, ioctl, arg(1, kSiocgifconf), kAny)       \
    /* header budgets, a slow answer's pace (no vDSO); on ARM clock_gettime on kernels */   \
    /* before 5.1 */                                                                        \
    X(228, clock_gettime, kAny, kAny) A(403, clock_gettime64, kAny, kAny)                   \
    A(263, clock_gettime, kAny, kAny)                                                       \
    /* log time, on a kernel without the vDSO */                                            \
    X(201, time, kAny, kAny)                                                                \
    /* the end of a refused-call report */                                                  \
    X(231, exit_group, kAny, kAny) A(248, exit_group, kAny, kAny)

// Refused; listed only so that the report can name them. X(number, name)
// for x86_64, A(number, name) for ARM.
#define NAMED(X, A)                                                                         \
    X(59, execve) X(322, execveat) X(57, fork) X(58, vfork) X(56, clone) X(435, clone3)     \
    A(11, execve) A(387, execveat) A(2, fork) A(190, vfork) A(120, clone) A(435, clone3)    \
    X(42, connect) X(101, ptrace) X(49, bind) X(50, listen) X(46, sendmsg)                  \
    A(283, connect) A(26, ptrace) A(282, bind) A(284, listen) A(296, sendmsg)               \
    X(9, mmap) X(10, mprotect) X(11, munmap) X(12, brk)                                     \
    A(192, mmap2) A(125, mprotect) A(91, munmap) A(45, brk)                                 \
    X(2, open) X(5, fstat) X(332, statx) X(8, lseek) X(20, writev)                          \
    A(140, _llseek) A(336, ppoll) A(414, ppoll_time64)                                      \
    X(13, rt_sigaction) X(14, rt_sigprocmask) X(62, kill) X(234, tgkill)                    \
    A(174, rt_sigaction) A(175, rt_sigprocmask) A(37, kill) A(268, tgkill)                  \
    X(157, prctl) X(317, seccomp) X(165, mount) X(90, chmod) X(92, chown) X(105, setuid)    \
    A(172, prctl) A(383, seccomp) A(21, mount) A(15, chmod) A(212, chown32) A(213, setuid32) \
    X(72, fcntl) A(221, fcntl64)

#define PELLUX_ALLOWED_ROW(number, name, first, second) {number, #name, {first, second}},
#define PELLUX_NAMED_ROW(number, name) {number, #name, {kAny, kAny}},
#define PELLUX_SKIP_ALLOWED(number, name, first, second)
#define PELLUX_SKIP_NAMED(number, name)

constexpr SyscallRule kX86_64Allowed[] = {ALLOWED(PELLUX_ALLOWED_ROW, PELLUX_SKIP_ALLOWED)};
constexpr SyscallRule kX86_64Named[] = {NAMED(PELLUX_NAMED_ROW, PELLUX_SKIP_NAMED)};
constexpr SyscallRule kArmAllowed[] = {ALLOWED(PELLUX_SKIP_ALLOWED, PELLUX_ALLOWED_ROW)};
constexpr SyscallRule kArmNamed[] = {NAMED(PELLUX_SKIP_NAMED, PELLUX_NAMED_ROW)};

#undef PELLUX_ALLOWED_ROW
#undef PELLUX_NAMED_ROW

// The numbers are written out so that each table is there in every build;
// the build for each architecture checks its own against its headers.
#define PELLUX_CHECK_NAMED(number, name) \
    static_assert((number) == __NR_##name, "wrong number for " #name);
#define PELLUX_CHECK_ALLOWED(number, name, first, second) PELLUX_CHECK_NAMED(number, name)
#if defined(__x86_64__)
ALLOWED(PELLUX_CHECK_ALLOWED, PELLUX_SKIP_ALLOWED)
NAMED(PELLUX_CHECK_NAMED, PELLUX_SKIP_NAMED)
#elif defined(__arm__) && defined(__ARM_EABI__)
#if !defined(__NR_clock_gettime)
#define __NR_clock_gettime __NR_clock_gettime32  // musl calls it clock_gettime32
#endif
ALLOWED(PELLUX_SKIP_ALLOWED, PELLUX_CHECK_ALLOWED)
NAMED(PELLUX_SKIP_NAMED, PELLUX_CHECK_NAMED)
#endif
#undef PELLUX_CHECK_ALLOWED
#undef PELLUX_CHECK_NAMED
#undef PELLUX_SKIP_ALLOWED
#undef PELLUX_SKIP_NAMED

template <std::size_t N>
constexpr std::size_t countOf(const SyscallRule (&)[N]) {
    return N;
}

}  // namespace

const SyscallTable x86_64Policy = {
    "x86_64",        AUDIT_ARCH_X86_64,       0x40000000U,
    kX86_64Allowed,  countOf(kX86_64Allowed), kX86_64Named,
    countOf(kX86_64Named),
};

const SyscallTable armPolicy = {
    "arm", AUDIT_ARCH_ARM, 0, kArmAllowed, countOf(kArmAllowed), kArmNamed, countOf(kArmNamed),
};

const SyscallTable* nativePolicy() {
#if defined(__x86_64__) && defined(__LP64__)
    return &x86_64Policy;
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
    return &armPolicy;
#else
    return nullptr;
#endif
}

}  // namespace pellux
