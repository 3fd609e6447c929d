// Chosen system calls made to fail in a child process, for the end-to-end
// tests of error paths that a real file system seldom takes. A seccomp
// filter installed before exec makes each matching call return an error
// without running it; it holds for a static binary too, where no library
// call can be replaced.
#ifndef TESTS_E2E_SYSCALL_FAULTS_H_
#define TESTS_E2E_SYSCALL_FAULTS_H_

#include <cstdint>
#include <vector>

namespace corvane_test {

// How an argument's low 32 bits are compared with a value.
enum class ArgMatch { kEqual, kAtLeast, kAnyBit };

struct SyscallFault {
  long number;              // the call, as a SYS_ constant
  int error;                // what it returns, an errno value
  int arg = -1;             // the argument to match (0-5), or -1 for every call
  std::uint32_t value = 0;  // compared with the argument's low 32 bits
  ArgMatch match = ArgMatch::kEqual;
};

// Whether a filter can be installed here (seccomp may be disabled).
bool syscall_faults_supported();

// In a forked child, just before exec: closes every descriptor above the
// standard streams, so that the tool numbers its own from 3 as when a shell
// starts it, and installs the filter for faults. Ends the child with status
// 125 if it cannot.
void install_syscall_faults(const std::vector<SyscallFault>& faults);

}  // namespace corvane_test

#endif  // TESTS_E2E_SYSCALL_FAULTS_H_
