// Running the built corvane binary as a user runs it, for the end-to-end
// tests: arguments, standard input, environment, a scratch directory.
#ifndef TESTS_E2E_HARNESS_H_
#define TESTS_E2E_HARNESS_H_

#include <functional>
#include <string>
#include <vector>

namespace corvane_test {

// Path of the corvane binary under test.
const char* tool_path();

// The status with which a forked child ends when it could not be prepared
// for the exec: a stream, a limit or the credentials could not be set.
constexpr int kSetupFailed = 125;

// In a forked child: executes corvane with args (argv[1] on), SIGPIPE at its
// default as from a shell. Ends the child with status 127 if exec fails.
[[noreturn]] void exec_tool(const std::vector<std::string>& args);

// The same for another program: command holds the program (looked up in
// PATH) and its first arguments, args follow them.
[[noreturn]] void exec_command(const std::vector<std::string>& command,
                               const std::vector<std::string>& args);

struct RunResult {
  int status = -1;                       // exit status, or -1 when killed by a signal
  int signal = 0;                        // the signal that ended the process, or 0
  std::string out;                       // standard output
  std::string err;                       // standard error
  std::string err_after_banner() const;  // standard error without the 3 banner lines
};

struct RunOptions {
  std::string input;             // standard input, closed after it
  bool input_is_path = false;    // input names a file to open as standard input
  std::vector<std::string> env;  // extra NAME=value entries
  std::string cwd;               // working directory, when not empty
  // Runs in the child just before exec, after the standard streams, the
  // directory and the environment are set up: resource limits, signal
  // dispositions, credentials. On failure it must end the child with
  // _exit(), never return into the test.
  std::function<void()> before_exec;
  // When not empty, the program and first arguments run in place of the
  // tool, as exec_command() runs them: {"wine", "corvane.exe"}.
  std::vector<std::string> command;
};

// Runs corvane with args (argv[1] on) and waits for it.
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});

// In a forked child: standard input from input_path, standard output to
// /dev/null and standard error into error_path (created or emptied, 0600).
// Returns false when one of them cannot be opened or put in place.
bool redirect_streams(const std::string& input_path, const std::string& error_path);

// In a forked child: drops every group and becomes nobody (uid and gid
// 65534). Ends the child with kSetupFailed when that is refused.
void become_nobody();

// The serial of the MSGID line in a packet's text, or "" when there is none.
std::string msgid_serial(const std::string& text);

// A fresh directory under TMPDIR (or under base, when given), removed with
// its contents on destruction.
class ScratchDir {
 public:
  ScratchDir();
  explicit ScratchDir(const std::string& base);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory (hidden ones included, the
  // serial record that every run keeps there not), sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// A user whom permissions bind, for the tests whose point is a permission.
// Root passes every permission check, so as root the runs become nobody;
// nobody must then reach the binary and the scratch directories, which
// neither a build below a 0700 home nor a TMPDIR below one allows. As
// anyone else the runs stay the test's own user, and such tests deny that
// user through the owner bits.
class OtherUser {
 public:
  // As root: finds a directory for scratch directories that nobody can
  // enter (TMPDIR, else /tmp, /var/tmp or /dev/shm), and a binary nobody
  // can run there: the built one, else a copy in that directory. Proven by
  // running the tool as nobody, who also creates a file in a scratch
  // directory opened to everyone.
  OtherUser();
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // Whether the runs change user: the tests run as root.
  bool changes_user() const { return changes_user_; }
  // Why the tool cannot be run as nobody here, or "" when it can (always
  // "" when the runs do not change user).
  const std::string& unavailable() const { return unavailable_; }
  // Where the scratch directories of such a test go: a directory nobody
  // may enter, or TMPDIR when the runs do not change user.
  const std::string& scratch_base() const { return base_; }
  // Makes options run the tool as nobody, when the runs change user.
  // REQUIRES: unavailable() is "".
  void apply(RunOptions* options) const;

 private:
  bool changes_user_ = false;
  std::string unavailable_;
  std::string base_;
  std::string holder_;  // the directory made for nobody, removed at the end
  std::string binary_;  // what nobody runs
};

// Removes path and, for a directory, everything below it, making each
// directory writable first. Whatever cannot be removed is left.
void remove_tree(const std::string& path);

// Names of the entries in the directory at path (hidden ones included, "."
// and ".." not), sorted; none when it cannot be read.
std::vector<std::string> list_directory(const std::string& path);

// The whole file at path, or "" when it cannot be read.
std::string read_file(const std::string& path);

// Reads the whole file at path into *data. Returns false, leaving *data
// alone, when the file cannot be opened.
bool read_file(const std::string& path, std::string* data);

// Writes data as the whole file at path. Returns false when the file cannot
// be created or written.
bool write_file(const std::string& path, const std::string& data);

}  // namespace corvane_test

#endif  // TESTS_E2E_HARNESS_H_
