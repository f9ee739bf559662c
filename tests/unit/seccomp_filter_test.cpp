// The seccomp programs built from the policy's tables, run through a
// small BPF interpreter without confining the test. Numbers come from the
// tables, by name.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "confine/confine.h"
#include "syscall_policy.h"

namespace pellux {
namespace {

// The classic-BPF subset the filter uses, over one struct seccomp_data.
std::uint32_t runFilter(const FilterProgram& program, std::size_t length,
                        const struct seccomp_data& data) {
    // A load instruction gives a byte offset into the structure, so the data is copied into plain
    // bytes and read from there.
    unsigned char bytes[sizeof data];
    std::memcpy(bytes, &data, sizeof data);
    std::uint32_t a = 0;
    // A jump counts from the instruction after it. The loop's own ++pc supplies that step, so an
    // offset of 0 simply goes on to the next one. Offsets are unsigned, so jumps only go forward
    // and the loop always ends.
    for (std::size_t pc = 0; pc < length; ++pc) {
        const struct sock_filter& in = program[pc];
        switch (in.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                if (in.k + 4 > sizeof bytes) ADD_FAILURE() << "load past the data at " << pc;
                std::memcpy(&a, bytes + in.k, 4);
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
                pc += a == in.k ? in.jt : in.jf;
                break;
            case BPF_JMP | BPF_JGE | BPF_K:
                pc += a >= in.k ? in.jt : in.jf;
                break;
            case BPF_RET | BPF_K:
                return in.k;
            default:
                ADD_FAILURE() << "unexpected instruction " << in.code << " at " << pc;
                // 0 is none of the three verdicts the tests expect, so the caller's comparison
                // fails as well as this report.
                return 0;
        }
    }
    ADD_FAILURE() << "ran off the end of the program";
    return 0;
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
// Verdicts are compared as whole 32-bit values, so a trap that carried extra data in its low 16
// bits would not count as equal to this one.
constexpr std::uint32_t kTrap = SECCOMP_RET_TRAP;
constexpr std::uint32_t kKill = 0x80000000U;  // SECCOMP_RET_KILL_PROCESS

struct Call {
    const char* what;
    std::uint32_t arch;
    int number;
    // Arguments in call order, at most six, as struct seccomp_data has room for no more. Those
    // left out are passed as zero.
    std::vector<std::uint64_t> args;
    // What the caller expects. verdictFor does not look at it; the tests compare it with the
    // result.
    std::uint32_t verdict;
};

std::uint32_t verdictFor(const SyscallTable& table, const Call& call) {
    FilterProgram program;
    // buildFilter fills the program and returns how many instructions are in use. The interpreter
    // stops there, so a program without a final return is reported instead of running into unused
    // entries.
    std::size_t length = buildFilter(table, program);
    EXPECT_GT(length, 0u);
    struct seccomp_data data = {};
    data.nr = call.number;
    data.arch = call.arch;
    for (std::size_t i = 0; i < call.args.size(); ++i) data.args[i] = call.args[i];
    return runFilter(program, length, data);
}

// The number of the row named `name` in `table`.
int numberOf(const SyscallTable& table, const char* name) {
    // The allowed rows are searched first, then those kept for the report, so a test can name a
    // call of either kind. An unknown name fails the test and gives -1.
    for (std::size_t i = 0; i < table.allowedCount; ++i)
        if (std::strcmp(table.allowed[i].name, name) == 0) return table.allowed[i].number;
    for (std::size_t i = 0; i < table.namedCount; ++i)
        if (std::strcmp(table.named[i].name, name) == 0) return table.named[i].number;
    ADD_FAILURE() << "no row " << name << " for " << table.arch;
    return -1;
}

// The lowest bit of an argument's upper half. The filter compares 32 bits at a time, so if it
// looked only at the lower half, `2 | kHigh` would pass for 2.
constexpr std::uint64_t kHigh = 1ULL << 32;

TEST(ConfineFilter, X86_64CallsAndTheirArguments) {
    const SyscallTable& table = x86_64Policy;
    const std::uint32_t x86 = AUDIT_ARCH_X86_64;
    auto nr = [&](const char* name) { return numberOf(table, name); };
    // An x32 call reports the same architecture as x86_64 and differs only by a high bit in its
    // number, so the architecture check cannot tell them apart. Numbers from `foreignFrom` on have
    // to be refused separately.
    const int x32 = static_cast<int>(table.foreignFrom);
    // Two kinds of refusal are expected: a call of the native kind that is not allowed traps,
    // while one from another architecture or from x32 kills. The socket rows show that the type
    // must match exactly: {2, 2, 0} lacks only the close-on-exec bit of 0x80002 and is already
    // refused.
    const Call calls[] = {
        {"read", x86, nr("read"), {}, kAllow},
        {"accept4", x86, nr("accept4"), {}, kAllow},
        {"execve", x86, nr("execve"), {}, kTrap},
        {"execveat", x86, nr("execveat"), {}, kTrap},
        {"fork", x86, nr("fork"), {}, kTrap},
        {"clone", x86, nr("clone"), {}, kTrap},
        {"clone3", x86, nr("clone3"), {}, kTrap},
        {"connect", x86, nr("connect"), {}, kTrap},
        {"ptrace", x86, nr("ptrace"), {}, kTrap},
        {"mmap", x86, nr("mmap"), {}, kTrap},
        {"query socket", x86, nr("socket"), {2, 0x80002, 0}, kAllow},
        {"stream socket", x86, nr("socket"), {2, 0x80001, 0}, kTrap},
        {"datagram socket, no close-on-exec", x86, nr("socket"), {2, 2, 0}, kTrap},
        {"unix socket", x86, nr("socket"), {1, 0x80002, 0}, kTrap},
        {"domain with high bits", x86, nr("socket"), {2 | kHigh, 0x80002, 0}, kTrap},
        {"interface list", x86, nr("ioctl"), {5, 0x8912, 0}, kAllow},
        {"interface list, high bits", x86, nr("ioctl"), {5, 0x8912 | kHigh, 0}, kTrap},
        {"terminal ioctl", x86, nr("ioctl"), {0, 0x5412, 0}, kTrap},
        {"send", x86, nr("sendto"), {4, 0, 10, 0, 0, 0}, kAllow},
        {"sendto an address", x86, nr("sendto"), {4, 0, 10, 0, 0x7ffe0000, 16}, kTrap},
        {"a file to the client", x86, nr("sendfile"), {4, 5, 0, 1 << 20}, kAllow},
        {"x32 read", x86, x32 | nr("read"), {}, kKill},
        {"x32 execve", x86, x32 | 520, {}, kKill},  // x32's own number
        {"i386 read", AUDIT_ARCH_I386, 3, {}, kKill},
        {"arm read", AUDIT_ARCH_ARM, numberOf(armPolicy, "read"), {}, kKill},
    };
    for (const Call& call : calls) EXPECT_EQ(verdictFor(table, call), call.verdict) << call.what;
}

TEST(ConfineFilter, ArmCallsAndTheirArguments) {
    const SyscallTable& table = armPolicy;
    const std::uint32_t arm = AUDIT_ARCH_ARM;
    auto nr = [&](const char* name) { return numberOf(table, name); };
    // arm has send and recv as calls of their own, so they are tested beside sendto, which passes
    // only without an address. The last row uses arm's own number for read under the big-endian
    // architecture and must be killed for that alone.
    const Call calls[] = {
        {"recv", arm, nr("recv"), {}, kAllow},
        {"send", arm, nr("send"), {}, kAllow},
        {"clock_gettime64", arm, nr("clock_gettime64"), {}, kAllow},
        {"statx", arm, nr("statx"), {}, kAllow},
        {"execve", arm, nr("execve"), {}, kTrap},
        {"fork", arm, nr("fork"), {}, kTrap},
        {"vfork", arm, nr("vfork"), {}, kTrap},
        {"clone", arm, nr("clone"), {}, kTrap},
        {"connect", arm, nr("connect"), {}, kTrap},
        {"ptrace", arm, nr("ptrace"), {}, kTrap},
        {"socketcall (not EABI)", arm, 102, {}, kTrap},
        {"query socket", arm, nr("socket"), {2, 0x80002, 0}, kAllow},
        {"stream socket", arm, nr("socket"), {2, 0x80001, 0}, kTrap},
        {"interface list", arm, nr("ioctl"), {5, 0x8912, 0}, kAllow},
        {"terminal ioctl", arm, nr("ioctl"), {0, 0x5412, 0}, kTrap},
        {"sendto without an address", arm, nr("sendto"), {4, 0, 10, 0, 0, 0}, kAllow},
        {"sendto an address", arm, nr("sendto"), {4, 0, 10, 0, 0x1000, 16}, kTrap},
        {"fcntl", arm, nr("fcntl64"), {6, 2, 1}, kTrap},
        {"a file to the client", arm, nr("sendfile64"), {4, 5, 0, 1 << 20}, kAllow},
        {"sendfile, 32-bit offset", arm, 187, {4, 5, 0, 1 << 20}, kTrap},
        {"cache flush (private call)", arm, 0xf0002, {}, kTrap},
        {"x86_64 read", AUDIT_ARCH_X86_64, numberOf(x86_64Policy, "read"), {}, kKill},
        {"big-endian arm", AUDIT_ARCH_ARMEB, nr("read"), {}, kKill},
    };
    for (const Call& call : calls) EXPECT_EQ(verdictFor(table, call), call.verdict) << call.what;
}

// A slow client's progress is the one socket option read once confined.
// Option 11 is TCP_INFO only at the TCP level: other levels have an option
// 11 of their own, so the level is checked as well as the option.
TEST(ConfineFilter, OnlyTcpInfoIsReadAndOnlyTheUnsentLowWaterIsSetOfASocket) {
    // SOL_TCP and IPPROTO_TCP are the same number, so the first two rows check one call under both
    // names. In the rows with high bits only one of the two values is changed, which shows that
    // each is compared in full.
    const struct {
        const char* call;
        const char* what;
        std::uint64_t level;
        std::uint64_t option;
        std::uint32_t verdict;
    } cases[] = {
        {"getsockopt", "TCP_INFO", SOL_TCP, TCP_INFO, kAllow},
        {"getsockopt", "TCP_INFO at IPPROTO_TCP", IPPROTO_TCP, TCP_INFO, kAllow},
        {"getsockopt", "another TCP option", SOL_TCP, TCP_CONGESTION, kTrap},
        {"getsockopt", "option 11 at SOL_SOCKET", SOL_SOCKET, TCP_INFO, kTrap},
        {"getsockopt", "option 11 at SOL_IP", SOL_IP, TCP_INFO, kTrap},
        {"getsockopt", "option 11 at SOL_IPV6", SOL_IPV6, TCP_INFO, kTrap},
        {"getsockopt", "SO_ERROR", SOL_SOCKET, SO_ERROR, kTrap},
        {"getsockopt", "TCP_INFO, level with high bits", SOL_TCP | kHigh, TCP_INFO, kTrap},
        {"getsockopt", "TCP_INFO, option with high bits", SOL_TCP, TCP_INFO | kHigh, kTrap},
        {"setsockopt", "TCP_NOTSENT_LOWAT", SOL_TCP, TCP_NOTSENT_LOWAT, kAllow},
        {"setsockopt", "another TCP option", SOL_TCP, TCP_CORK, kTrap},
        {"setsockopt", "option 25 at SOL_SOCKET", SOL_SOCKET, TCP_NOTSENT_LOWAT, kTrap},
        {"setsockopt", "SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, kTrap},
        {"setsockopt", "TCP_NOTSENT_LOWAT, level with high bits", SOL_TCP | kHigh,
         TCP_NOTSENT_LOWAT, kTrap},
    };
    for (const SyscallTable* table : {&x86_64Policy, &armPolicy}) {
        for (const auto& c : cases) {
            // The call's number differs between the two architectures and is looked up in each
            // table, while the levels and options are the same for both. The arguments follow
            // getsockopt's order: socket, level, option.
            Call call = {c.what, table->auditArch, numberOf(*table, c.call),
                         {4, c.level, c.option}, c.verdict};
            EXPECT_EQ(verdictFor(*table, call), c.verdict)
                << table->arch << ": " << c.call << " " << c.what;
        }
    }
}

// Every row of both tables, with arguments that pass its checks; the rows
// kept only for the report are all refused.
TEST(ConfineFilter, EveryAllowedRowPassesAndEveryNamedRowTraps) {
    for (const SyscallTable* table : {&x86_64Policy, &armPolicy}) {
        for (std::size_t i = 0; i < table->allowedCount; ++i) {
            const SyscallRule& rule = table->allowed[i];
            // All six places are filled with zero first, so that the loop below can set any of
            // them by its index.
            Call call = {rule.name, table->auditArch, rule.number, {0, 0, 0, 0, 0, 0}, kAllow};
            // A negative index marks an unused check. The others put the exact value they require
            // in place, so the socket row, for example, gets its domain and type without this test
            // repeating them.
            for (const ArgEquals& check : rule.args)
                if (check.index >= 0)
                    call.args[static_cast<std::size_t>(check.index)] = check.value;
            EXPECT_EQ(verdictFor(*table, call), kAllow) << table->arch << " " << rule.name;
        }
        for (std::size_t i = 0; i < table->namedCount; ++i) {
            const SyscallRule& rule = table->named[i];
            Call call = {rule.name, table->auditArch, rule.number, {}, kTrap};
            EXPECT_EQ(verdictFor(*table, call), kTrap) << table->arch << " " << rule.name;
            // Turning one side into std::string makes this compare the text and not two addresses.
            // It checks the lookup that turns a refused number back into a name.
            EXPECT_EQ(syscallName(*table, rule.number), std::string(rule.name));
        }
    }
}

TEST(ConfineFilter, NativePolicyMatchesTheBuild) {
#if defined(__x86_64__)
    EXPECT_EQ(nativePolicy(), &x86_64Policy);
#elif defined(__arm__)
    EXPECT_EQ(nativePolicy(), &armPolicy);
#endif
    // A number without a row has no name, and callers get a null pointer for it, not an empty
    // string.
    EXPECT_EQ(syscallName(x86_64Policy, 999), nullptr);
}

}  // namespace
}  // namespace pellux
