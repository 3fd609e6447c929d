#include "packet/packet_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/console.h"

namespace corvane {
namespace {

// Every signal whose default action ends the process and that a run can
// meet: a terminal (INT, QUIT, HUP), a supervisor (TERM, ALRM, USR1, USR2),
// a closed pipe on standard error (PIPE), resource limits (XCPU, XFSZ) and
// abort() (ABRT: a failed assert, an exception nothing catches). Faults
// such as SIGSEGV are left alone: the sanitizers report them.
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,
                                   SIGUSR2, SIGPIPE, SIGXCPU, SIGXFSZ, SIGABRT};

// The temporary file a signal handler must remove, or null. Written only
// while the cleanup signals are blocked, so the handler sees either no path
// or a complete one. A lock-free atomic is safe to read in a handler.
std::atomic<const char*> g_temp_path{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// Only async-signal-safe calls here: unlink and raise.
extern "C" void remove_temp_and_die(int signal_number) {
  const char* path = g_temp_path.load();
  if (path != nullptr) unlink(path);
  // SA_RESETHAND restored the default action, and the signal stays blocked
  // until the handler returns; then the raised copy ends the process by
  // this same signal.
  raise(signal_number);
}

void add_cleanup_signals(sigset_t* set) {
  for (int signal_number : kCleanupSignals) sigaddset(set, signal_number);
}

// REQUIRES: the cleanup signals are blocked, so that a signal the caller
// ignores never reaches the handler in the moment before it is restored.
void install_cleanup_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = remove_temp_and_die;
  // A second signal waits, so the process ends by the first one.
  sigemptyset(&action.sa_mask);
  add_cleanup_signals(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int signal_number : kCleanupSignals) {
    struct sigaction old_action {};
    sigaction(signal_number, &action, &old_action);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (old_action.sa_handler == SIG_IGN) sigaction(signal_number, &old_action, nullptr);
  }
}

// Blocks the cleanup signals for its lifetime.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    add_cleanup_signals(&set);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t saved_;
};

bool entry_exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

std::string directory_prefix(const std::string& directory) {
  if (directory.empty() || directory.back() == '/') return directory;
  return directory + "/";
}

std::string packet_name(std::uint32_t serial) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X.PKT", static_cast<unsigned>(serial));
  return name;
}

// Creates path exclusively and returns its descriptor, or -1 with errno
// set. The descriptor is never 0, 1 or 2: when the tool was started with a
// standard stream closed, the packet must not take its place, or the
// console output would be written into the packet.
int create_exclusive(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int high_fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved_errno = errno;
  close(fd);
  if (high_fd < 0) {
    unlink(path.c_str());
    errno = saved_errno;
  }
  return high_fd;
}

// Gives temp its final name; fails with EEXIST rather than replace a file.
bool rename_no_replace(const std::string& temp, const std::string& final_path) {
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // The file system cannot rename exclusively; a hard link can.
  if (link(temp.c_str(), final_path.c_str()) != 0) return false;
  unlink(temp.c_str());
  return true;
}

}  // namespace

std::string packet_path(const std::string& directory, std::uint32_t serial) {
  return directory_prefix(directory) + packet_name(serial);
}

PacketFile::PacketFile(const std::string& directory, std::uint32_t serial)
    : directory_(directory), serial_(serial) {
  const std::string prefix = directory_prefix(directory);
  for (;;) {
    const std::string name = packet_name(serial_);
    path_ = prefix + name;
    if (!entry_exists(path_)) {
      temp_path_ = prefix + "." + name + ".tmp";
      SignalBlock block;
      install_cleanup_handlers();
      fd_ = create_exclusive(temp_path_);
      if (fd_ >= 0) {
        g_temp_path = temp_path_.c_str();
        // A run that held this serial may have published it just now.
        if (!entry_exists(path_)) return;
        discard();
      } else if (errno != EEXIST) {
        fatal_error(kExitFailure, "Can't create packet %s", path_.c_str());
      }
    }
    warning("%s exists; trying next name", path_.c_str());
    if (serial_ == UINT32_MAX) fatal_error(kExitFailure, "Can't create packet %s", path_.c_str());
    ++serial_;
  }
}

PacketFile::~PacketFile() {
  if (!published_) discard();
}

void PacketFile::discard() {
  SignalBlock block;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (g_temp_path.load() != nullptr) {
    unlink(temp_path_.c_str());
    g_temp_path = nullptr;
  }
}

void PacketFile::write(const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd_, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fatal_error(kExitFailure, "Write error. Disk full?");
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

void PacketFile::publish() {
  if (fsync(fd_) != 0) fatal_error(kExitFailure, "Write error. Disk full?");
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) fatal_error(kExitFailure, "Write error. Disk full?");
  {
    SignalBlock block;
    if (!rename_no_replace(temp_path_, path_)) {
      fatal_error(kExitFailure, "Can't create packet %s", path_.c_str());
    }
    g_temp_path = nullptr;
    published_ = true;
  }
  // The packet is complete and in place; syncing the directory only makes
  // its name durable. A directory that may be written but not read (a drop
  // box, mode 1733) cannot be opened for that, and is left to the system.
  const std::string dir = directory_.empty() ? "." : directory_;
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  int error = fsync(dir_fd) == 0 || errno == EINVAL ? 0 : errno;
  if (close(dir_fd) != 0 && error == 0) error = errno;
  // The packet is already in place, whole: the message says so, so that a
  // caller that retries on failure knows the message was posted.
  if (error != 0) {
    fatal_error(kExitFailure, "Packet %s is complete, but its directory could not be synced: %s",
                path_.c_str(), std::strerror(error));
  }
}

}  // namespace corvane
