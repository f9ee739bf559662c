// The system calls pelluxd may make once confined, per architecture: the
// policy that confine/ applies. syscall_policy.cpp says why each is there.
#pragma once

#include "confine/confine.h"

namespace pellux {

extern const SyscallTable x86_64Policy;
extern const SyscallTable armPolicy;  // 32-bit ARM, EABI, little-endian

// The table of the architecture this was built for, or nullptr.
const SyscallTable* nativePolicy();

}  // namespace pellux
