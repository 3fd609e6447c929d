// The platform seam on POSIX systems: descriptors, signals, and the file
// calls that write and publish a packet.
#include "platform/posix.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace corvane {
namespace platform {
namespace {

// Every signal whose default action ends the process and that a run can
// meet: a terminal (INT, QUIT, HUP), a supervisor or anyone with kill(1)
// (TERM, ALRM, USR1, USR2, VTALRM, PROF, IO, PWR, STKFLT, and the
// real-time signals, see for_each_interrupt_signal), a closed pipe on
// standard error (PIPE), resource limits (XCPU, XFSZ) and abort() (ABRT: a
// failed assert, an exception nothing catches). Faults such as SIGSEGV and
// SIGSYS are left alone: the sanitizers report them.
constexpr int kInterruptSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGALRM,   SIGUSR1, SIGUSR2,
    SIGPIPE,   SIGXCPU, SIGXFSZ, SIGABRT, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Calls f with each interrupt signal: the list above, then the real-time
// signals, whose numbers the C library gives only at run time.
template <typename F>
void for_each_interrupt_signal(F f) {
  for (int signal_number : kInterruptSignals) f(signal_number);
#ifdef SIGRTMIN
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) f(signal_number);
#endif
}

// The files an interrupt removes, one per CleanupSlot, or null. Written
// only under a hold, while the signals are blocked, so the handler sees
// either no path or a complete one. A lock-free atomic is safe to read in
// a handler.
constexpr int kCleanupSlots = 2;
std::atomic<const char*> g_cleanup_paths[kCleanupSlots] = {{nullptr}, {nullptr}};
static_assert(std::atomic<const char*>::is_always_lock_free);

// Only async-signal-safe calls here: unlink and raise.
extern "C" void remove_cleanup_and_die(int signal_number) {
  for (const std::atomic<const char*>& slot : g_cleanup_paths) {
    const char* path = slot.load();
    if (path != nullptr) unlink(path);
  }
  // SA_RESETHAND restored the default action, and the signal stays blocked
  // until the handler returns; then the raised copy ends the process by
  // this same signal.
  raise(signal_number);
}

void add_interrupt_signals(sigset_t* set) {
  for_each_interrupt_signal([set](int signal_number) { sigaddset(set, signal_number); });
}

// REQUIRES: the signals are blocked, so that a signal the caller ignores
// never reaches the handler in the moment before it is restored.
void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = remove_cleanup_and_die;
  // A second signal waits, so the process ends by the first one.
  sigemptyset(&action.sa_mask);
  add_interrupt_signals(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for_each_interrupt_signal([&action](int signal_number) {
    struct sigaction old_action {};
    sigaction(signal_number, &action, &old_action);
    // A signal the caller chose to ignore (nohup) stays ignored, and one
    // that something in the process handles (a profiler's SIGPROF) stays
    // with it.
    if ((old_action.sa_flags & SA_SIGINFO) != 0 || old_action.sa_handler != SIG_DFL) {
      sigaction(signal_number, &old_action, nullptr);
    }
  });
}

int g_hold_depth = 0;
sigset_t g_saved_mask;
// True when the mask an ending hold would restore is the one in force
// already: the interrupts were ignored from inside the hold.
bool g_saved_mask_in_force = false;

Error last_error() { return errno != 0 ? errno : EIO; }

// Moves fd above the standard streams: when the tool was started with one
// of them closed, a file of ours must not take its place, or the console
// output would be written into it. Returns the new descriptor, or -1 with
// errno set and fd closed.
int above_standard_streams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int high_fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved_errno = errno;
  ::close(fd);
  errno = saved_errno;
  return high_fd;
}

int fd_of(Handle file) { return static_cast<int>(file); }

// Opens path with flags (mode 0666 less the umask when it is created),
// above the standard streams, and sets *fd and *status when it is a
// regular file. Returns open()'s error, EINVAL for a file of another kind,
// or fstat()'s error; then nothing is left open.
Error open_regular(const std::string& path, int flags, int* fd, struct stat* status) {
  const int opened = open(path.c_str(), flags, 0666);
  if (opened < 0) return last_error();
  const int high_fd = above_standard_streams(opened);
  if (high_fd < 0) return last_error();
  Error error = 0;
  if (fstat(high_fd, status) != 0) {
    error = last_error();
  } else if (!S_ISREG(status->st_mode)) {
    error = EINVAL;
  }
  if (error != 0) {
    ::close(high_fd);
    return error;
  }
  *fd = high_fd;
  return 0;
}

// Whether error says that the file system does not offer a call at all.
// (ENOTSUP and EOPNOTSUPP are one value on Linux, two on some systems.)
bool is_unsupported(Error error) {
  return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Whether the two names are entries of one file.
bool same_file(const std::string& a, const std::string& b) {
  struct stat status_a;
  struct stat status_b;
  return lstat(a.c_str(), &status_a) == 0 && lstat(b.c_str(), &status_b) == 0 &&
         status_a.st_dev == status_b.st_dev && status_a.st_ino == status_b.st_ino;
}

class PosixFileSystem : public FileSystem {
 public:
  bool exists(const std::string& path) override {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
  }

  Error create_exclusive(const std::string& path, Handle* file) override {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return last_error();
    const int high_fd = above_standard_streams(fd);
    if (high_fd < 0) {
      const Error error = last_error();
      unlink(path.c_str());
      return error;
    }
    *file = high_fd;
    return 0;
  }

  Error write_all(Handle file, const void* data, std::size_t size) override {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t written = ::write(fd_of(file), bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return last_error();
      if (written == 0) return ENOSPC;
      bytes += written;
      size -= static_cast<std::size_t>(written);
    }
    return 0;
  }

  Error sync_and_close(Handle file) override {
    Error error = fsync(fd_of(file)) == 0 ? 0 : last_error();
    if (::close(fd_of(file)) != 0 && error == 0) error = last_error();
    return error;
  }

  void close(Handle file) override { ::close(fd_of(file)); }

  Error remove(const std::string& path) override {
    return unlink(path.c_str()) == 0 ? 0 : last_error();
  }

  Error publish(const std::string& from, const std::string& to, Error* from_left) override {
    *from_left = 0;
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && !is_unsupported(errno)) return last_error();
#endif
    // The file system cannot rename exclusively; a hard link can, where
    // the file system has them.
    if (link(from.c_str(), to.c_str()) != 0) {
      const Error error = last_error();
      if (error == EPERM || is_unsupported(error)) return ENOTSUP;
      // Over NFS, a link whose reply was lost is sent again, and the
      // server then answers that the name it has just made is taken.
      if (error != EEXIST || !same_file(from, to)) return error;
    }
    if (unlink(from.c_str()) != 0) *from_left = last_error();
    return 0;
  }

  Error rename_replacing(const std::string& from, const std::string& to) override {
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : last_error();
  }

  Error sync_directory(const std::string& directory) override {
    const std::string path = directory.empty() ? "." : directory;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A drop box (mode 1733) may be written but not read, so it cannot be
    // opened for the sync; its entries are left to the system.
    if (fd < 0) return errno == EACCES ? 0 : last_error();
    // EINVAL: this file system keeps no directory to sync.
    Error error = fsync(fd) == 0 || errno == EINVAL ? 0 : last_error();
    if (::close(fd) != 0 && error == 0) error = last_error();
    return error;
  }

  Error open_record(const std::string& path, Handle* file) override {
    // O_NONBLOCK: a FIFO planted under the name must not stall the open.
    int fd = -1;
    struct stat status;
    const Error error =
        open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, &fd, &status);
    if (error != 0) return error == EISDIR ? EINVAL : error;
    *file = fd;
    return 0;
  }

  Error try_lock(Handle file) override {
    while (flock(fd_of(file), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return EWOULDBLOCK;
      if (errno != EINTR) return last_error();
    }
    return 0;
  }

  Error sync(Handle file) override { return fsync(fd_of(file)) == 0 ? 0 : last_error(); }

  Error read_record(Handle file, char* buffer, std::size_t size, std::size_t* length) override {
    *length = 0;
    while (*length < size) {
      const ssize_t got =
          pread(fd_of(file), buffer + *length, size - *length, static_cast<off_t>(*length));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return last_error();
      if (got == 0) break;
      *length += static_cast<std::size_t>(got);
    }
    return 0;
  }

  Error write_record(Handle file, const void* data, std::size_t size) override {
    ssize_t written;
    do {
      written = pwrite(fd_of(file), data, size, 0);
    } while (written < 0 && errno == EINTR);
    if (written < 0) return last_error();
    if (static_cast<std::size_t>(written) != size) return ENOSPC;
    // Anything longer that was there before goes only after the new
    // content is in place, so the record is never left empty.
    struct stat status;
    if (fstat(fd_of(file), &status) != 0) return last_error();
    if (status.st_size > static_cast<off_t>(size) &&
        ftruncate(fd_of(file), static_cast<off_t>(size)) != 0) {
      return last_error();
    }
    return 0;
  }

  bool is_directory(const std::string& path) override {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }

  Error make_directory(const std::string& path) override {
    return mkdir(path.c_str(), 0777) == 0 ? 0 : last_error();
  }

  Error open_for_append(const std::string& path, Handle* file, std::uint64_t* length,
                        char* last_byte) override {
    int fd = -1;
    struct stat status;
    // O_NOFOLLOW: a link planted under the name must not lead the line
    // into another file; O_NONBLOCK: a FIFO must not stall the open.
    Error error = open_regular(
        path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, &fd, &status);
    if (error != 0) return error;
    *length = static_cast<std::uint64_t>(status.st_size);
    ssize_t got = 1;
    if (status.st_size > 0) {
      do {
        got = pread(fd, last_byte, 1, status.st_size - 1);
      } while (got < 0 && errno == EINTR);
    }
    if (got < 0) error = last_error();
    if (got == 0) error = EIO;
    if (error != 0) {
      ::close(fd);
      return error;
    }
    *file = fd;
    return 0;
  }

  Error truncate(Handle file, std::uint64_t length) override {
    int result;
    do {
      result = ftruncate(fd_of(file), static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : last_error();
  }

  Error modified_since_boot(const std::string& path, std::int64_t* seconds) override {
#ifdef CLOCK_BOOTTIME
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return last_error();
    timespec now;
    timespec up;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || clock_gettime(CLOCK_BOOTTIME, &up) != 0) {
      return last_error();
    }
    // In nanoseconds, which an int64 holds for 292 years either way.
    constexpr std::int64_t kBillion = 1000 * 1000 * 1000;
    const std::int64_t boot =
        (static_cast<std::int64_t>(now.tv_sec) - up.tv_sec) * kBillion + (now.tv_nsec - up.tv_nsec);
    const std::int64_t modified =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * kBillion + status.st_mtim.tv_nsec;
    const std::int64_t since = modified - boot;
    *seconds = since / kBillion - (since % kBillion < 0 ? 1 : 0);
    return 0;
#else
    (void)path;
    (void)seconds;
    return ENOTSUP;
#endif
  }

  Error read_file_start(const std::string& path, char* buffer, std::size_t size,
                        std::size_t* length) override {
    // O_NONBLOCK: a FIFO under the name must not stall the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return last_error();
    Error error = 0;
    *length = 0;
    while (*length < size) {
      const ssize_t got = ::read(fd, buffer + *length, size - *length);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error = last_error();
      if (got <= 0) break;
      *length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return error;
  }

  Error file_status(const std::string& path, FileStatus* status) override {
    struct stat entry;
    if (lstat(path.c_str(), &entry) != 0) return last_error();
    status->device = static_cast<std::uint64_t>(entry.st_dev);
    status->inode = static_cast<std::uint64_t>(entry.st_ino);
    status->size = static_cast<std::uint64_t>(entry.st_size);
    status->modified_ns =
        static_cast<std::int64_t>(entry.st_mtim.tv_sec) * 1000000000 + entry.st_mtim.tv_nsec;
    status->group = static_cast<long>(entry.st_gid);
    status->mode = static_cast<unsigned>(entry.st_mode) & 07777u;
    status->regular = S_ISREG(entry.st_mode);
    status->directory = S_ISDIR(entry.st_mode);
    return 0;
  }

  Error set_group_and_mode(const std::string& path, long group, unsigned mode) override {
    // Through a descriptor, so that a name swapped for a link in between
    // changes nothing else; O_NONBLOCK: nor does a FIFO stall the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return last_error();
    Error error = 0;
    if (group >= 0 && fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
      error = last_error();
    }
    if (error == 0 && fchmod(fd, static_cast<mode_t>(mode & 07777u)) != 0) error = last_error();
    ::close(fd);
    return error;
  }
};

// Keeps the letters, digits, "-", "." and "_" of text; anything else
// becomes "_", so that the text is one word of a busy lock's line.
std::string one_word(const std::string& text) {
  std::string word;
  for (const char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    word += kept ? c : '_';
  }
  return word;
}

}  // namespace

std::string error_text(Error error) { return std::strerror(error); }

const HostRules& host_rules() {
  static const HostRules kRules{"-", "/", '/', false, false, "\n"};
  return kRules;
}

Handle standard_input() { return STDIN_FILENO; }

long read_input(Handle input, char* buffer, std::size_t size, Error* error) {
  for (;;) {
    const ssize_t got = read(fd_of(input), buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = last_error();
      return -1;
    }
    // A non-blocking input with nothing in it yet: wait for its writer.
    pollfd ready{fd_of(input), POLLIN, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
      *error = last_error();
      return -1;
    }
  }
}

Error open_input(const std::string& path, Handle* file) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  const int high_fd = above_standard_streams(fd);
  if (high_fd < 0) return last_error();
  *file = high_fd;
  return 0;
}

void close_input(Handle file) { ::close(fd_of(file)); }

Error check_regular_file(const std::string& path) {
  // A device is judged by its entry, never opened: opening a tape or a
  // modem line can act on it.
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return last_error();
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (!S_ISREG(status.st_mode)) return EINVAL;
  // Readable by the run. O_NONBLOCK: a FIFO put in its place since opens at
  // once, with or without a writer; O_NOCTTY: a terminal does not become
  // the run's.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last_error();
  Error error = 0;
  if (fstat(fd, &status) != 0) {
    error = last_error();
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  }
  ::close(fd);
  return error;
}

bool local_time(std::time_t when, std::tm* local) {
  tzset();
  return localtime_r(&when, local) != nullptr;
}

std::string time_zone_not_understood() { return ""; }

void write_standard_error(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void write_standard_error(const std::vector<ShownPiece>& text) {
  std::string bytes;
  for (const ShownPiece& piece : text) bytes += piece.bytes;
  write_standard_error(bytes);
}

InterruptHold::InterruptHold() {
  if (g_hold_depth++ > 0) return;
  sigset_t set;
  sigemptyset(&set);
  add_interrupt_signals(&set);
  sigprocmask(SIG_BLOCK, &set, &g_saved_mask);
  g_saved_mask_in_force = false;
  install_handlers();
}

InterruptHold::~InterruptHold() {
  if (--g_hold_depth > 0 || g_saved_mask_in_force) return;
  sigprocmask(SIG_SETMASK, &g_saved_mask, nullptr);
}

void ignore_interrupts_from_now() {
  // Blocked for good, the signals stay pending and are dropped when the
  // process ends; a hold that ends later restores a mask that blocks them.
  // Inside a hold they are blocked already, and the mask in force is the
  // one the hold would restore: the saved one and the interrupts.
  add_interrupt_signals(&g_saved_mask);
  if (g_hold_depth > 0) {
    g_saved_mask_in_force = true;
    return;
  }
  sigset_t set;
  sigemptyset(&set);
  add_interrupt_signals(&set);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void set_interrupt_cleanup(const char* path, CleanupSlot slot) {
  g_cleanup_paths[static_cast<int>(slot)] = path;
}

long process_id() { return static_cast<long>(getpid()); }

bool host_and_boot(std::string* host, std::string* boot) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return false;
  // Linux gives each start of the kernel a random id.
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[64];
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  std::string id;
  for (ssize_t i = 0; i < got && id.size() < 12; ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) id += c;
  }
  if (id.size() < 12) return false;
  *host = one_word(name);
  *boot = id;
  return true;
}

std::string group_name(long group) {
  std::vector<char> buffer(1024);
  struct group entry;
  struct group* found = nullptr;
  while (getgrgid_r(static_cast<gid_t>(group), &entry, buffer.data(), buffer.size(), &found) ==
             ERANGE &&
         buffer.size() < 65536) {
    buffer.resize(buffer.size() * 2);
  }
  return found != nullptr ? std::string(found->gr_name) : std::to_string(group);
}

bool process_runs(long pid) {
  // kill() takes 0 and negative ids for process groups: never here.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

Error absolute_path(const std::string& path, std::string* absolute) {
  std::string full = path;
  if (path.empty() || path[0] != '/') {
    std::vector<char> buffer(256);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return last_error();
      buffer.resize(buffer.size() * 2);
    }
    full = std::string(buffer.data()) + "/" + path;
  }
  // "." and ".." are taken as names, as Windows takes them, so that the
  // last component is the directory's own name: "out/sub/.." is "out".
  std::string resolved;
  for (std::size_t at = 0; at < full.size();) {
    std::size_t end = full.find('/', at);
    if (end == std::string::npos) end = full.size();
    const std::string component = full.substr(at, end - at);
    if (component == "..") {
      resolved.erase(resolved.empty() ? 0 : resolved.rfind('/'));
    } else if (!component.empty() && component != ".") {
      resolved += "/" + component;
    }
    at = end + 1;
  }
  *absolute = resolved.empty() ? "/" : resolved;
  return 0;
}

void sleep_milliseconds(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

FileSystem& host_file_system() {
  static PosixFileSystem file_system;
  return file_system;
}

std::vector<int> interrupt_signals() {
  std::vector<int> signals;
  for_each_interrupt_signal([&signals](int signal_number) { signals.push_back(signal_number); });
  return signals;
}

}  // namespace platform
}  // namespace corvane
