#include "tests/e2e/syscall_faults.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

namespace corvane_test {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArch = 0;
#endif

constexpr int kSetupFailed = 125;

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }

sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return BPF_JUMP(code, k, if_true, if_false);
}

constexpr std::uint32_t kNumberOffset = offsetof(seccomp_data, nr);

// The low 32 bits of argument i, on a little-endian machine.
std::uint32_t argument_offset(int i) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<unsigned>(i));
}

std::uint16_t jump_code(ArgMatch match) {
  switch (match) {
    case ArgMatch::kEqual:
      return BPF_JEQ;
    case ArgMatch::kAtLeast:
      return BPF_JGE;
    case ArgMatch::kAnyBit:
      return BPF_JSET;
  }
  return BPF_JEQ;
}

bool install(const std::vector<SyscallFault>& faults) {
  if (kArch == 0) return false;
  std::vector<sock_filter> program;
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const SyscallFault& fault : faults) {
    const sock_filter fail =
        statement(BPF_RET | BPF_K,
                  SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(fault.error) & SECCOMP_RET_DATA));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kNumberOffset));
    if (fault.arg < 0) {
      program.push_back(
          jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fault.number), 0, 1));
      program.push_back(fail);
    } else {
      program.push_back(
          jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fault.number), 0, 3));
      program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument_offset(fault.arg)));
      program.push_back(jump(BPF_JMP | jump_code(fault.match) | BPF_K, fault.value, 0, 1));
      program.push_back(fail);
    }
  }
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

}  // namespace

bool syscall_faults_supported() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(install({}) ? 0 : 1);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void install_syscall_faults(const std::vector<SyscallFault>& faults) {
  if (close_range(3, ~0U, 0) != 0) _exit(kSetupFailed);
  if (!install(faults)) _exit(kSetupFailed);
}

}  // namespace corvane_test
