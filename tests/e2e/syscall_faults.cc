/*
 * Makes chosen system calls of a child process fail, or seem to, through seccomp filters that last
 * until that process ends. One way builds a BPF program from a list of faults, and the kernel
 * itself answers a matching call with the given errno. The other sends link calls to a supervising
 * thread in the parent, which makes the link itself and then tells the child that the name was
 * taken. For that the child passes the filter's listener to the thread over a socket pair.
 */
#include "tests/e2e/syscall_faults.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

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
  // The args array starts at byte 16, after the number, the architecture and the instruction
  // pointer, so argument 2 is read at 16 + 8 * 2 = 32.
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<unsigned>(i));
}

// Comparisons are unsigned and see 32 bits only. kAnyBit holds when the argument and the value
// share a set bit, so with it a value of 0 never matches.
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

// Puts the filter on the calling thread for good: it can't be taken off and passes through fork
// and exec. The first fault that matches decides, since its return ends the program. An empty list
// gives a filter that allows everything.
bool install(const std::vector<SyscallFault>& faults) {
  if (kArch == 0) return false;
  std::vector<sock_filter> program;
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Call numbers differ between architectures, so a call made under another one skips the faults
  // and is allowed.
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const SyscallFault& fault : faults) {
    // The mask keeps the errno in the low 16 bits, clear of the action bits above them.
    const sock_filter fail =
        statement(BPF_RET | BPF_K,
                  SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(fault.error) & SECCOMP_RET_DATA));
    // The number is loaded anew because an earlier fault may have left an argument in the
    // accumulator.
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kNumberOffset));
    if (fault.arg < 0) {
      program.push_back(
          jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fault.number), 0, 1));
      program.push_back(fail);
    } else {
      // A different number jumps over three instructions, the argument's load, its test and the
      // failure, and lands on the next fault.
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

// The text at address in process pid, up to its zero byte; false when it
// cannot be read.
bool read_text(pid_t pid, std::uint64_t address, std::string* text) {
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  text->clear();
  bool ended = false;
  // Reading resumes where the text so far ends, so a short read loses nothing. After 4096 bytes
  // without a zero byte the text counts as unreadable.
  while (!ended && text->size() < 4096) {
    char piece[256];
    const ssize_t got = pread(mem, piece, sizeof piece, static_cast<off_t>(address + text->size()));
    if (got <= 0) break;
    const char* end = std::find(piece, piece + got, '\0');
    ended = end != piece + got;
    text->append(piece, static_cast<std::size_t>(end - piece));
  }
  close(mem);
  return ended;
}

// path as process pid names it: a relative one from its directory.
std::string seen_from(pid_t pid, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return "/proc/" + std::to_string(pid) + "/cwd/" + path;
}

// Makes the link that the notified call asks for; returns what the call
// answers: EEXIST when the link was made, else the error.
int make_link(const seccomp_notif& call, int listener, bool* made) {
  *made = false;
  std::uint64_t from_address;
  std::uint64_t to_address;
#ifdef SYS_link
  if (call.data.nr == SYS_link) {
    from_address = call.data.args[0];
    to_address = call.data.args[1];
  } else
#endif
  {
    // linkat: only names from the current directory, no flags, as link()
    // makes them.
    if (static_cast<int>(call.data.args[0]) != AT_FDCWD ||
        static_cast<int>(call.data.args[2]) != AT_FDCWD || call.data.args[4] != 0) {
      return EINVAL;
    }
    from_address = call.data.args[1];
    to_address = call.data.args[3];
  }
  const pid_t pid = static_cast<pid_t>(call.pid);
  std::string from;
  std::string to;
  if (!read_text(pid, from_address, &from) || !read_text(pid, to_address, &to)) return EFAULT;
  // The names are the caller's only while it still waits in the call.
  std::uint64_t id = call.id;
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return ENOENT;
  // The filter is on the child alone, so this link() is not caught in turn.
  if (link(seen_from(pid, from).c_str(), seen_from(pid, to).c_str()) != 0) return errno;
  *made = true;
  return EEXIST;
}

}  // namespace

// When the socket pair fails, no thread starts and the -1 ends make install_in_child() exit.
LinkMadeButReportedTaken::LinkMadeButReportedTaken() {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socket_) != 0) {
    socket_[0] = socket_[1] = -1;
    return;
  }
  thread_ = std::thread([this] { supervise(); });
}

LinkMadeButReportedTaken::~LinkMadeButReportedTaken() {
  stop_ = true;
  // With the test's copy of the child's end gone, a thread still waiting
  // for a listener reads the end of the stream.
  if (socket_[1] >= 0) close(socket_[1]);
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, as the thread may still be reading from it.
  if (socket_[0] >= 0) close(socket_[0]);
}

void LinkMadeButReportedTaken::install_in_child() const {
  // Only system calls here: the child is a copy of a process with threads.
  if (kArch == 0 || socket_[1] < 0) _exit(kSetupFailed);
  // Both link calls jump to the last instruction, the notification; others fall to the allow
  // before it. Without SYS_link, SYS_linkat is tested twice, which keeps the jump distances the
  // same.
  sock_filter program[] = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_LD | BPF_W | BPF_ABS, kNumberOffset),
#ifdef SYS_link
      jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_link, 2, 0),
#else
      jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 2, 0),
#endif
      jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  sock_fprog fprog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(kSetupFailed);
  const long listener =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog);
  if (listener < 0) _exit(kSetupFailed);
  const int fd = static_cast<int>(listener);
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  if (sendmsg(socket_[1], &message, MSG_NOSIGNAL) != 1) _exit(kSetupFailed);
  close(fd);
}

void LinkMadeButReportedTaken::supervise() {
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  // The system's structures may have grown past the ones compiled in.
  std::vector<char> call_buffer(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> answer_buffer(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));

  char byte;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  while ((got = recvmsg(socket_[0], &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return;
  int listener;
  std::memcpy(&listener, CMSG_DATA(header), sizeof listener);

  // Until the run has ended: the listener then hangs up.
  while (!stop_) {
    pollfd ready{listener, POLLIN, 0};
    // The timeout lets the loop see stop_ within about 100 ms even when no call arrives.
    const int count = poll(&ready, 1, 100);
    if (count < 0 && errno != EINTR) break;
    if (count <= 0) continue;
    if ((ready.revents & POLLIN) == 0) break;
    // The kernel refuses to fill a buffer that isn't all zero, so it is cleared before each
    // receive.
    std::fill(call_buffer.begin(), call_buffer.end(), 0);
    auto* call = reinterpret_cast<seccomp_notif*>(call_buffer.data());
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0) continue;
    bool made = false;
    const int error = make_link(*call, listener, &made);
    std::fill(answer_buffer.begin(), answer_buffer.end(), 0);
    auto* answer = reinterpret_cast<seccomp_notif_resp*>(answer_buffer.data());
    answer->id = call->id;
    // The kernel takes a negated errno here, so a link that was made is reported as -EEXIST.
    answer->error = -error;
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, answer) == 0 && made) ++links_made_;
  }
  close(listener);
}

// Tries an empty filter in a forked child, since installing one here would bind the test process
// itself for good.
bool syscall_faults_supported() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(install({}) ? 0 : 1);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Descriptors from 3 up are closed first, before a fault could hit close_range itself. Failure
// ends the process with status 125 rather than returning, so a run never goes on without its
// faults.
void install_syscall_faults(const std::vector<SyscallFault>& faults) {
  if (close_range(3, ~0U, 0) != 0) _exit(kSetupFailed);
  if (!install(faults)) _exit(kSetupFailed);
}

}  // namespace corvane_test
