// Chosen system calls made to fail in a child process, for the end-to-end
// tests of error paths that a real file system seldom takes. A seccomp
// filter installed before exec makes each matching call return an error
// without running it; it holds for a static binary too, where no library
// call can be replaced.
#ifndef TESTS_E2E_SYSCALL_FAULTS_H_
#define TESTS_E2E_SYSCALL_FAULTS_H_

#include <atomic>
#include <cstdint>
#include <thread>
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

// A hard link that is made, and then answered with EEXIST: what an NFS
// client reports when the reply to a link request was lost and the request
// sent again finds the name made. A seccomp filter in the child hands each
// link() and linkat() call to a thread of the test process, which makes
// the link itself and answers EEXIST; a link that fails answers its own
// error.
class LinkMadeButReportedTaken {
 public:
  LinkMadeButReportedTaken();
  ~LinkMadeButReportedTaken();
  LinkMadeButReportedTaken(const LinkMadeButReportedTaken&) = delete;
  LinkMadeButReportedTaken& operator=(const LinkMadeButReportedTaken&) = delete;

  // In the forked child of one run, just before install_syscall_faults():
  // installs the filter and hands its end to the thread. Ends the child
  // with status 125 if it cannot (user notification may be missing).
  void install_in_child() const;

  // How many links were made and answered with EEXIST.
  int links_made() const { return links_made_.load(); }

 private:
  void supervise();

  int socket_[2] = {-1, -1};  // the thread's end, the child's end
  std::atomic<bool> stop_{false};
  std::atomic<int> links_made_{0};
  std::thread thread_;
};

}  // namespace corvane_test

#endif  // TESTS_E2E_SYSCALL_FAULTS_H_
