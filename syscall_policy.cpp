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

// X(number, name, first check, second check); the filter tests them in
// this order.

// x86_64.
#define X86_64_ALLOWED(X)                                                                    \
    X(45, recvfrom, kAny, kAny)        /* recv() of the request header */                    \
    X(44, sendto, arg(4, 0), kAny)     /* send() of answers; never to an address */          \
    X(40, sendfile, kAny, kAny)        /* files and pages, from the page cache */            \
    X(7, poll, kAny, kAny)             /* headers arriving side by side; who waits */        \
    X(55, getsockopt, arg(1, kSolTcp), arg(2, kTcpInfo)) /* a slow client's progress */      \
    X(54, setsockopt, arg(1, kSolTcp), arg(2, kTcpNotsentLowat)) /* an answer in turns */      \
    X(0, read, kAny, kAny)             /* files and the token file */                        \
    X(17, pread64, kAny, kAny)         /* a file the kernel cannot sendfile */               \
    X(1, write, kAny, kAny)            /* console, activity log, token file */               \
    X(257, openat, kAny, kAny)         /* files, pages, token file, log */                   \
    X(262, newfstatat, kAny, kAny)     /* fstat() of an opened file */                       \
    X(3, close, kAny, kAny)                                                                  \
    X(288, accept4, kAny, kAny)        /* the next connection */                             \
    X(89, readlink, kAny, kAny)        /* the token file's symbolic link */                  \
    X(82, rename, kAny, kAny)          /* token file replaced atomically */                  \
    X(87, unlink, kAny, kAny)          /* rm_token, print_log CLEAN, stale temporary */      \
    X(74, fsync, kAny, kAny)           /* token file and its directory */                    \
    X(77, ftruncate, kAny, kAny)       /* the part of a log entry a full disk took */        \
    X(41, socket, arg(0, kAfInet), arg(1, kDatagramCloexec)) /* get_ip's query socket */     \
    X(16, ioctl, arg(1, kSiocgifconf), kAny)                 /* get_ip's interface list */   \
    X(228, clock_gettime, kAny, kAny)  /* header budgets, a slow answer's pace (no vDSO) */  \
    X(201, time, kAny, kAny)           /* log time, on a kernel without the vDSO */          \
    X(231, exit_group, kAny, kAny)     /* the end of a refused-call report */

// Refused; listed only so that the report can name them. X(number, name).
#define X86_64_NAMED(X)                                                                      \
    X(59, execve) X(322, execveat) X(57, fork) X(58, vfork) X(56, clone) X(435, clone3)      \
    X(42, connect) X(101, ptrace) X(49, bind) X(50, listen) X(46, sendmsg) X(9, mmap)        \
    X(10, mprotect) X(11, munmap) X(12, brk) X(2, open) X(5, fstat) X(332, statx)            \
    X(8, lseek) X(20, writev) X(13, rt_sigaction) X(14, rt_sigprocmask) X(62, kill)          \
    X(234, tgkill) X(157, prctl) X(317, seccomp) X(165, mount) X(90, chmod) X(92, chown)     \
    X(105, setuid) X(72, fcntl)

// 32-bit ARM, EABI: glibc's send/recv are calls of their own, there is no
// socketcall, and a 64-bit-time build asks for the *_time64 calls. There is
// no time call either: time() reads the clock_gettime rows, for the log's
// time too. The static musl build makes the calls marked "musl".
#define ARM_ALLOWED(X)                                                                       \
    X(291, recv, kAny, kAny)           /* recv() of the request header */                    \
    X(292, recvfrom, kAny, kAny)       /* the same, musl */                                  \
    X(289, send, kAny, kAny)           /* send() of answers */                               \
    X(290, sendto, arg(4, 0), kAny)    /* the same, musl; never to an address */             \
    X(239, sendfile64, kAny, kAny)     /* files and pages, from the page cache */            \
    X(168, poll, kAny, kAny)           /* headers arriving side by side; who waits */        \
    X(295, getsockopt, arg(1, kSolTcp), arg(2, kTcpInfo)) /* a slow client's progress */     \
    X(294, setsockopt, arg(1, kSolTcp), arg(2, kTcpNotsentLowat)) /* an answer in turns */     \
    X(3, read, kAny, kAny)             /* files and the token file */                        \
    X(180, pread64, kAny, kAny)        /* a file the kernel cannot sendfile */               \
    X(4, write, kAny, kAny)            /* console, activity log, token file */               \
    X(146, writev, kAny, kAny)         /* the console, musl's stdio */                       \
    X(322, openat, kAny, kAny)         /* files, pages, token file, log */                   \
    X(5, open, kAny, kAny)             /* the same, musl */                                  \
    X(397, statx, kAny, kAny)          /* fstat() of an opened file */                       \
    X(327, fstatat64, kAny, kAny)      /* the same on kernels before statx (4.11) */         \
    X(197, fstat64, kAny, kAny)        /* the same, musl */                                  \
    X(6, close, kAny, kAny)                                                                  \
    X(366, accept4, kAny, kAny)        /* the next connection */                             \
    X(85, readlink, kAny, kAny)        /* the token file's symbolic link */                  \
    X(38, rename, kAny, kAny)          /* token file replaced atomically */                  \
    X(10, unlink, kAny, kAny)          /* rm_token, print_log CLEAN, stale temporary */      \
    X(118, fsync, kAny, kAny)          /* token file and its directory */                    \
    X(194, ftruncate64, kAny, kAny)    /* the part of a log entry a full disk took */        \
    X(281, socket, arg(0, kAfInet), arg(1, kDatagramCloexec)) /* get_ip's query socket */    \
    X(54, ioctl, arg(1, kSiocgifconf), kAny)                  /* get_ip's interface list */  \
    X(403, clock_gettime64, kAny, kAny) /* header budgets, a slow answer's pace (no vDSO) */ \
    X(263, clock_gettime, kAny, kAny)  /* the same on kernels before 5.1 */                  \
    X(248, exit_group, kAny, kAny)     /* the end of a refused-call report */

#define ARM_NAMED(X)                                                                         \
    X(11, execve) X(387, execveat) X(2, fork) X(190, vfork) X(120, clone) X(435, clone3)     \
    X(283, connect) X(26, ptrace) X(282, bind) X(284, listen) X(296, sendmsg)                \
    X(192, mmap2) X(125, mprotect) X(91, munmap) X(45, brk) X(140, _llseek) X(336, ppoll)    \
    X(414, ppoll_time64) X(174, rt_sigaction) X(175, rt_sigprocmask) X(37, kill)             \
    X(268, tgkill) X(172, prctl) X(383, seccomp) X(21, mount) X(15, chmod)                   \
    X(212, chown32) X(213, setuid32) X(221, fcntl64)

#define PELLUX_ALLOWED_ROW(number, name, first, second) {number, #name, {first, second}},
#define PELLUX_NAMED_ROW(number, name) {number, #name, {kAny, kAny}},

constexpr SyscallRule kX86_64Allowed[] = {X86_64_ALLOWED(PELLUX_ALLOWED_ROW)};
constexpr SyscallRule kX86_64Named[] = {X86_64_NAMED(PELLUX_NAMED_ROW)};
constexpr SyscallRule kArmAllowed[] = {ARM_ALLOWED(PELLUX_ALLOWED_ROW)};
constexpr SyscallRule kArmNamed[] = {ARM_NAMED(PELLUX_NAMED_ROW)};

#undef PELLUX_ALLOWED_ROW
#undef PELLUX_NAMED_ROW

// The numbers are written out so that each table is there in every build;
// the build for each architecture checks its own against its headers.
#define PELLUX_CHECK_NAMED(number, name) \
    static_assert((number) == __NR_##name, "wrong number for " #name);
#define PELLUX_CHECK_ALLOWED(number, name, first, second) PELLUX_CHECK_NAMED(number, name)
#if defined(__x86_64__)
X86_64_ALLOWED(PELLUX_CHECK_ALLOWED)
X86_64_NAMED(PELLUX_CHECK_NAMED)
#elif defined(__arm__) && defined(__ARM_EABI__)
#if !defined(__NR_clock_gettime)
#define __NR_clock_gettime __NR_clock_gettime32  // musl calls it clock_gettime32
#endif
ARM_ALLOWED(PELLUX_CHECK_ALLOWED)
ARM_NAMED(PELLUX_CHECK_NAMED)
#endif
#undef PELLUX_CHECK_ALLOWED
#undef PELLUX_CHECK_NAMED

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
