// The packet's name: the first serial from the clock on whose name no
// directory entry of any kind holds, final or temporary, with a warning for
// each taken one. Taken entries are looked at, never opened or changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"

namespace corvane_test {
namespace {

std::string packet_name(std::uint32_t serial) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X.PKT", static_cast<unsigned>(serial));
  return name;
}

std::string mode_and_size(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return "missing";
  return std::to_string(status.st_mode) + "/" + std::to_string(status.st_size);
}

// The kinds of entry that take a name. Each one makes its entry at path
// and returns a fingerprint of it (kind, mode, size, content) to compare
// after the run.
struct Kind {
  const char* name;
  bool temporary;  // made under the temporary name, ".NAME.tmp"
  std::function<void(const std::string& path)> make;
};

const Kind kKinds[] = {
    {"regular file", false, [](const std::string& path) { write_file(path, "an older packet\n"); }},
    {"FIFO", false, [](const std::string& path) { mkfifo(path.c_str(), 0600); }},
    {"unreadable file", false,
     [](const std::string& path) {
       write_file(path, "secret");
       chmod(path.c_str(), 0);
     }},
    {"dangling symlink", false,
     [](const std::string& path) {
       if (symlink("nowhere/at/all", path.c_str()) != 0) std::perror("symlink");
     }},
    {"directory", false, [](const std::string& path) { mkdir(path.c_str(), 0700); }},
    {"temporary file of another run", true,
     [](const std::string& path) { write_file(path, "half a packet"); }},
};

std::string fingerprint(const std::string& path) {
  std::string print = mode_and_size(path);
  struct stat status;
  if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    chmod(path.c_str(), 0600);
    print += "/" + read_file(path);
    chmod(path.c_str(), status.st_mode & 07777);
  }
  return print;
}

// The names that inotify saw opened in the watched directory.
std::set<std::string> opened_names(int inotify_fd) {
  std::set<std::string> names;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(inotify_fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (char* at = buffer; at < buffer + got;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && (event->mask & IN_OPEN)) names.insert(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  return names;
}

TEST(TakenNames, EveryKindOfEntryTakesItsNameAndIsLeftAlone) {
  ScratchDir dir;
  // Two entries of each kind, for the serials from the clock on: the run's
  // clock may be a second or two ahead of this one, and still finds all
  // the names it tries taken until the last one.
  const std::size_t count = 2 * (sizeof kKinds / sizeof kKinds[0]);
  const std::uint32_t first = static_cast<std::uint32_t>(std::time(nullptr));
  const std::uint32_t free_serial = first + static_cast<std::uint32_t>(count);
  std::vector<std::string> made, made_paths, prints;
  for (std::size_t i = 0; i < count; ++i) {
    const Kind& kind = kKinds[i % (sizeof kKinds / sizeof kKinds[0])];
    const std::string name = packet_name(first + static_cast<std::uint32_t>(i));
    const std::string entry = kind.temporary ? "." + name + ".tmp" : name;
    kind.make(dir.file(entry));
    made.push_back(entry);
    made_paths.push_back(dir.file(entry));
    prints.push_back(fingerprint(dir.file(entry)));
    ASSERT_NE(prints.back(), "missing") << kind.name;
  }
  // A writer on each FIFO, so that a run that wrongly opens one for
  // reading does not hang; inotify reports the open.
  std::vector<int> fifo_ends;
  for (const std::string& path : made_paths) {
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
      fifo_ends.push_back(open(path.c_str(), O_RDWR | O_NONBLOCK));
    }
  }
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0) << std::strerror(errno);

  const std::uint32_t before = static_cast<std::uint32_t>(std::time(nullptr));
  RunOptions options;
  options.input = "x\n";
  options.env = {"TZ=XXX-5:30"};
  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", dir.path()}, options);
  const std::uint32_t after = static_cast<std::uint32_t>(std::time(nullptr));
  const std::set<std::string> opened = opened_names(watch);
  close(watch);
  for (int fd : fifo_ends) close(fd);
  if (after >= free_serial) {
    GTEST_SKIP() << "the run took until " << after << ", past the names made for it (to "
                 << free_serial - 1 << ")";
  }

  ASSERT_EQ(r.status, 0) << r.err;
  const MadePacket packet = read_only_packet(dir.path(), made);
  ASSERT_TRUE(packet.ok) << packet.error;
  EXPECT_EQ(packet.serial, free_serial);
  // Both headers and the MSGID carry the serial the run settled on.
  EXPECT_EQ(date_mismatches(packet.packet, broken_down(free_serial, 5 * 3600 + 1800)), "");
  EXPECT_NE(packet.packet.text.find("\x01MSGID: 2:450/200 " + packet.name.substr(0, 8) + "\r"),
            std::string::npos);

  // One warning per taken name, from the run's own clock on, each naming
  // the final path, then the summary.
  const std::string err = r.err_after_banner();
  const std::size_t summary = err.find("Writing ");
  ASSERT_NE(summary, std::string::npos) << err;
  const std::string warnings = err.substr(0, summary);
  std::uint32_t start = before;
  while (start <= after && warnings.find(packet_name(start)) == std::string::npos) ++start;
  std::string want;
  for (std::uint32_t s = start; s < free_serial; ++s) {
    want += dir.file(packet_name(s)) + " exists; trying next name\n";
  }
  EXPECT_EQ(warnings, want);
  EXPECT_EQ(err.substr(summary, err.find('\n', summary) - summary),
            "Writing " + dir.file(packet.name) + ": 2:450/200 -> 2:450/100");

  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(kKinds[i % (sizeof kKinds / sizeof kKinds[0])].name);
    EXPECT_EQ(fingerprint(made_paths[i]), prints[i]);
    EXPECT_EQ(opened.count(made[i]), 0u) << made[i] << " was opened";
  }
}

// The serial counts up from the clock past taken names only: a run into a
// directory where only later names are taken uses the clock's serial.
TEST(TakenNames, NamesAfterTheClockDoNotMoveTheSerial) {
  ScratchDir dir;
  const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr));
  const std::vector<std::string> later = {packet_name(now + 100), packet_name(now + 101)};
  for (const std::string& name : later) write_file(dir.file(name), "later");
  RunOptions options;
  options.input = "x\n";
  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", dir.path()}, options);
  const std::uint32_t after = static_cast<std::uint32_t>(std::time(nullptr));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err_after_banner().find("exists"), std::string::npos) << r.err;
  const MadePacket packet = read_only_packet(dir.path(), later);
  ASSERT_TRUE(packet.ok) << packet.error;
  EXPECT_GE(packet.serial, now);
  EXPECT_LE(packet.serial, after);
}

// The final name of a temporary packet name, ".NAME.PKT.tmp"; "" for any
// other name.
std::string final_name_of(const std::string& entry) {
  const std::string tail = ".tmp";
  if (entry.size() <= 1 + tail.size() || entry[0] != '.' ||
      entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0) {
    return "";
  }
  const std::string name = entry.substr(1, entry.size() - 1 - tail.size());
  return is_packet_name(name) ? name : "";
}

// Kills and reaps a child that the test still holds when it ends early.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  void release() { pid_ = -1; }

 private:
  pid_t pid_;
};

constexpr int kCannotTrace = 125;

// What a traced run did: its wait status, its standard error and the name
// that the test published under it.
struct TracedRun {
  bool traceable = true;
  int status = 0;
  std::string err;
  std::string taken;
};

// The system call a stopped tracee is entering, or -1 when it is leaving
// one (or the kernel cannot say).
long entering_call(pid_t pid) {
  __ptrace_syscall_info info{};
  if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return -1;
  return info.op == PTRACE_SYSCALL_INFO_ENTRY ? static_cast<long>(info.entry.nr) : -1;
}

// Runs the tool on dir, traced and stopped at the start and end of every
// system call. At each stop, publish(call) is asked whether this is the
// moment: call is the call being entered, or -1 at the end of one. If so,
// the test publishes the final name of the run's temporary file itself,
// with kOther as its content, and lets the run go on untraced.
const std::string kOther = "the packet another run published\n";

void run_traced(const ScratchDir& dir, const std::function<bool(long call)>& publish,
                TracedRun* run) {
  ScratchDir files;
  write_file(files.file("body"), "x\n");
  const std::vector<std::string> args = {"-D2:450/100", "-P2:450/200", dir.path()};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    if (!redirect_streams(files.file("body"), files.file("err"))) _exit(127);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kCannotTrace);
    raise(SIGSTOP);
    exec_tool(args);
  }
  ChildGuard guard(pid);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotTrace) {
    guard.release();
    run->traceable = false;
    return;
  }
  ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP) << status;
  ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                   PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL),
            0)
      << std::strerror(errno);

  bool ended = false;
  int deliver = 0;
  while (run->taken.empty()) {
    ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, nullptr, deliver), 0) << std::strerror(errno);
    deliver = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      ended = true;
      break;
    }
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      const std::vector<std::string> entries = dir.entries();
      if (entries.empty() || !publish(entering_call(pid))) continue;
      for (const std::string& entry : entries) {
        const std::string name = final_name_of(entry);
        ASSERT_NE(name, "") << "unexpected entry " << entry;
        ASSERT_TRUE(write_file(dir.file(name), kOther));
        run->taken = name;
      }
    } else if ((status >> 16) == 0) {
      deliver = WSTOPSIG(status);  // a signal for the run, not a trace event
    }
  }
  if (!ended) {
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  guard.release();
  run->status = status;
  run->err = read_file(files.file("err"));
}

// Another run may publish the very name this run just made its temporary
// file for: after the first look found the name free, and before the
// second look. The run must see it, drop its temporary file and go on to
// the next serial, leaving the other packet alone. The first stop at which
// the temporary file exists is the end of the call that made it, before
// the run can look at the final name again.
TEST(TakenNames, NamePublishedAfterTheTemporaryFileIsMadeIsLeftAlone) {
  ScratchDir dir;
  TracedRun run;
  run_traced(
      dir, [](long) { return true; }, &run);
  if (!run.traceable) GTEST_SKIP() << "processes cannot be traced here";
  ASSERT_NE(run.taken, "") << "the run made no temporary file; " << run.err;
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "wait status " << run.status << "\n"
      << run.err;
  RunResult r;
  r.err = run.err;
  const std::string err = r.err_after_banner();
  EXPECT_EQ(err.find("Can't create packet"), std::string::npos) << err;
  std::uint32_t taken_serial = 0;
  ASSERT_TRUE(serial_from_name(run.taken, &taken_serial));
  const std::string next = packet_name(taken_serial + 1);
  EXPECT_EQ(err.substr(0, err.find("Writing ")),
            dir.file(run.taken) + " exists; trying next name\n");
  EXPECT_NE(err.find("Writing " + dir.file(next) + ": "), std::string::npos) << err;

  // The other packet is as it was published, and the run's packet, under
  // the next name, is the only other entry: no temporary file is left.
  EXPECT_EQ(read_file(dir.file(run.taken)), kOther);
  const MadePacket packet = read_only_packet(dir.path(), {run.taken});
  ASSERT_TRUE(packet.ok) << packet.error;
  EXPECT_EQ(packet.name, next);
  EXPECT_NE(packet.packet.text.find("\x01MSGID: 2:450/200 " + next.substr(0, 8) + "\r"),
            std::string::npos);
}

// The final name may also appear after the second look, as the run enters
// the rename. The rename never replaces it: the run ends with "Can't create
// packet" and the reason, removes its temporary file and leaves the other
// packet alone.
TEST(TakenNames, NamePublishedJustBeforeTheRenameIsNeverReplaced) {
  ScratchDir dir;
  TracedRun run;
  run_traced(
      dir, [](long call) { return call == SYS_renameat2; }, &run);
  if (!run.traceable) GTEST_SKIP() << "processes cannot be traced here";
  ASSERT_NE(run.taken, "") << "the run was never seen entering the rename; " << run.err;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 254)
      << "wait status " << run.status << "\n"
      << run.err;
  RunResult r;
  r.err = run.err;
  const std::string err = r.err_after_banner();
  const std::string expected = "Can't create packet " + dir.file(run.taken) + ": File exists\n";
  ASSERT_GE(err.size(), expected.size()) << err;
  EXPECT_EQ(err.substr(err.size() - expected.size()), expected) << err;
  EXPECT_EQ(read_file(dir.file(run.taken)), kOther);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{run.taken});
}

}  // namespace
}  // namespace corvane_test
