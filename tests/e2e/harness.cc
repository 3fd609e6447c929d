/*
 * Forks and executes the tool under test, feeds its standard input, collects both output streams
 * and the way it ended, and provides the scratch directories and file helpers around such a run.
 * run_tool() prepares the child in a fixed order (streams, directory, environment, hook, exec)
 * while the parent polls the pipes until both outputs close, and then reaps it. OtherUser builds
 * on that: as root it tries candidate directories by running the tool with dropped credentials,
 * and apply() puts the same drop and the chosen binary into a caller's options.
 */
#include "tests/e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "packet/packet_file.h"

namespace corvane_test {
namespace {

constexpr uid_t kNobody = 65534;

std::string temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base ? base : "/tmp";
}

// Whether nobody can create a file in writable_dir and then run binary.
// Returns false and fills *why when not; *exec_failed tells whether it was
// the binary that nobody could not reach.
bool runs_as_nobody(const std::string& binary, const std::string& writable_dir, std::string* why,
                    bool* exec_failed) {
  // Differs from kSetupFailed (125) and a failed exec (127), so the exit status alone tells which
  // stage stopped the child.
  constexpr int kCannotWrite = 124;
  RunOptions options;
  options.command = {binary};
  const std::string probe = writable_dir + "/probe";
  // The file is created after the credentials drop; root could create it almost anywhere, which
  // would prove nothing.
  options.before_exec = [&probe] {
    become_nobody();
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) _exit(kCannotWrite);
    close(fd);
  };
  const RunResult r = run_tool({"--version"}, options);
  // The parent has kept its own user and can remove the file; a second probe in the same directory
  // needs it gone because of O_EXCL.
  unlink(probe.c_str());
  *exec_failed = r.status == 127;
  if (r.status == 0) return true;
  if (r.status == kSetupFailed) {
    *why = "cannot become nobody";
  } else if (r.status == kCannotWrite) {
    *why = "nobody cannot write in " + writable_dir;
  } else if (*exec_failed) {
    *why = "nobody cannot run " + binary;
  } else {
    *why = binary + " --version as nobody ended with status " + std::to_string(r.status) +
           " (signal " + std::to_string(r.signal) + "): " + r.err;
  }
  return false;
}

// Where a place nobody can reach is sought, first to last.
std::vector<std::string> nobody_bases() {
  std::vector<std::string> bases;
  for (const std::string& base :
       {temp_base(), std::string("/tmp"), std::string("/var/tmp"), std::string("/dev/shm")}) {
    // With TMPDIR unset the first two candidates are both "/tmp", and the list becomes /tmp,
    // /var/tmp, /dev/shm.
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
  }
  return bases;
}

}  // namespace

const char* tool_path() {
  const char* path = std::getenv("CORVANE_BINARY");
  // In a child this runs after options.env is applied, so a CORVANE_BINARY entry there also
  // selects the binary.
  return path != nullptr ? path : CORVANE_BINARY;
}

std::string RunResult::err_after_banner() const {
  // at moves just past each newline: for "a\nb\nc\nBad\n" it goes 2, 4, 6 and "Bad\n" is returned.
  // Text with fewer than three newlines gives "".
  std::size_t at = 0;
  for (int line = 0; line < 3 && at != std::string::npos; ++line) {
    at = err.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : err.substr(at);
}

void exec_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool_path()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The test process ignores SIGPIPE for its own writes; the tool starts
  // with the default, as from a shell.
  signal(SIGPIPE, SIG_DFL);
  execv(tool_path(), argv.data());
  // _exit() skips the exit handlers and stdio buffers that the child inherited from the test
  // process.
  _exit(127);
}

void exec_command(const std::vector<std::string>& command, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // An ignored signal stays ignored across exec, so the default has to be restored here as well.
  signal(SIGPIPE, SIG_DFL);
  execvp(argv[0], argv.data());
  _exit(127);
}

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.input_is_path) {
      // Opened before the chdir below, so a relative input path is resolved against the test's own
      // directory.
      const int fd = open(options.input.c_str(), O_RDONLY);
      if (fd < 0) _exit(127);
      dup2(fd, 0);
    } else {
      dup2(in_pipe[0], 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A write end of in_pipe left open in the child would keep the tool from ever seeing the end
    // of its input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // putenv() keeps the pointer it is given, hence the strdup(); exec discards the copy.
    for (const std::string& entry : options.env) putenv(strdup(entry.c_str()));
    // Comes last so that a hook which drops credentials does not affect the open and chdir above.
    if (options.before_exec) options.before_exec();
    if (!options.command.empty()) exec_command(options.command, args);
    exec_tool(args);
  }
  close(in_pipe[0]);
  // If the parent kept this write end, reading the output would never reach end of file and the
  // loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A tool that exits without reading its input then makes write() fail with EPIPE instead of
  // killing the test.
  signal(SIGPIPE, SIG_IGN);

  RunResult result;
  const std::string input = options.input_is_path ? std::string() : options.input;
  std::size_t sent = 0;
  int in_fd = in_pipe[1];
  if (sent == input.size()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // Ends when both outputs have closed, even if some input is still unsent.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    // Only open descriptors are packed into fds, so an index does not identify a stream; the code
    // below compares descriptors instead.
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < n; ++i) {
      // POLLHUP and POLLERR arrive unrequested and count too: the read or write that follows then
      // finds the end or the error.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w =
            write(in_fd, input.data() + sent, std::min<std::size_t>(input.size() - sent, 65536));
        if (w > 0) sent += static_cast<std::size_t>(w);
        // A failed write drops the rest of the input without failing the run, as the tool may stop
        // reading early.
        if (w < 0 || sent == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
      } else {
        char buffer[65536];
        const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
        std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
        if (r > 0) {
          sink.append(buffer, static_cast<std::size_t>(r));
        } else {
          // End of file and a read error both end the stream. fds[i].fd still holds the old
          // number, which picks the variable to set to -1 and so leaves the stream out of the next
          // poll.
          close(fds[i].fd);
          (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
        }
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

bool redirect_streams(const std::string& input_path, const std::string& error_path) {
  const int in = open(input_path.c_str(), O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  const int err = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return in >= 0 && out >= 0 && err >= 0 && dup2(in, 0) >= 0 && dup2(out, 1) >= 0 &&
         dup2(err, 2) >= 0;
}

void become_nobody() {
  // The groups and gid go first, because after setuid() the process no longer has the right to
  // change them.
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
    _exit(kSetupFailed);
  }
}

std::string msgid_serial(const std::string& text) {
  // The serial must be eight digits or capitals A to F directly before the carriage return:
  // "\x01MSGID: x 0012ABCD\r" gives "0012ABCD". The first match wins.
  static const std::regex kMsgid("\x01MSGID: [^ \r]+ ([0-9A-F]{8})\r");
  std::smatch match;
  return std::regex_search(text, match, kMsgid) ? match[1].str() : std::string();
}

OtherUser::OtherUser() : changes_user_(geteuid() == 0), base_(temp_base()) {
  if (!changes_user_) return;
  // The first base that passes ends the search; each failure adds its reason to unavailable_,
  // separated by "; ".
  for (const std::string& base : nobody_bases()) {
    std::string templ = base + "/corvane-nobody.XXXXXX";
    // mkdtemp() writes the final name over the X's, so it needs a modifiable, null-terminated
    // buffer.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      unavailable_ += (unavailable_.empty() ? "" : "; ") + base + ": " + std::strerror(errno);
      continue;
    }
    const std::string holder = buffer.data();
    // Nobody may pass through and run what is in it, but not list it.
    chmod(holder.c_str(), 0711);
    const std::string writable = holder + "/writable";
    mkdir(writable.c_str(), 0700);
    // mkdir() modes are cut by the umask (0777 under 022 becomes 0755), whereas chmod() sets the
    // bits exactly.
    chmod(writable.c_str(), 0777);
    std::string why, binary = tool_path();
    bool exec_failed = false;
    bool runs = runs_as_nobody(binary, writable, &why, &exec_failed);
    if (!runs && exec_failed) {
      // The build is out of nobody's reach; a copy beside the scratch
      // directories is not.
      binary = holder + "/corvane";
      std::string bytes;
      if (read_file(tool_path(), &bytes) && write_file(binary, bytes) &&
          chmod(binary.c_str(), 0755) == 0) {
        runs = runs_as_nobody(binary, writable, &why, &exec_failed);
      }
    }
    remove_tree(writable);
    if (runs) {
      // Reasons from earlier bases no longer matter, and callers take a non-empty text as meaning
      // nobody cannot run the tool.
      unavailable_.clear();
      // Set only on success, so the destructor has nothing to remove in the other cases.
      holder_ = base_ = holder;
      binary_ = binary;
      return;
    }
    remove_tree(holder);
    unavailable_ += (unavailable_.empty() ? "" : "; ") + base + ": " + why;
  }
}

OtherUser::~OtherUser() {
  if (!holder_.empty()) remove_tree(holder_);
}

void OtherUser::apply(RunOptions* options) const {
  if (!changes_user_) return;
  // Copied because before_exec is replaced next. The caller's hook runs first, still with root's
  // rights, and the drop follows.
  const std::function<void()> before = options->before_exec;
  options->before_exec = [before] {
    if (before) before();
    become_nobody();
  };
  options->command = {binary_};
}

ScratchDir::ScratchDir() : ScratchDir(temp_base()) {}

ScratchDir::ScratchDir(const std::string& base) {
  std::string templ = base + "/corvane-test.XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names = list_directory(path_);
  names.erase(std::remove(names.begin(), names.end(), corvane::kSerialRecordName), names.end());
  return names;
}

void remove_tree(const std::string& path) {
  struct stat status;
  // lstat() does not follow links, so a link to a directory is itself unlinked and its target
  // stays untouched.
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  // readdir() promises no order; sorting lets tests compare lists directly.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::string data;
  read_file(path, &data);
  return data;
}

bool read_file(const std::string& path, std::string* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  // An empty file sets the fail bit on bytes, not on in, and still yields "" and true.
  bytes << in.rdbuf();
  *data = bytes.str();
  return true;
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Closing flushes the buffer, so a late write error such as a full disk shows in the state
  // returned below.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace corvane_test
