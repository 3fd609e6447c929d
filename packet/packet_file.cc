#include "packet/packet_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/console.h"

namespace corvane {
namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary file a signal handler must remove, or null. Written only
// while the cleanup signals are blocked, so the handler sees either no path
// or a complete one.
const char* volatile g_temp_path = nullptr;

extern "C" void remove_temp_and_die(int signal_number) {
  const char* path = g_temp_path;
  if (path != nullptr) unlink(path);
  // SA_RESETHAND restored the default action; raising again ends the
  // process by this signal once the handler returns.
  raise(signal_number);
}

void install_cleanup_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal_number : kCleanupSignals) {
    struct sigaction old_action {};
    sigaction(signal_number, nullptr, &old_action);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (old_action.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temp_and_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  }
}

// Blocks the cleanup signals for its lifetime.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kCleanupSignals) sigaddset(&set, signal_number);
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
  install_cleanup_handlers();
  const std::string prefix = directory_prefix(directory);
  for (;;) {
    const std::string name = packet_name(serial_);
    path_ = prefix + name;
    if (!entry_exists(path_)) {
      temp_path_ = prefix + "." + name + ".tmp";
      SignalBlock block;
      fd_ = open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
  if (g_temp_path != nullptr) {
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
  const std::string dir = directory_.empty() ? "." : directory_;
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = dir_fd >= 0 && (fsync(dir_fd) == 0 || errno == EINVAL);
  if (dir_fd >= 0 && close(dir_fd) != 0) synced = false;
  if (!synced) fatal_error(kExitFailure, "Write error. Disk full?");
}

}  // namespace corvane
