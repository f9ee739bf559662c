// The seccomp program: an allow-list with argument checks, as classic BPF.
#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>

#include "confine.h"

#ifndef SECCOMP_RET_KILL_PROCESS
#define SECCOMP_RET_KILL_PROCESS 0x80000000U
#endif

namespace pellux {

namespace {

// Little-endian offsets into struct seccomp_data.
constexpr std::uint32_t kNrOffset = 0;
constexpr std::uint32_t kArchOffset = 4;
// Arguments start at byte 16, eight bytes each, low half first: index 2 gives 32, and its high
// half is at 36.
constexpr std::uint32_t argLow(int index) { return 16 + 8 * static_cast<std::uint32_t>(index); }

struct sock_filter statement(std::uint16_t code, std::uint32_t k) {
    return {code, 0, 0, k};
}

struct sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    return {code, jt, jf, k};
}

// A negative index marks an unused slot. buildFilter sizes its jumps from this count, so its own
// loop must skip the same slots.
std::size_t checksOf(const SyscallRule& rule) {
    std::size_t n = 0;
    for (const ArgEquals& check : rule.args)
        if (check.index >= 0) ++n;
    return n;
}

}  // namespace

// The allowed rules are searched first, then the named ones; a number in neither gives a null
// pointer.
const char* syscallName(const SyscallTable& table, int number) {
    for (std::size_t i = 0; i < table.allowedCount; ++i)
        if (table.allowed[i].number == number) return table.allowed[i].name;
    for (std::size_t i = 0; i < table.namedCount; ++i)
        if (table.named[i].number == number) return table.named[i].name;
    return nullptr;
}

// Checks the architecture first, since a number means nothing without it, then tries the rules in
// table order. A rule with checks ends in its own trap, so a later rule for the same number is
// never reached.
std::size_t buildFilter(const SyscallTable& table, FilterProgram& out) {
    std::size_t n = 0;
    auto emit = [&](struct sock_filter instruction) {
        if (n < out.size()) out[n] = instruction;
        // Counts even what did not fit, so that the final return can turn an overflow into 0.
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
        // Another number skips the whole body: 1 instruction without checks, 6 with one, 10 with
        // two. Offsets have 8 bits, which limits a rule to 63 checks.
        emit(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.number), 0,
                  static_cast<std::uint8_t>(body)));
        std::size_t done = 0;
        for (const ArgEquals& check : rule.args) {
            if (check.index < 0) continue;
            std::size_t left = checks - done;
            emit(statement(BPF_LD | BPF_W | BPF_ABS, argLow(check.index)));
            // Both mismatch jumps land on this rule's trap: offsets 7 and 5 with two checks left,
            // 3 and 1 with one.
            emit(jump(BPF_JMP | BPF_JEQ | BPF_K, check.value, 0,
                      static_cast<std::uint8_t>(4 * left - 1)));
            emit(statement(BPF_LD | BPF_W | BPF_ABS, argLow(check.index) + 4));
            // The high half must be zero, so a negative int sign-extended to 64 bits does not
            // match.
            emit(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, static_cast<std::uint8_t>(4 * left - 3)));
            ++done;
        }
        emit(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        if (checks != 0) emit(statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    }
    emit(statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    return n <= out.size() ? n : 0;
}

}  // namespace pellux
