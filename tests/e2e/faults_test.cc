// The tool under faults: a full disk, an unusable packet directory, an
// unreadable or closed standard stream, a signal in the middle of the body,
// and many runs racing for names in one directory. Whatever happens, a run
// either publishes one complete packet or leaves the directory as it found
// it: no partial packet and no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packet/packet_file.h"
#include "platform/posix.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"
#include "tests/e2e/syscall_faults.h"
#include "tests/e2e/tosser.h"

namespace corvane_test {
namespace {

constexpr int kToolFailure = 254;

// Every signal that ends the process by default and that the tool cleans up
// after, as the tool itself lists them.
const std::vector<int> kCleanupSignals = corvane::platform::interrupt_signals();

std::vector<std::string> tool_args(const std::string& directory) {
  return {"-D2:450/100", "-P2:450/200", "-SFault", directory};
}

// Numbered lines up to size bytes, so that a lost or repeated piece shows.
std::string make_body(std::size_t size) {
  std::string body;
  for (int line = 0; body.size() < size; ++line) {
    body += "body line " + std::to_string(line) + " of the fault test\n";
  }
  return body;
}

// body as the packet holds it: LF line ends become CR.
std::string packet_text(std::string body) {
  for (char& c : body) {
    if (c == '\n') c = '\r';
  }
  return body;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "raw status " + std::to_string(status);
}

std::string describe_result(const RunResult& r) {
  return "status " + std::to_string(r.status) + ", signal " + std::to_string(r.signal) +
         ", stderr:\n" + r.err;
}

std::string join(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += " [" + name + "]";
  return text.empty() ? " (none)" : text;
}

// The last line of text, without its line feed.
std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

bool is_temp_name(const std::string& name) {
  static const std::regex kTemp("\\.[0-9A-F]{8}\\.PKT\\.tmp");
  return std::regex_match(name, kTemp);
}

std::uint32_t clock_now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// The error line for a packet that could not be created in directory, under
// the name of a serial from first to last (the clock's during the run), for
// the system's error.
::testing::AssertionResult is_create_error(const std::string& line, const std::string& directory,
                                           std::uint32_t first, std::uint32_t last, int error) {
  const std::string prefix = "Can't create packet " + directory + "/";
  const std::string reason = std::string(": ") + std::strerror(error);
  constexpr std::size_t kNameSize = 12;  // XXXXXXXX.PKT
  std::uint32_t serial = 0;
  if (line.compare(0, prefix.size(), prefix) != 0 ||
      !serial_from_name(line.substr(prefix.size(), kNameSize), &serial) ||
      line.substr(prefix.size() + kNameSize) != reason) {
    return ::testing::AssertionFailure()
           << "expected \"" << prefix << "XXXXXXXX.PKT" << reason << "\", got \"" << line << "\"";
  }
  if (serial < first || serial > last) {
    return ::testing::AssertionFailure() << "serial " << serial << " of \"" << line
                                         << "\" is not the clock's, " << first << " to " << last;
  }
  return ::testing::AssertionSuccess();
}

// --- Child-side preparation, run between fork and exec.

// The test runner may hand down blocked or ignored signals (nohup, a CI
// shell); the tool must start from the defaults a user's shell gives it.
void default_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number : kCleanupSignals) signal(signal_number, SIG_DFL);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

void limit_file_size(rlim_t bytes) {
  const rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kSetupFailed);
}

// --- A running tool whose standard input and error the test drives.

struct ChildOptions {
  std::string input_path;  // standard input from this file; a pipe if empty
  std::string error_path;  // standard error to this file; a pipe if empty
  std::function<void()> before_exec;
};

class Child {
 public:
  Child(const std::vector<std::string>& args, const ChildOptions& options) {
    signal(SIGPIPE, SIG_IGN);  // a dead child must not kill the test
    int in_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (options.input_path.empty() && pipe2(in_pipe, O_CLOEXEC) != 0) throw_errno("pipe");
    if (options.error_path.empty() && pipe2(err_pipe, O_CLOEXEC) != 0) throw_errno("pipe");
    pid_ = fork();
    if (pid_ < 0) throw_errno("fork");
    if (pid_ == 0) {
      const int in =
          options.input_path.empty() ? in_pipe[0] : open(options.input_path.c_str(), O_RDONLY);
      const int err = options.error_path.empty()
                          ? err_pipe[1]
                          : open(options.error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int out = open("/dev/null", O_WRONLY);
      if (in < 0 || err < 0 || out < 0) _exit(kSetupFailed);
      if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(kSetupFailed);
      if (options.before_exec) options.before_exec();
      exec_tool(args);
    }
    if (in_pipe[0] >= 0) close(in_pipe[0]);
    if (err_pipe[1] >= 0) close(err_pipe[1]);
    in_fd_ = in_pipe[1];
    err_fd_ = err_pipe[0];
  }

  ~Child() {
    close_input();
    close_error();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes data to standard input; false once the child has stopped reading.
  bool send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = write(in_fd_, data.data() + sent, data.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_input() { close_fd(&in_fd_); }
  void close_error() { close_fd(&err_fd_); }

  // Collects standard error until it holds text; false at its end or after
  // ten seconds.
  bool wait_for_error_text(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (err_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_error(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  void send_signal(int signal_number) { kill(pid_, signal_number); }

  // Waits for the end and returns the wait status; collects the rest of
  // standard error first.
  int wait() {
    close_input();
    while (err_fd_ >= 0 && read_error(-1)) {
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  const std::string& err() const { return err_; }

 private:
  [[noreturn]] static void throw_errno(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }

  static void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }

  // Reads one piece of standard error; false at its end or on timeout.
  bool read_error(int timeout_ms) {
    if (err_fd_ < 0) return false;
    pollfd fds{err_fd_, POLLIN, 0};
    const int ready = poll(&fds, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(err_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      close_error();
      return false;
    }
    err_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

// The size of the packet a normal run writes for args(directory) and body.
std::size_t reference_packet_size(const std::string& body) {
  ScratchDir dir;
  const RunResult r = run_tool(tool_args(dir.path()), {body});
  const std::vector<std::string> names = dir.entries();
  if (r.status != 0 || names.size() != 1) {
    ADD_FAILURE() << "reference run failed: " << describe_result(r) << join(names);
    return 0;
  }
  return read_file(dir.file(names[0])).size();
}

// --- A full disk.

enum class Outcome { kWriteError, kKilledByLimit, kPacket };

TEST(DiskFull, WriteFailureAtAnyPointLeavesNothing) {
  const std::string body = make_body(300 * 1024);  // more than one read chunk
  const std::size_t full = reference_packet_size(body);
  ASSERT_GT(full, body.size());

  const struct {
    const char* name;
    std::size_t limit;
    bool ignore_sigxfsz;
    Outcome outcome;
  } kCases[] = {
      {"no byte fits", 0, true, Outcome::kWriteError},
      {"inside the packet header", 40, true, Outcome::kWriteError},
      {"inside the leading text", 100, true, Outcome::kWriteError},
      {"inside the body", 5000, true, Outcome::kWriteError},
      {"deep in the body", 200 * 1024, true, Outcome::kWriteError},
      {"one byte short", full - 1, true, Outcome::kWriteError},
      {"limit signal not ignored", 5000, false, Outcome::kKilledByLimit},
      {"exactly the packet", full, true, Outcome::kPacket},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    RunOptions options{body};
    options.before_exec = [&c] {
      default_signals();
      if (c.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
      limit_file_size(c.limit);
    };
    const RunResult r = run_tool(tool_args(dir.path()), options);
    const std::vector<std::string> names = dir.entries();
    switch (c.outcome) {
      case Outcome::kWriteError:
        EXPECT_EQ(r.status, kToolFailure) << describe_result(r);
        // The file size limit, which the tool reports as the system does.
        EXPECT_EQ(last_line(r.err), "Write error. Disk full?: File too large") << r.err;
        EXPECT_TRUE(names.empty()) << join(names);
        break;
      case Outcome::kKilledByLimit:
        EXPECT_EQ(r.signal, SIGXFSZ) << describe_result(r);
        EXPECT_TRUE(names.empty()) << join(names);
        break;
      case Outcome::kPacket:
        EXPECT_EQ(r.status, 0) << describe_result(r);
        ASSERT_EQ(names.size(), 1u) << join(names);
        EXPECT_TRUE(is_packet_name(names[0])) << names[0];
        EXPECT_EQ(read_file(dir.file(names[0])).size(), full);
        EXPECT_NE(read_file(dir.file(names[0])).find(packet_text(body)), std::string::npos);
        break;
    }
  }
}

// --- The packet directory.

TEST(PacketDirectory, UnusableDirectoryEndsTheRunWithItsPath) {
  const struct {
    const char* name;
    // Makes what the row needs in root and returns the directory argument.
    std::function<std::string(const ScratchDir& root)> prepare;
    int error;  // the reason the message gives
  } kCases[] = {
      {"missing", [](const ScratchDir& root) { return root.file("missing"); }, ENOENT},
      {"below a missing directory",
       [](const ScratchDir& root) { return root.file("missing") + "/deeper"; }, ENOENT},
      {"a regular file",
       [](const ScratchDir& root) {
         write_file(root.file("plain"), "not a directory\n");
         return root.file("plain");
       },
       ENOTDIR},
      {"below a regular file",
       [](const ScratchDir& root) {
         write_file(root.file("plain"), "not a directory\n");
         return root.file("plain") + "/sub";
       },
       ENOTDIR},
      {"a name too long for the system",
       [](const ScratchDir& root) { return root.file(std::string(300, 'n')); }, ENAMETOOLONG},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    const std::string directory = c.prepare(root);
    const std::vector<std::string> before = root.entries();
    const std::uint32_t first = clock_now();
    const RunResult r = run_tool(tool_args(directory), {"body\n"});
    const std::uint32_t last = clock_now();
    EXPECT_EQ(r.status, kToolFailure) << describe_result(r);
    const std::string after_banner = r.err_after_banner();
    EXPECT_EQ(after_banner.find('\n'), after_banner.size() - 1) << "not one line:\n" << r.err;
    EXPECT_TRUE(is_create_error(last_line(after_banner), directory, first, last, c.error));
    EXPECT_EQ(root.entries(), before);
    if (!before.empty()) {
      EXPECT_EQ(read_file(root.file("plain")), "not a directory\n");
    }
  }
}

// The path in the message is the user's text: a control byte in it is
// shown escaped, so the message stays one line.
TEST(PacketDirectory, ControlBytesInTheDirectoryAreShownEscaped) {
  ScratchDir root;
  const std::uint32_t first = clock_now();
  const RunResult r = run_tool(tool_args(root.file("mis\nsing\x1b")), {"body\n"});
  const std::uint32_t last = clock_now();
  EXPECT_EQ(r.status, kToolFailure) << describe_result(r);
  const std::string after_banner = r.err_after_banner();
  EXPECT_EQ(after_banner.find('\n'), after_banner.size() - 1) << "not one line:\n" << r.err;
  EXPECT_TRUE(
      is_create_error(last_line(after_banner), root.file("mis\\nsing\\x1B"), first, last, ENOENT));
  EXPECT_TRUE(root.entries().empty());
}

// Permissions bind root only through another user: as root the tool runs as
// nobody on directories root owns; as anyone else it runs as itself on
// directories whose owner bits deny what the row needs.
TEST(PacketDirectory, PermissionsDecideWhereAPacketMayGo) {
  const OtherUser user;
  if (!user.unavailable().empty()) GTEST_SKIP() << user.unavailable();
  const bool as_root = user.changes_user();
  const struct {
    const char* name;
    mode_t mode;  // of the packet directory
    bool accepted;
  } kCases[] = {
      {"not writable", as_root ? mode_t{0755} : mode_t{0555}, false},
      // A drop box: files may be put in, the listing cannot be read.
      {"writable but not readable", as_root ? mode_t{01733} : mode_t{0333}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir(user.scratch_base());
    ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
    RunOptions options{"body\n"};
    user.apply(&options);
    const std::uint32_t first = clock_now();
    const RunResult r = run_tool(tool_args(dir.path()), options);
    const std::uint32_t last = clock_now();
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);  // so that the listing can be read
    const std::vector<std::string> names = dir.entries();
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << describe_result(r);
      ASSERT_EQ(names.size(), 1u) << join(names);
      EXPECT_TRUE(is_packet_name(names[0])) << names[0];
    } else {
      EXPECT_EQ(r.status, kToolFailure) << describe_result(r);
      EXPECT_TRUE(is_create_error(last_line(r.err), dir.path(), first, last, EACCES));
      EXPECT_TRUE(names.empty()) << join(names);
    }
  }
}

// A missing directory, a permission, a read-only file system and a spent
// quota are told apart by the reason the message ends with (the first two
// are above; the write and sync reasons are in DiskFull and Publishing). The
// failures come from a seccomp filter on the one open with O_EXCL, the
// creation of the packet file; nothing is left.
TEST(PacketDirectory, CreationFailuresSayWhy) {
  if (!syscall_faults_supported()) GTEST_SKIP() << "seccomp filters cannot be installed here";
  for (const int error : {EROFS, EDQUOT, ENOSPC}) {
    SCOPED_TRACE(std::strerror(error));
    ScratchDir dir;
    RunOptions options{"body\n"};
    options.before_exec = [error] {
      install_syscall_faults({{SYS_openat, error, 2, O_EXCL, ArgMatch::kAnyBit}});
    };
    const std::uint32_t first = clock_now();
    const RunResult r = run_tool(tool_args(dir.path()), options);
    const std::uint32_t last = clock_now();
    EXPECT_EQ(r.status, kToolFailure) << describe_result(r);
    EXPECT_TRUE(is_create_error(last_line(r.err), dir.path(), first, last, error));
    const std::vector<std::string> names = dir.entries();
    EXPECT_TRUE(names.empty()) << join(names);
  }
}

// --- Publishing.

// Each step of publishing made to fail, by a seccomp filter on the call
// that takes it. The serial record is the run's descriptor 3 while the
// packet file is created, so the packet file's is 4 or above (above, when
// a sanitizer runtime kept one of its own start-up files); the directory,
// opened for its sync after both are closed, gets 3. A failure before the rename leaves
// nothing; one after it names the complete packet, which stays.
TEST(Publishing, EveryFailureOfPublishingReportsTheTruth) {
  if (!syscall_faults_supported()) GTEST_SKIP() << "seccomp filters cannot be installed here";
  constexpr std::uint32_t kPacketFd = 4;
  constexpr std::uint32_t kDirectoryFd = 3;
  constexpr ArgMatch kFromOn = ArgMatch::kAtLeast;
  constexpr ArgMatch kAnyBit = ArgMatch::kAnyBit;
  enum class Left { kNothing, kPacket, kPacketAndTemporary };
  // The exclusive rename fails with rename_error, then the hard link with
  // link_error, then the plain rename with plain_error; 0 lets a call go
  // through.
  const auto publish_faults = [](int rename_error, int link_error = 0, int plain_error = 0) {
    std::vector<SyscallFault> faults = {{SYS_renameat2, rename_error}};
    if (link_error != 0) {
#ifdef SYS_link
      faults.push_back({SYS_link, link_error});
#endif
      faults.push_back({SYS_linkat, link_error});
    }
    if (plain_error != 0) {
#ifdef SYS_rename
      faults.push_back({SYS_rename, plain_error});
#endif
      faults.push_back({SYS_renameat, plain_error});
    }
    return faults;
  };
  const std::vector<SyscallFault> no_exclusive_rename = publish_faults(EINVAL);
  std::vector<SyscallFault> unlink_fails = no_exclusive_rename;
#ifdef SYS_unlink
  unlink_fails.push_back({SYS_unlink, EPERM});
#endif
  unlink_fails.push_back({SYS_unlinkat, EPERM});
  const struct {
    const char* name;
    std::vector<SyscallFault> faults;
    int status;
    const char* last_line;  // PACKET and TEMP stand for the run's paths
    Left left;
  } kCases[] = {
      {"the packet's sync fails",
       {{SYS_fsync, EIO, 0, kPacketFd, kFromOn}},
       kToolFailure,
       "Write error. Disk full?: Input/output error",
       Left::kNothing},
      {"the packet's sync finds the quota spent",
       {{SYS_fsync, EDQUOT, 0, kPacketFd, kFromOn}},
       kToolFailure,
       "Write error. Disk full?: Disk quota exceeded",
       Left::kNothing},
      {"the packet's close fails",
       {{SYS_close, EIO, 0, kPacketFd, kFromOn}},
       kToolFailure,
       "Write error. Disk full?: Input/output error",
       Left::kNothing},
      // A refusal is no reason to try another way: the link, which the
      // file system allows, would publish.
      {"the rename is refused", publish_faults(EACCES), kToolFailure,
       "Can't create packet PACKET: Permission denied", Left::kNothing},
      {"the rename finds the name taken", publish_faults(EEXIST), kToolFailure,
       "Can't create packet PACKET: File exists", Left::kNothing},
      {"the rename finds the file system read-only", publish_faults(EROFS), kToolFailure,
       "Can't create packet PACKET: Read-only file system", Left::kNothing},
      {"no exclusive rename: the link path", no_exclusive_rename, 0, nullptr, Left::kPacket},
      // Likewise the plain rename, had it been tried.
      {"the link path's link is refused", publish_faults(EINVAL, EACCES), kToolFailure,
       "Can't create packet PACKET: Permission denied", Left::kNothing},
      {"the link path's link finds the file system read-only", publish_faults(EINVAL, EROFS),
       kToolFailure, "Can't create packet PACKET: Read-only file system", Left::kNothing},
      {"the link path's link finds the name taken by another file", publish_faults(EINVAL, EEXIST),
       kToolFailure, "Can't create packet PACKET: File exists", Left::kNothing},
      // Neither call is supported (FAT through FUSE: EINVAL, then EPERM):
      // a plain rename, to the name found free.
      {"no exclusive rename and no links (FAT)", publish_faults(EINVAL, EPERM), 0, nullptr,
       Left::kPacket},
      {"neither call exists", publish_faults(ENOSYS, ENOSYS), 0, nullptr, Left::kPacket},
      {"neither call is supported", publish_faults(EOPNOTSUPP, EOPNOTSUPP), 0, nullptr,
       Left::kPacket},
      {"no exclusive rename, no links, and the plain rename fails",
       publish_faults(EINVAL, EPERM, EIO), kToolFailure,
       "Can't create packet PACKET: Input/output error", Left::kNothing},
      {"the link path's removal of the temporary name fails", unlink_fails, kToolFailure,
       "Packet PACKET is complete, but its temporary name TEMP could not be removed: "
       "Operation not permitted",
       Left::kPacketAndTemporary},
      {"the directory cannot be opened",
       {{SYS_openat, EMFILE, 2, O_DIRECTORY, kAnyBit}},
       kToolFailure,
       "Packet PACKET is complete, but its directory could not be synced: Too many open files",
       Left::kPacket},
      {"the directory may not be read (a drop box)",
       {{SYS_openat, EACCES, 2, O_DIRECTORY, kAnyBit}},
       0,
       nullptr,
       Left::kPacket},
      {"the directory's sync fails",
       {{SYS_fsync, EIO, 0, kDirectoryFd}},
       kToolFailure,
       "Packet PACKET is complete, but its directory could not be synced: Input/output error",
       Left::kPacket},
  };
  const std::string body = make_body(2000);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    RunOptions options{body};
    options.before_exec = [&c] { install_syscall_faults(c.faults); };
    const RunResult r = run_tool(tool_args(dir.path()), options);
    EXPECT_EQ(r.status, c.status) << describe_result(r);
    static const std::regex kWriting("Writing ([^:]+): ");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(r.err, match, kWriting)) << r.err;
    const std::string packet = match[1].str();
    const std::string name = packet.substr(packet.rfind('/') + 1);
    const std::string temp = dir.file("." + name + ".tmp");
    if (c.last_line != nullptr) {
      std::string expected = c.last_line;
      expected = std::regex_replace(expected, std::regex("PACKET"), packet);
      expected = std::regex_replace(expected, std::regex("TEMP"), temp);
      EXPECT_EQ(last_line(r.err), expected);
    }
    const std::vector<std::string> names = dir.entries();
    switch (c.left) {
      case Left::kNothing:
        EXPECT_TRUE(names.empty()) << join(names);
        break;
      case Left::kPacket:
        EXPECT_EQ(names, std::vector<std::string>{name});
        break;
      case Left::kPacketAndTemporary:
        EXPECT_EQ(names, (std::vector<std::string>{"." + name + ".tmp", name}));
        break;
    }
    if (c.left != Left::kNothing) {
      const MadePacket made = read_only_packet(dir.path(), {"." + name + ".tmp"});
      ASSERT_TRUE(made.ok) << made.error;
      EXPECT_NE(made.packet.text.find(packet_text(body)), std::string::npos);
    }
  }
}

// Over NFS a link request whose reply was lost is sent again, and the
// server answers it that the name is taken: by the link it has just made.
// The run finds both names on one file and counts the packet as
// published; its temporary name then goes. A name taken by another file
// stays a clash (above).
TEST(Publishing, LinkAnsweredTakenButMadeIsPublished) {
  if (!syscall_faults_supported()) GTEST_SKIP() << "seccomp filters cannot be installed here";
  const std::string body = make_body(2000);
  ScratchDir dir;
  LinkMadeButReportedTaken lost_reply;
  RunOptions options{body};
  options.before_exec = [&lost_reply] {
    lost_reply.install_in_child();
    install_syscall_faults({{SYS_renameat2, EINVAL}});
  };
  const RunResult r = run_tool(tool_args(dir.path()), options);
  if (r.status == kSetupFailed) GTEST_SKIP() << "seccomp user notification is not available here";
  EXPECT_EQ(r.status, 0) << describe_result(r);
  EXPECT_EQ(lost_reply.links_made(), 1);
  const MadePacket made = read_only_packet(dir.path());
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_NE(made.packet.text.find(packet_text(body)), std::string::npos);
}

// --- Standard input and the console streams.

// The body is read after the summary, so a failed read comes after it, as
// one line with the system's reason, and the unfinished packet is removed.
TEST(StandardStreams, UnreadableInputEndsTheRun) {
  ScratchDir elsewhere;
  const struct {
    const char* name;
    RunOptions options;
    int error;  // the reason the read fails
  } kCases[] = {
      {"a directory", RunOptions{elsewhere.path(), /*input_is_path=*/true}, EISDIR},
      {"closed", RunOptions{"body\n", false, {}, {}, [] { close(0); }}, EBADF},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const RunResult r = run_tool(tool_args(dir.path()), c.options);
    EXPECT_EQ(r.status, kToolFailure) << describe_result(r);
    const std::string err = r.err_after_banner();
    EXPECT_EQ(err.rfind("Writing " + dir.path() + "/", 0), 0u) << err;
    const std::string summary_end = "Subj: Fault\nAttr: Pvt \n";
    const std::size_t summary = err.find(summary_end);
    ASSERT_NE(summary, std::string::npos) << err;
    EXPECT_EQ(err.substr(summary + summary_end.size()),
              std::string("Can't read standard input: ") + std::strerror(c.error) + "\n");
    const std::vector<std::string> names = dir.entries();
    EXPECT_TRUE(names.empty()) << join(names);
  }
}

// Some supervisors hand on a pipe set non-blocking. Its writer is slower
// than the tool: the data comes late and in pieces, with pauses between
// them, and the tool waits for each rather than take "nothing yet" for an
// error.
TEST(StandardStreams, NonBlockingInputFromASlowWriterIsReadWhole) {
  ScratchDir dir;
  Child child(tool_args(dir.path()),
              {"", "", [] {
                 const int flags = fcntl(0, F_GETFL);
                 if (flags < 0 || fcntl(0, F_SETFL, flags | O_NONBLOCK) != 0) {
                   _exit(kSetupFailed);
                 }
               }});
  ASSERT_TRUE(child.wait_for_error_text("Subj: Fault\n")) << child.err();
  const std::vector<std::string> pieces = {"the first ", "line\nthe sec", "ond line\n", "last"};
  for (const std::string& piece : pieces) {
    usleep(50 * 1000);
    ASSERT_TRUE(child.send(piece));
  }
  usleep(50 * 1000);
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_status(status) << "\n"
                                                             << child.err();
  const MadePacket made = read_only_packet(dir.path());
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_NE(made.packet.text.find("the first line\rthe second line\rlast\r"), std::string::npos);
}

// The serial record is locked only while the serial is chosen: a run
// waiting for its body holds up no other run into the same directory, and
// the two get serials of their own.
TEST(StandardStreams, RunWaitingForItsBodyBlocksNoOtherRun) {
  ScratchDir dir;
  Child waiting(tool_args(dir.path()), {"", "", nullptr});
  ASSERT_TRUE(waiting.wait_for_error_text("Subj: Fault\n")) << waiting.err();
  const auto start = std::chrono::steady_clock::now();
  const RunResult other = run_tool(tool_args(dir.path()), {"the other run\n"});
  // Held up, it would have waited out the record's lock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(other.status, 0) << describe_result(other);
  ASSERT_TRUE(waiting.send("the waiting run\n"));
  const int status = waiting.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_status(status);
  const std::vector<std::string> names = dir.entries();
  ASSERT_EQ(names.size(), 2u) << join(names);
  EXPECT_NE(msgid_serial(read_file(dir.file(names[0]))),
            msgid_serial(read_file(dir.file(names[1]))));
}

// Started with standard error closed, the tool's first free descriptor is
// 2; the packet must not take it, or the summary lands inside the packet.
TEST(StandardStreams, ClosedConsoleStreamsStayOutOfThePacket) {
  const std::string body = "one line\n";
  const std::size_t expected_size = reference_packet_size(body);
  const struct {
    const char* name;
    std::function<void()> close_streams;
  } kCases[] = {
      {"standard error", [] { close(2); }},
      {"standard output and error", [] { close(1), close(2); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    RunOptions options{body};
    options.before_exec = c.close_streams;
    const RunResult r = run_tool(tool_args(dir.path()), options);
    EXPECT_EQ(r.status, 0) << describe_result(r);
    const std::vector<std::string> names = dir.entries();
    ASSERT_EQ(names.size(), 1u) << join(names);
    const std::string packet = read_file(dir.file(names[0]));
    EXPECT_EQ(packet.size(), expected_size);
    EXPECT_EQ(packet.find("Writing "), std::string::npos);
  }
}

// --- Signals while the body is being read.

// Each signal arrives while the tool waits for more of the body, with the
// temporary file in place: the tool removes it and ends by that signal.
TEST(Interrupt, SignalDuringTheBodyRemovesTheTemporaryFile) {
  for (int signal_number : kCleanupSignals) {
    SCOPED_TRACE(strsignal(signal_number));
    ScratchDir dir;
    Child child(tool_args(dir.path()), {"", "", default_signals});
    ASSERT_TRUE(child.send("the first line\n"));
    ASSERT_TRUE(child.wait_for_error_text("Subj: Fault\n")) << child.err();
    const std::vector<std::string> during = dir.entries();
    ASSERT_EQ(during.size(), 1u) << join(during);
    EXPECT_TRUE(is_temp_name(during[0])) << during[0];

    child.send_signal(signal_number);
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << describe_status(status);
    const std::vector<std::string> after = dir.entries();
    EXPECT_TRUE(after.empty()) << join(after);
  }
}

// Whether a process that leaves signal_number at its default is ended by it.
bool ends_a_process(int signal_number) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    kill(getpid(), signal_number);
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFSTOPPED(status)) {  // SIGTSTP and the like stop it instead
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

// The list of signals cleaned up after holds every signal that ends a
// process by default, as this system shows it, but those of a crash (left
// to the sanitizers and core dumps) and SIGKILL, which cannot be caught;
// and each one it holds does end a process.
TEST(Interrupt, EverySignalThatEndsAProcessIsCleanedUpAfter) {
  const std::set<int> listed(kCleanupSignals.begin(), kCleanupSignals.end());
  const std::set<int> kCrashes = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGKILL};
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    sigset_t probe;
    sigemptyset(&probe);
    if (sigaddset(&probe, signal_number) != 0) continue;  // the C library's own
    SCOPED_TRACE(std::to_string(signal_number) + " " + strsignal(signal_number));
    const bool ends = ends_a_process(signal_number);
    if (ends && kCrashes.count(signal_number) == 0) {
      EXPECT_EQ(listed.count(signal_number), 1u) << "ends a run, but is not cleaned up after";
    }
    if (listed.count(signal_number) != 0) {
      EXPECT_TRUE(ends) << "cleaned up after, but does not end a run";
    }
  }
}

// A signal ignored by whoever started the tool (nohup) stays ignored.
TEST(Interrupt, IgnoredSignalLetsTheRunFinish) {
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScratchDir dir;
    Child child(tool_args(dir.path()), {"", "", [signal_number] {
                                          default_signals();
                                          signal(signal_number, SIG_IGN);
                                        }});
    ASSERT_TRUE(child.wait_for_error_text("Subj: Fault\n")) << child.err();
    child.send_signal(signal_number);
    ASSERT_TRUE(child.send("after the signal\n"));
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_status(status);
    const std::vector<std::string> names = dir.entries();
    ASSERT_EQ(names.size(), 1u) << join(names);
    EXPECT_TRUE(is_packet_name(names[0])) << names[0];
    EXPECT_NE(read_file(dir.file(names[0])).find("after the signal\r"), std::string::npos);
  }
}

// `corvane ... 2>&1 | head`: the reader of standard error is gone when the
// tool reports a write error, and the report itself raises SIGPIPE.
TEST(Interrupt, ErrorReportToAClosedPipeStillCleansUp) {
  ScratchDir dir;
  Child child(tool_args(dir.path()), {"", "", [] {
                                        default_signals();
                                        signal(SIGXFSZ, SIG_IGN);
                                        limit_file_size(1024);
                                      }});
  ASSERT_TRUE(child.wait_for_error_text("Subj: Fault\n")) << child.err();
  child.close_error();
  child.send(make_body(64 * 1024));  // fails once the tool is gone
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << describe_status(status);
  const std::vector<std::string> names = dir.entries();
  EXPECT_TRUE(names.empty()) << join(names);
}

// Once the packet has its final name the message is posted, and a caller
// that takes a run ended by a signal for a failed one would post it again:
// a signal from then on no longer ends the run. The run is stopped as it
// leaves the rename, sent SIGTERM and SIGINT, and let go on; it finishes
// with its own status, also when the directory's sync fails after the
// rename, and the packet stays.
TEST(Interrupt, SignalAfterTheRenameLetsTheRunFinish) {
  if (!syscall_faults_supported()) GTEST_SKIP() << "seccomp filters cannot be installed here";
  constexpr std::uint32_t kDirectoryFd = 3;
  const struct {
    const char* name;
    std::vector<SyscallFault> faults;
    int status;
  } kCases[] = {
      {"the run succeeds", {}, 0},
      {"the directory's sync fails", {{SYS_fsync, EIO, 0, kDirectoryFd}}, kToolFailure},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir, files;
    write_file(files.file("body"), "posted once\n");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      if (!redirect_streams(files.file("body"), files.file("err"))) _exit(kSetupFailed);
      default_signals();
      install_syscall_faults(c.faults);
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kSetupFailed);
      raise(SIGSTOP);
      exec_tool(tool_args(dir.path()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSetupFailed) {
      GTEST_SKIP() << "processes cannot be traced here";
    }
    ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP) << status;
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                     PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL),
              0)
        << std::strerror(errno);
    // Traced from call to call until it leaves the rename.
    bool in_rename = false;
    bool renamed = false;
    int deliver = 0;
    while (!renamed) {
      ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, nullptr, deliver), 0) << std::strerror(errno);
      deliver = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSTOPPED(status)) << "the run never renamed: " << describe_status(status);
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        if ((status >> 16) == 0) deliver = WSTOPSIG(status);
        continue;
      }
      __ptrace_syscall_info info{};
      ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info), 0)
          << std::strerror(errno);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        in_rename = info.entry.nr == SYS_renameat2;
      } else if (in_rename) {
        renamed = true;
      }
    }
    const std::vector<std::string> at_rename = dir.entries();
    ASSERT_EQ(at_rename.size(), 1u) << join(at_rename);
    ASSERT_TRUE(is_packet_name(at_rename[0])) << at_rename[0];
    kill(pid, SIGTERM);
    kill(pid, SIGINT);
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string err = read_file(files.file("err"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
        << describe_status(status) << "\n"
        << err;
    EXPECT_EQ(dir.entries(), at_rename);
    const MadePacket made = read_only_packet(dir.path(), {});
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_NE(made.packet.text.find("posted once\r"), std::string::npos);
  }
}

// --- Many runs at once.

// Runs released together race for the same first serial. The serial record
// gives each its own serial, with the matching name and MSGID, so that no
// run needs to look for the next name; the packets are either left in
// place for the tosser, or taken away the moment they appear, as a tosser
// that watches the directory does. Only the toss needs crashmail.
TEST(Concurrency, SimultaneousRunsIntoOneDirectoryEachGetTheirOwnSerial) {
  constexpr int kRuns = 64;
  for (const bool take_away : {true, false}) {
    SCOPED_TRACE(take_away ? "packets taken away as they appear" : "packets left in place");
    ScratchDir dir, taken, logs;
    write_file(logs.file("body"), "Sent at the same moment as the others.\n");
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kRuns; ++i) {
      ChildOptions options{logs.file("body"), logs.file("err" + std::to_string(i)), [&gate] {
                             close(gate[1]);
                             char byte;
                             while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
                             }
                           }};
      children.push_back(std::make_unique<Child>(tool_args(dir.path()), options));
    }
    std::atomic<bool> done{false};
    std::thread taker;
    if (take_away) {
      taker = std::thread([&] {
        for (bool last = false; !last;) {
          last = done.load();
          for (const std::string& name : dir.entries()) {
            if (is_packet_name(name)) rename(dir.file(name).c_str(), taken.file(name).c_str());
          }
        }
      });
    }
    close(gate[0]);
    close(gate[1]);  // lets every child go at once

    std::set<std::string> reported;
    for (int i = 0; i < kRuns; ++i) {
      const int status = children[static_cast<std::size_t>(i)]->wait();
      const std::string err = read_file(logs.file("err" + std::to_string(i)));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "run " << i << ": " << describe_status(status) << "\n"
          << err;
      EXPECT_EQ(err.find("Can't create packet"), std::string::npos) << err;
      EXPECT_EQ(err.find("exists; trying next name"), std::string::npos) << err;
      EXPECT_EQ(err.find("serial record"), std::string::npos) << err;
      std::smatch match;
      static const std::regex kWriting("Writing [^:]*/([^:/]+): ");
      if (std::regex_search(err, match, kWriting)) reported.insert(match[1].str());
    }
    done = true;
    if (taker.joinable()) taker.join();

    const ScratchDir& holder = take_away ? taken : dir;
    if (take_away) {
      EXPECT_TRUE(dir.entries().empty()) << join(dir.entries());
    }
    const std::vector<std::string> names = holder.entries();
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kRuns)) << join(names);
    std::set<std::string> serials;
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(is_packet_name(name));
      EXPECT_EQ(reported.count(name), 1u) << "no run reported writing it";
      const std::string serial = msgid_serial(read_file(holder.file(name)));
      EXPECT_EQ(serial, name.substr(0, 8));
      serials.insert(serial);
    }
    EXPECT_EQ(serials.size(), static_cast<std::size_t>(kRuns));
    if (take_away) continue;
    REQUIRE_CRASHMAIL();
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const TossResult toss = toss_packet(dir.file(name));
      EXPECT_TRUE(toss.accepted) << toss.reason << "\n" << toss.log;
      EXPECT_EQ(toss.messages.size(), 1u);
    }
  }
}

// --- A FAT file system through FUSE: no exclusive rename, no hard links.

// The program name as found in PATH or in the system directories that a
// user's PATH may leave out; "" when it is in none.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string directories = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
  for (std::size_t start = 0; start <= directories.size();) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    const std::string directory = directories.substr(start, end - start);
    if (!directory.empty()) {
      const std::string candidate = directory + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

// Runs program with args and waits for it.
RunResult run_program(const std::string& program, const std::vector<std::string>& args) {
  RunOptions options;
  options.command = {program};
  return run_tool(args, options);
}

// A FAT image made with mkfs.vfat and mounted with "fusefat -o rw+" below
// a scratch directory, for as long as the object lives.
class FatMount {
 public:
  explicit FatMount(const ScratchDir& work) : path_(work.file("fat")) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = std::string("/dev/fuse cannot be used: ") + std::strerror(errno);
      return;
    }
    const std::string mkfs = find_program("mkfs.vfat");
    const std::string fusefat = find_program("fusefat");
    fusermount_ = find_program("fusermount");
    if (fusermount_.empty()) fusermount_ = find_program("fusermount3");
    if (mkfs.empty() || fusefat.empty() || fusermount_.empty()) {
      why_ = "mkfs.vfat, fusefat or fusermount is missing (apt-get install dosfstools fusefat)";
      return;
    }
    const std::string image = work.file("fat.img");
    if (!write_file(image, "") || truncate(image.c_str(), 16 << 20) != 0 ||
        mkdir(path_.c_str(), 0700) != 0) {
      why_ = std::string("the image cannot be made: ") + std::strerror(errno);
      return;
    }
    const RunResult made = run_program(mkfs, {image});
    if (made.status != 0) {
      why_ = "mkfs.vfat failed: " + made.err;
      return;
    }
    const RunResult mounted = run_program(fusefat, {"-o", "rw+", image, path_});
    struct statfs status;
    constexpr long kFuseMagic = 0x65735546;
    mounted_ = statfs(path_.c_str(), &status) == 0 && status.f_type == kFuseMagic;
    if (!mounted_) why_ = "fusefat did not mount the image: " + describe_result(mounted);
  }

  ~FatMount() {
    if (!mounted_) return;
    // A file system still busy for a moment after the runs is tried again,
    // then detached.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (run_program(fusermount_, {"-u", path_}).status == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run_program(fusermount_, {"-u", "-z", path_});
  }

  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }  // why it is not mounted
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string fusermount_;
  std::string why_;
  bool mounted_ = false;
};

// On FAT through FUSE the exclusive rename fails with EINVAL and a hard
// link with EPERM. Runs released together still each publish a whole
// packet of their own under its own serial, by a plain rename under the
// serial record's lock, and leave nothing else; crashmail takes every one.
TEST(FatThroughFuse, RunsReleasedTogetherEachPublishAPacketOfTheirOwn) {
  constexpr int kRuns = 8;
  ScratchDir work, logs;
  FatMount fat(work);
  if (!fat.mounted()) GTEST_SKIP() << "no FAT file system through FUSE here: " << fat.why();
  const std::string body = "Posted to a FAT file system, with seven others at once.\n";
  write_file(logs.file("body"), body);
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kRuns; ++i) {
    ChildOptions options{logs.file("body"), logs.file("err" + std::to_string(i)), [&gate] {
                           close(gate[1]);
                           char byte;
                           while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
                           }
                         }};
    children.push_back(std::make_unique<Child>(tool_args(fat.path()), options));
  }
  close(gate[0]);
  close(gate[1]);  // lets every child go at once
  for (int i = 0; i < kRuns; ++i) {
    const int status = children[static_cast<std::size_t>(i)]->wait();
    const std::string err = read_file(logs.file("err" + std::to_string(i)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "run " << i << ": " << describe_status(status) << "\n"
        << err;
    EXPECT_EQ(err.find("Can't create packet"), std::string::npos) << err;
    // fusefat's page cache may serve a run the record as it was when first
    // read, and a read may fail there under load: a run may then warn about
    // the record and search for the next free name, as the design allows.
  }

  std::vector<std::string> names = list_directory(fat.path());
  const auto record = std::find(names.begin(), names.end(), corvane::kSerialRecordName);
  EXPECT_NE(record, names.end()) << "the serial record is gone";
  if (record != names.end()) names.erase(record);
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kRuns)) << join(names);
  std::set<std::string> serials;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(is_packet_name(name));
    DecodedPacket packet;
    std::string error;
    ASSERT_TRUE(decode_packet(read_file(fat.path() + "/" + name), &packet, &error)) << error;
    EXPECT_EQ(packet.trail, std::string(2, '\0'));
    EXPECT_NE(packet.text.find(packet_text(body)), std::string::npos);
    const std::string serial = msgid_serial(read_file(fat.path() + "/" + name));
    EXPECT_EQ(serial, name.substr(0, 8));
    serials.insert(serial);
  }
  EXPECT_EQ(serials.size(), static_cast<std::size_t>(kRuns));
  REQUIRE_CRASHMAIL();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const TossResult toss = toss_packet(fat.path() + "/" + name);
    EXPECT_TRUE(toss.accepted) << toss.reason << "\n" << toss.log;
    EXPECT_EQ(toss.messages.size(), 1u);
  }
}

// fusefat drops a write made through a descriptor that has read the file,
// even after a sync: a record written that way never moves on. Five posts,
// each packet taken away (tossed) before the next run, get five MSGIDs;
// the record ends at the last of them.
TEST(FatThroughFuse, RecordMovesOnWhenEachPacketIsTakenBeforeTheNextRun) {
  constexpr int kRuns = 5;
  ScratchDir work;
  FatMount fat(work);
  if (!fat.mounted()) GTEST_SKIP() << "no FAT file system through FUSE here: " << fat.why();
  std::set<std::string> serials;
  std::string last;
  for (int i = 0; i < kRuns; ++i) {
    const RunResult r = run_tool(tool_args(fat.path()), {"post " + std::to_string(i) + "\n"});
    ASSERT_EQ(r.status, 0) << describe_result(r);
    EXPECT_EQ(r.err.find("serial record"), std::string::npos) << r.err;
    for (const std::string& name : list_directory(fat.path())) {
      if (!is_packet_name(name)) continue;
      last = msgid_serial(read_file(fat.path() + "/" + name));
      serials.insert(last);
      ASSERT_EQ(unlink((fat.path() + "/" + name).c_str()), 0);
    }
  }
  EXPECT_EQ(serials.size(), static_cast<std::size_t>(kRuns))
      << join({serials.begin(), serials.end()});
  EXPECT_EQ(read_file(fat.path() + "/" + corvane::kSerialRecordName), last + "\n");
}

}  // namespace
}  // namespace corvane_test
