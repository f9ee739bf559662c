// Confinement after start-up: no new privileges, writes only below the
// given directories (Landlock), and only the system calls of a table
// (seccomp). Each step is best-effort: a kernel without it skips it.
// The mechanism only: which calls a program may make is its own policy,
// handed in as a SyscallTable.
#pragma once

#include <linux/filter.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace pellux {

/* sizes */

// Instructions of a seccomp program; buildFilter refuses a longer one.
constexpr std::size_t kFilterCapacity = 256;
// Lines of this module's own: a refused call's (name, number) and the
// start-up line, the longest error text included, fit with room to spare.
constexpr std::size_t kReportLineSize = 192;
// "landlock ", the failed step and the error text in brackets.
constexpr std::size_t kLandlockLackSize = 96;

/* seccomp_filter.cpp */

// Allowed only when argument `index` equals `value` (index < 0: no check).
struct ArgEquals {
    int index;
    std::uint32_t value;
};

struct SyscallRule {
    int number;
    const char* name;
    ArgEquals args[2];
};

struct SyscallTable {
    const char* arch;
    std::uint32_t auditArch;
    // Numbers from here on belong to another ABI of the same architecture
    // (x32 on x86_64) and are refused; 0 when there is none.
    std::uint32_t foreignFrom;
    const SyscallRule* allowed;
    std::size_t allowedCount;
    // Refused calls, only so that the report can name them.
    const SyscallRule* named;
    std::size_t namedCount;
};

// A name for `number`: its row in the table, or nullptr.
const char* syscallName(const SyscallTable& table, int number);

using FilterProgram = std::array<struct sock_filter, kFilterCapacity>;

// The seccomp program for `table`: a foreign architecture kills the process,
// an allowed call passes, everything else traps. Its length, 0 if too long.
std::size_t buildFilter(const SyscallTable& table, FilterProgram& out);

/* confine.cpp */

enum class SeccompState { kApplied, kUnavailable, kNoTable };

struct ConfineResult {
    const char* skippedBecause;  // set when nothing was even tried
    bool noNewPrivs;
    int landlockAbi;  // the kernel's ABI when the ruleset was enforced, else 0
    SeccompState seccomp;
    // When the kernel has Landlock but a step failed: the step ("ruleset
    // not made", "not enforced") and its errno. nullptr otherwise.
    const char* landlockFailure;
    int landlockErrno;
};

// The start-up line, e.g. "confined: landlock v3, seccomp", or with the
// reason Landlock is missing: "landlock unavailable" for a kernel without
// it, else the failed step and the system's error text. Its length, 0 if
// it does not fit.
std::size_t formatConfineReport(const ConfineResult& result, char* out, std::size_t size);

// The kernel calls confinement makes, so that tests can stand in for a
// kernel without them. Each returns what the system call returns.
struct ConfineKernel {
    long (*setNoNewPrivs)();
    long (*landlockCreateRuleset)(const void* attr, std::size_t size, std::uint32_t flags);
    long (*landlockAddRule)(int ruleset, int type, const void* attr, std::uint32_t flags);
    long (*landlockRestrictSelf)(int ruleset, std::uint32_t flags);
    long (*openDirectory)(const char* path);
    long (*closeFd)(int fd);
    long (*installFilter)(const struct sock_fprog* program);
};

extern const ConfineKernel realKernel;

// Applies what the kernel offers: no_new_privs, Landlock with writes allowed
// only below `dirs` (missing ones are left out), then `table`'s filter
// unless it is nullptr.
ConfineResult confineWith(const ConfineKernel& kernel, const char* const* dirs,
                          std::size_t count, const SyscallTable* table);

// The program's own words for confinement.
struct ConfineSwitch {
    bool on;
    const char* offReason;     // the start-up line's reason when `on` is false
    const char* reportPrefix;  // begins a refused call's report
};

// Confines this process (unless the switch is off) to `table`, the table of
// the architecture it runs on (nullptr: none), and prints the start-up line
// on standard error. A refused call then ends the process with a one-line
// report on standard error, named from `table`, and status 159.
ConfineResult confineProcess(const ConfineSwitch& confine, const char* const* dirs,
                             std::size_t count, const SyscallTable* table);

}  // namespace pellux
