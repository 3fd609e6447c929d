// Posting through a mailer's outbound (-L), checked with a real mailer:
// two binkd instances on 127.0.0.1, node A (2:450/200) and node B
// (2:450/100, with the point 2:450/100.7 and the zone-3 AKA 3:633/100),
// each with its own outbound and inbound and a session password. Corvane
// queues packets in A's outbound, A polls B, and crashmail tosses what B
// received. Also: a busy link, and many runs at once into one outbound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"
#include "tests/e2e/tosser.h"

namespace corvane_test {
namespace {

// How long one binkd run may take before it counts as hung and is killed.
constexpr int kMailerTimeoutMs = 60 * 1000;
constexpr const char* kPassword = "secret";

std::string find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  std::istringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

const std::string& binkd_path() {
  static const std::string path = find_program("binkd");
  return path;
}

#define REQUIRE_BINKD()                                                         \
  do {                                                                          \
    if (binkd_path().empty()) {                                                 \
      if (::corvane_test::running_under_ci()) {                                 \
        FAIL() << "binkd is not installed (apt-get install binkd)";             \
      }                                                                         \
      GTEST_SKIP() << "binkd is not installed; the test with a mailer skipped"; \
    }                                                                           \
  } while (0)

long now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Starts command with standard input from input_path and standard output
// and error into output_path. before_exec runs in the child.
pid_t spawn(const std::vector<std::string>& command, const std::string& input_path,
            const std::string& output_path, const std::function<void()>& before_exec = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(input_path.c_str(), O_RDONLY);
    const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    if (before_exec) before_exec();
    exec_command(command, {});
  }
  return pid;
}

// Waits for pid; after timeout_ms it is killed. Returns the wait status,
// or -1 when it had to be killed.
int wait_bounded(pid_t pid, long timeout_ms) {
  const long start = now_ms();
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (now_ms() - start > timeout_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    const timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// A port on 127.0.0.1 that nothing listens on just now.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// One mailer system below root: its outbound, inbound and binkd
// configuration. addresses[0] is the main address; peers are the node
// lines, each an address and the port to call it at, 0 for a node that is
// never called (its mail goes in a session with another of its AKAs).
struct MailerNode {
  std::string root;
  std::string outbound, inbound, config, log;
  int port = 0;

  MailerNode(const std::string& directory, const std::vector<std::string>& addresses,
             const std::vector<std::pair<std::string, int>>& peers, int own_port)
      : root(directory),
        outbound(directory + "/outbound"),
        inbound(directory + "/inbound"),
        config(directory + "/binkd.cfg"),
        log(directory + "/binkd.log"),
        port(own_port) {
    mkdir(root.c_str(), 0777);
    for (const char* sub : {"outbound", "inbound", "insecure", "temp"}) {
      mkdir((root + "/" + sub).c_str(), 0777);
    }
    std::ostringstream c;
    // The default zone 2 lives in the outbound itself: corvane's -L2.
    c << "domain fidonet " << outbound << " 2\n"
      << "address";
    for (const std::string& address : addresses) c << " " << address << "@fidonet";
    c << "\nsysname \"Test " << addresses[0] << "\"\n"
      << "sysop \"Sysop\"\nlocation \"Test\"\nnodeinfo 115200,TCP,BINKP\n"
      << "iport " << port << "\n"
      << "inbound " << inbound << "\n"
      << "inbound-nonsecure " << root << "/insecure\n"
      << "temp-inbound " << root << "/temp\n"
      << "log " << log << "\nloglevel 6\nconlog 0\n"
      << "pid-file " << root << "/binkd.pid\n";
    for (const auto& peer : peers) {
      c << "node " << peer.first << "@fidonet ";
      if (peer.second != 0) {
        c << "127.0.0.1:" << peer.second;
      } else {
        c << "-";
      }
      c << " " << kPassword << "\n";
    }
    write_file(config, c.str());
  }
};

// Every file below directory, by its path from there; directories left out.
void list_files(const std::string& directory, const std::string& prefix,
                std::vector<std::string>* files) {
  for (const std::string& name : list_directory(directory)) {
    const std::string path = directory + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      list_files(path, prefix + name + "/", files);
    } else {
      files->push_back(prefix + name);
    }
  }
}

std::vector<std::string> files_below(const std::string& directory) {
  std::vector<std::string> files;
  list_files(directory, "", &files);
  return files;
}

std::string text_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

struct Post {
  std::string dest;
  std::vector<std::string> extra;  // -A for echomail
  std::string to, subject, body;
  std::string flow;  // the flow file, below the outbound's parent
};

// Runs one binkd session: B listens, A polls 2:450/100 and sends what its
// outbound holds; poll_setup, when given, runs in A's child before binkd
// starts. Returns "" when A's poll ended well, else what went wrong with
// both logs.
std::string run_session(const MailerNode& a, const MailerNode& b,
                        const std::function<void()>& poll_setup = {}) {
  const std::string null = "/dev/null";
  const pid_t server = spawn({binkd_path(), "-s", b.config}, null, b.root + "/console");
  if (server <= 0) return "B's binkd did not start";
  const long start = now_ms();
  while (read_file(b.log).find("listen on") == std::string::npos &&
         now_ms() - start < kMailerTimeoutMs) {
    const timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  const pid_t poll = spawn({binkd_path(), "-p", "-P", "2:450/100", a.config}, null,
                           a.root + "/console", poll_setup);
  const int poll_status = wait_bounded(poll, kMailerTimeoutMs);
  kill(server, SIGTERM);
  std::string problem;
  if (wait_bounded(server, kMailerTimeoutMs) == -1) problem = "B's binkd did not end\n";
  if (!WIFEXITED(poll_status) || WEXITSTATUS(poll_status) != 0) {
    problem += "A's poll: status " + std::to_string(poll_status) + "\n";
  }
  return problem.empty() ? "" : problem + read_file(a.log) + read_file(b.log);
}

TEST(Mailer, BinkdSendsTheQueuedPacketsAndCrashmailTossesThemIntact) {
  REQUIRE_BINKD();
  REQUIRE_CRASHMAIL();
  ScratchDir dir;
  const int port_a = free_port(), port_b = free_port();
  ASSERT_NE(port_a, 0);
  ASSERT_NE(port_b, 0);
  const std::vector<std::string> b_addresses = {"2:450/100", "2:450/100.7", "3:633/100"};
  MailerNode a(dir.file("a"), {"2:450/200"},
               {{"2:450/100", port_b}, {"2:450/100.7", 0}, {"3:633/100", 0}}, port_a);
  MailerNode b(dir.file("b"), b_addresses, {{"2:450/200", port_a}}, port_b);

  const Post posts[] = {
      {"2:450/100",
       {},
       "Sysop B",
       "Netmail to B",
       "Netmail through the mailer.\n",
       "outbound/01c20064.flo"},
      {"2:450/100",
       {"-AUSERS"},
       "All",
       "Echomail to B",
       "Echomail through the mailer.\n",
       "outbound/01c20064.flo"},
      {"2:450/100.7",
       {},
       "Point of B",
       "Netmail to the point",
       "To the point.\n",
       "outbound/01c20064.pnt/00000007.flo"},
      {"3:633/100",
       {},
       "B in zone 3",
       "Netmail to zone 3",
       "To the zone-3 AKA.\n",
       "outbound.003/02790064.flo"},
  };
  std::map<std::string, const Post*> by_subject;
  for (const Post& p : posts) {
    std::vector<std::string> args = {"-D" + p.dest, "-P2:450/200", std::string("-W") + kPassword,
                                     "-FSysop A",   "-T" + p.to,   "-S" + p.subject,
                                     "-L2"};
    args.insert(args.end(), p.extra.begin(), p.extra.end());
    args.push_back(a.outbound);
    const RunResult r = run_tool(args, {p.body});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Flow file: " + a.root + "/" + p.flow + " (normal)\n"), std::string::npos)
        << r.err;
    by_subject[p.subject] = &p;
  }

  const std::string problem = run_session(a, b);
  ASSERT_EQ(problem, "");

  // B has every packet, in its protected inbound, from one session.
  const std::vector<std::string> received = list_directory(b.inbound);
  ASSERT_EQ(received.size(), 4u) << testing::PrintToString(received) << read_file(b.log);
  std::set<std::string> tossed;
  for (const std::string& name : received) {
    SCOPED_TRACE(name);
    const TossResult toss = toss_packet(b.inbound + "/" + name);
    ASSERT_TRUE(toss.accepted) << toss.reason << "\n" << toss.log;
    ASSERT_EQ(toss.messages.size(), 1u);
    const TossedMessage& m = toss.messages[0];
    ASSERT_EQ(by_subject.count(m.subject), 1u) << m.subject;
    const Post& p = *by_subject[m.subject];
    tossed.insert(m.subject);
    EXPECT_EQ(m.area, p.extra.empty() ? "NETMAIL" : "USERS");
    EXPECT_EQ(m.from_name, "Sysop A");
    EXPECT_EQ(m.to_name, p.to);
    const std::string text = text_of(m.lines);
    EXPECT_NE(text.find("\x01MSGID: 2:450/200 " + name.substr(0, 8) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(p.body), std::string::npos) << text;
  }
  EXPECT_EQ(tossed.size(), 4u);
  const std::string log = read_file(a.log);
  std::size_t sessions = 0;
  for (std::size_t at = log.find("done (to "); at != std::string::npos;
       at = log.find("done (to ", at + 1)) {
    ++sessions;
  }
  EXPECT_EQ(sessions, 1u) << log;

  // Nothing is left in A's outbound but empty directories and the record.
  EXPECT_EQ(files_below(a.outbound), std::vector<std::string>{".corvane-serial"});
  EXPECT_EQ(files_below(a.root + "/outbound.003"), std::vector<std::string>{});
}

// A netmail with three files attached, one for each flow prefix, given by
// their names relative to the current directory: B's inbound gets the
// packet and the three files as they were, crashmail finds the netmail
// with the File attribute, the three names as its subject and A's Via
// line; on A the mailer did what each prefix asks. An echomail in the same
// session has no Via line.
TEST(Mailer, BinkdSendsTheAttachedFilesWithTheNetmailThatNamesThem) {
  REQUIRE_BINKD();
  REQUIRE_CRASHMAIL();
  ScratchDir dir;
  const int port_a = free_port(), port_b = free_port();
  ASSERT_NE(port_a, 0);
  ASSERT_NE(port_b, 0);
  MailerNode a(dir.file("a"), {"2:450/200"}, {{"2:450/100", port_b}}, port_a);
  MailerNode b(dir.file("b"), {"2:450/100"}, {{"2:450/200", port_a}}, port_b);
  const std::string files = dir.file("a/files");
  ASSERT_EQ(mkdir(files.c_str(), 0777), 0);
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7 + i / 256) & 0xFF);
  const struct {
    const char* word;  // in the subject
    const char* name;
    std::string content;
  } kFiles[] = {
      {"nodelist.003", "nodelist.003", "; Nodelist for the test\r\nZone,2,Test\r\n"},
      {"^game.dat", "game.dat", binary},
      {"#news.txt", "news.txt", "Daily news\n"},
  };
  std::string subject;
  for (const auto& f : kFiles) {
    ASSERT_TRUE(write_file(files + "/" + f.name, f.content));
    subject += std::string(subject.empty() ? "" : " ") + f.word;
  }

  RunOptions in_files;
  in_files.input = "The files you asked for.\n";
  in_files.cwd = files;
  const RunResult netmail =
      run_tool({"-D2:450/100", "-P2:450/200", std::string("-W") + kPassword, "-FSysop A",
                "-TSysop B", "-BF", "-S" + subject, "-L2", a.outbound},
               in_files);
  ASSERT_EQ(netmail.status, 0) << netmail.err;
  EXPECT_NE(netmail.err.find("Subj: nodelist.003 game.dat news.txt\n"
                             "Attr: Att \n"
                             "Flow file: " +
                             a.outbound +
                             "/01c20064.flo (normal)\n"
                             "Attached: " +
                             files +
                             "/nodelist.003 (kept once sent)\n"
                             "Attached: " +
                             files +
                             "/game.dat (deleted once sent)\n"
                             "Attached: " +
                             files + "/news.txt (truncated once sent)\n"),
            std::string::npos)
      << netmail.err;
  const RunResult echomail = run_tool({"-D2:450/100", "-P2:450/200", std::string("-W") + kPassword,
                                       "-AUSERS", "-SEchomail beside", "-L2", a.outbound},
                                      {"Echomail in the same session.\n"});
  ASSERT_EQ(echomail.status, 0) << echomail.err;

  const std::string problem = run_session(a, b);
  ASSERT_EQ(problem, "");

  std::vector<std::string> packets;
  for (const std::string& name : list_directory(b.inbound)) {
    if (is_packet_name(name)) packets.push_back(name);
  }
  std::vector<std::string> expected = {"game.dat", "news.txt", "nodelist.003"};
  expected.insert(expected.end(), packets.begin(), packets.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_directory(b.inbound), expected) << read_file(b.log);
  for (const auto& f : kFiles) {
    EXPECT_TRUE(read_file(b.inbound + "/" + f.name) == f.content) << f.name;
  }
  ASSERT_EQ(packets.size(), 2u) << read_file(b.log);
  const std::regex via("\x01Via 2:450/200 @[0-9]{8}\\.[0-9]{6}\\.UTC Corvane 1\\.7\n");
  int tossed_netmail = 0, tossed_echomail = 0;
  for (const std::string& name : packets) {
    SCOPED_TRACE(name);
    const TossResult toss = toss_packet(b.inbound + "/" + name);
    ASSERT_TRUE(toss.accepted) << toss.reason << "\n" << toss.log;
    ASSERT_EQ(toss.messages.size(), 1u);
    const TossedMessage& m = toss.messages[0];
    const std::string text = text_of(m.lines);
    if (m.area == "NETMAIL") {
      ++tossed_netmail;
      EXPECT_EQ(m.subject, "nodelist.003 game.dat news.txt");
      EXPECT_EQ(m.attributes & 0x0010u, 0x0010u) << m.attributes;
      EXPECT_NE(text.find("--- Corvane ver. 1.7\n\x01Via 2:450/200 @"), std::string::npos) << text;
      EXPECT_TRUE(std::regex_search(text, via)) << text;
    } else {
      ++tossed_echomail;
      EXPECT_EQ(m.area, "USERS");
      EXPECT_EQ(text.find("Via"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(tossed_netmail, 1);
  EXPECT_EQ(tossed_echomail, 1);

  // The plain file stays, the "^" file is gone, the "#" file is empty.
  EXPECT_TRUE(read_file(files + "/nodelist.003") == kFiles[0].content);
  EXPECT_NE(access((files + "/game.dat").c_str(), F_OK), 0);
  EXPECT_EQ(access((files + "/news.txt").c_str(), F_OK), 0);
  EXPECT_EQ(read_file(files + "/news.txt"), "");
  EXPECT_EQ(files_below(a.outbound), std::vector<std::string>{".corvane-serial"});
}

// What a file attach refuses ends the run with one line before anything
// is written: neither packet, flow line nor lock is left. Without -L, -BF
// only sets the attribute and the subject stays as given, cut to 71.
TEST(Mailer, AFileAttachThatCannotBeSentLeavesNothingAndWithoutLItIsOnlyTheBit) {
  ScratchDir dir;
  const std::string outbound = dir.file("out");
  ASSERT_EQ(mkdir(outbound.c_str(), 0777), 0);
  ASSERT_TRUE(write_file(dir.file("ok.txt"), "ok"));
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0666), 0);
  const std::string ok = dir.file("ok.txt");
  const std::string longer(68, 'x');
  ASSERT_TRUE(write_file(dir.file(longer), "x"));
  const std::string umlaut = dir.file("gr\xC3\xBC\xC3\x9F.txt");
  ASSERT_TRUE(write_file(umlaut, "x"));
  const struct {
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {{"-S" + ok + " " + dir.file("missing")},
       "Can't attach " + dir.file("missing") + ": No such file or directory"},
      {{"-S^" + dir.file("pipe")}, "Can't attach " + dir.file("pipe") + ": Not a regular file"},
      {{"-S#" + dir.path()}, "Can't attach " + dir.path() + ": Is a directory"},
      {{"-S~" + ok},
       "Can't attach ~" + ok + ": the flow prefix ~ is not supported; use none, ^ or #"},
      {{"-S" + ok + " " + dir.file(longer)},
       "Names of the attached files too long for the subject (at most 71 characters): ok.txt " +
           longer},
      {{}, "File attach (-BF) with -L: the subject (-S) names no file"},
      {{"-S" + ok, "-AUSERS"}, "File attach (-BF) with -A and -L: files travel with netmail only"},
      // Converted, the name would no longer name the file, which is there.
      {{"-S" + umlaut, "-EUTF-8", "-CLATIN-1"},
       "Can't attach " + umlaut + ": with -E the files' names must be ASCII"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"-D2:450/100", "-P2:450/200", "-BF"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-L", outbound});
    const RunResult r = run_tool(args, {"Body\n"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err_after_banner(), c.error + "\n");
    EXPECT_EQ(files_below(outbound), std::vector<std::string>{});
  }

  // The files are named by the whole subject as given, however long its
  // paths: only their names must fit.
  const std::string deep = dir.file("a-directory-with-a-rather-long-name");
  ASSERT_EQ(mkdir(deep.c_str(), 0777), 0);
  const std::string two = deep + "/two.txt";
  ASSERT_TRUE(write_file(two, "two"));
  const std::string paths = ok + " ^" + two;
  ASSERT_GT(paths.size(), 71u);
  const RunResult attached =
      run_tool({"-D2:450/100", "-P2:450/200", "-BF", "-S" + paths, "-L", outbound}, {"Body\n"});
  ASSERT_EQ(attached.status, 0) << attached.err;
  const MadePacket sent = read_only_packet(outbound, {"01c20064.flo"});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.packet.subject, "ok.txt two.txt");
  EXPECT_EQ(read_file(outbound + "/01c20064.flo"),
            "^" + outbound + "/" + sent.name + "\n" + ok + "\n^" + two + "\n");
  corvane_test::remove_tree(outbound);
  ASSERT_EQ(mkdir(outbound.c_str(), 0777), 0);

  // Without -L: the attribute, and the subject as it stands, prefixes and
  // all, names that are not there included.
  const std::string given = "^" + dir.file("missing") + " ~" + std::string(80, 'y');
  const RunResult r =
      run_tool({"-D2:450/100", "-P2:450/200", "-BF", "-S" + given, outbound}, {"Body\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  const MadePacket made = read_only_packet(outbound);
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.packet.subject, given.substr(0, 71));
  EXPECT_EQ(made.packet.message.attributes, 0x0010u);
  EXPECT_EQ(made.bytes.find("Via"), std::string::npos);
  EXPECT_EQ(r.err.find("Attached:"), std::string::npos) << r.err;
}

// Changes the owner of path and everything below it; false when it cannot.
bool chown_tree(const std::string& path, uid_t user, gid_t group) {
  if (lchown(path.c_str(), user, group) != 0) return false;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return true;
  for (const std::string& name : list_directory(path)) {
    if (!chown_tree(path + "/" + name, user, group)) return false;
  }
  return true;
}

// The mailer runs as its own user (nobody) and owns its outbound, which is
// group-writable with the set-group-ID bit; root posts there with umask 022
// to a node, a point and another zone. The mailer sends all three packets
// and deletes what it sent, and the other side tosses them.
TEST(SharedOutbound, BinkdAsAnotherUserSendsWhatRootQueued) {
  REQUIRE_BINKD();
  REQUIRE_CRASHMAIL();
  const OtherUser user;
  if (!user.unavailable().empty()) GTEST_SKIP() << user.unavailable();
  if (!user.changes_user()) GTEST_SKIP() << "needs root, to run the mailer as nobody";
  ScratchDir dir(user.scratch_base());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const int port_a = free_port(), port_b = free_port();
  ASSERT_NE(port_a, 0);
  ASSERT_NE(port_b, 0);
  MailerNode a(dir.file("a"), {"2:450/200"},
               {{"2:450/100", port_b}, {"2:450/100.7", 0}, {"3:633/100", 0}}, port_a);
  MailerNode b(dir.file("b"), {"2:450/100", "2:450/100.7", "3:633/100"}, {{"2:450/200", port_a}},
               port_b);
  // A's tree is the mailer's; root may write beside the outbound, where
  // the zone-3 directory goes.
  ASSERT_TRUE(chown_tree(a.root, 65534, 65534));
  ASSERT_EQ(chmod(a.root.c_str(), 0755), 0);
  ASSERT_EQ(chmod(a.outbound.c_str(), 02775), 0);

  const char* const kDests[] = {"2:450/100", "2:450/100.7", "3:633/100"};
  for (const char* dest : kDests) {
    RunOptions options{std::string("To ") + dest + ".\n"};
    options.before_exec = [] { umask(022); };
    const RunResult r =
        run_tool({std::string("-D") + dest, "-P2:450/200", std::string("-W") + kPassword,
                  "-S" + std::string(dest), "-L2", a.outbound},
                 options);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A's binkd runs as the mailer's user.
  ASSERT_EQ(run_session(a, b, [] { become_nobody(); }), "");
  EXPECT_EQ(read_file(a.log).find("Permission denied"), std::string::npos) << read_file(a.log);

  const std::vector<std::string> received = list_directory(b.inbound);
  ASSERT_EQ(received.size(), 3u) << testing::PrintToString(received) << read_file(a.log);
  std::set<std::string> subjects;
  for (const std::string& name : received) {
    SCOPED_TRACE(name);
    const TossResult toss = toss_packet(b.inbound + "/" + name);
    ASSERT_TRUE(toss.accepted) << toss.reason << "\n" << toss.log;
    ASSERT_EQ(toss.messages.size(), 1u);
    subjects.insert(toss.messages[0].subject);
  }
  EXPECT_EQ(subjects, (std::set<std::string>{kDests[0], kDests[1], kDests[2]}));
  // The mailer deleted what it sent, flow files included.
  EXPECT_EQ(files_below(a.outbound), std::vector<std::string>{".corvane-serial"});
  EXPECT_EQ(files_below(a.root + "/outbound.003"), std::vector<std::string>{});
}

// A post to the link 2:450/100 through the outbound, whose own zone is
// that of -P (-L with an empty value).
std::vector<std::string> outbound_args(const std::string& outbound) {
  return {"-D2:450/100", "-P2:450/200", "-Wsecret", "-SQueued", "-L", outbound};
}

// A link busy for longer than -K says: the run says once that it waits,
// gives up after that long with status 75 (try again later) and leaves
// nothing; with -K0 it does not wait at all. The other lock stays.
TEST(Mailer, ABusyLinkIsWaitedForThenTheRunEndsWithTryAgainAndLeavesNothing) {
  ScratchDir dir;
  const std::string lock = dir.file("01c20064.bsy");
  // A process that runs: this one.
  const std::string content = std::to_string(getpid()) + "\n";
  ASSERT_TRUE(write_file(lock, content));
  for (const int seconds : {2, 0}) {
    SCOPED_TRACE(seconds);
    std::vector<std::string> args = outbound_args(dir.path());
    args.insert(args.begin(), "-K" + std::to_string(seconds));
    const long start = now_ms();
    const RunResult r = run_tool(args, {"Body\n"});
    const long waited = now_ms() - start;
    EXPECT_EQ(r.status, 75) << r.err;
    const std::string err = r.err_after_banner();
    const std::string notice = "Link 2:450/100 is busy; waiting up to 2 s\n";
    EXPECT_EQ(err.find(notice) != std::string::npos, seconds > 0) << err;
    const std::string last =
        "Link 2:450/100 is busy: " + lock + " stayed for " + std::to_string(seconds) + " seconds\n";
    ASSERT_GE(err.size(), last.size()) << err;
    EXPECT_EQ(err.substr(err.size() - last.size()), last);
    EXPECT_GE(waited, seconds * 1000L);
    EXPECT_LT(waited, seconds * 1000L + 2000);
    EXPECT_EQ(read_file(lock), content);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"01c20064.bsy"});
  }
}

// A mailer's session of 15 seconds holds up a run without -K, which then
// posts: the default wait outlasts it.
TEST(Mailer, ALockLetGoAfterFifteenSecondsLetsARunWithTheDefaultWaitPost) {
  ScratchDir dir;
  const std::string lock = dir.file("01c20064.bsy");
  ASSERT_TRUE(write_file(lock, std::to_string(getpid()) + "\n"));
  std::vector<std::string> command = {tool_path()};
  for (const std::string& arg : outbound_args(dir.path())) command.push_back(arg);
  ScratchDir logs;
  ASSERT_TRUE(write_file(logs.file("body"), "After the session.\n"));
  const long start = now_ms();
  const pid_t run = spawn(command, logs.file("body"), logs.file("err"));
  ASSERT_GT(run, 0);
  const timespec session = {15, 0};
  nanosleep(&session, nullptr);
  ASSERT_EQ(unlink(lock.c_str()), 0);
  const int status = wait_bounded(run, kMailerTimeoutMs);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << ": " << read_file(logs.file("err"));
  EXPECT_GE(now_ms() - start, 15 * 1000L);
  const std::string err = read_file(logs.file("err"));
  EXPECT_NE(err.find("Link 2:450/100 is busy; waiting up to 60 s\n"), std::string::npos) << err;
  const std::string flow = read_file(dir.file("01c20064.flo"));
  EXPECT_EQ(std::count(flow.begin(), flow.end(), '\n'), 1) << flow;
  EXPECT_EQ(access(lock.c_str(), F_OK), -1);
}

// The lock names a process that does not run here (beyond Linux's largest
// id, 2^22), in a form other than a run's own: it is waited for all the
// same, and the last line says what to check before deleting it.
TEST(Mailer, ABusyLinkWhoseLockNamesNoRunningProcessSaysWhatToCheck) {
  ScratchDir dir;
  const std::string lock = dir.file("01c20064.bsy");
  ASSERT_TRUE(write_file(lock, "99999999\n"));
  std::vector<std::string> args = outbound_args(dir.path());
  args.insert(args.begin(), "-K1");
  const long start = now_ms();
  const RunResult r = run_tool(args, {"Body\n"});
  const long waited = now_ms() - start;
  EXPECT_EQ(r.status, 75);
  const std::string err = r.err_after_banner();
  const std::string last = "Link 2:450/100 is busy: " + lock +
                           " stayed for 1 seconds (it names process 99999999, which does not run "
                           "here; if no mailer is in session with 2:450/100, delete the lock)\n";
  ASSERT_GE(err.size(), last.size()) << err;
  EXPECT_EQ(err.substr(err.size() - last.size()), last);
  EXPECT_GE(waited, 1000);
  EXPECT_EQ(read_file(lock), "99999999\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"01c20064.bsy"});
}

// A lock last modified before this system started, naming no process, is
// one that a power cut left: the run removes it, says so, and posts. One
// made since the start is kept (the test above).
TEST(Mailer, ALockFromBeforeTheSystemStartedIsRemovedAndThePacketQueued) {
  ScratchDir dir;
  const std::string lock = dir.file("01c20064.bsy");
  for (const char* content : {"", "99999999\n"}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(write_file(lock, content));
    const timespec epoch[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), epoch, 0), 0);
    const RunResult r = run_tool(outbound_args(dir.path()), {"Body\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Removed busy lock " + lock + " left from before this system started\n"),
              std::string::npos)
        << r.err;
    const std::vector<std::string> entries = dir.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "01c20064.bsy"), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "01c20064.flo"), 1);
  }
  // Each run queued its packet.
  const std::string flow = read_file(dir.file("01c20064.flo"));
  EXPECT_EQ(std::count(flow.begin(), flow.end(), '\n'), 2) << flow;
}

// An outbound that the mailer's user owns, group-writable with the
// set-group-ID bit, posted into by root with umask 022 or 077: every file
// and directory the run makes takes the outbound's group, group-readable
// and writable (directories also searchable and set-group-ID), and none is
// writable by the world. The zone directory beside the outbound too.
TEST(SharedOutbound, NewEntriesTakeTheOutboundsGroupAndGroupBits) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files another user's group needs root";
  constexpr gid_t kGroup = 65534;
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ScratchDir dir;
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(chown(out.c_str(), 65534, kGroup), 0);
    ASSERT_EQ(chmod(out.c_str(), 02775), 0);
    for (const char* dest : {"-D2:450/100", "-D2:450/100.7", "-D3:633/100"}) {
      RunOptions options{"Body\n"};
      options.before_exec = [mask] { umask(mask); };
      const RunResult r = run_tool({dest, "-P2:450/200", "-L2", out}, options);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const struct {
      std::string path;
      mode_t mode;
    } kMade[] = {
        {out + "/01c20064.flo", 0660},
        {out + "/01c20064.pnt", 02770},
        {out + "/01c20064.pnt/00000007.flo", 0660},
        {out + ".003", 02770},
        {out + ".003/02790064.flo", 0660},
    };
    // What the umask left the owner and the world stays; the group's bits
    // are the outbound's.
    const mode_t world = 07 & ~mask;
    for (const auto& made : kMade) {
      SCOPED_TRACE(made.path);
      struct stat status;
      ASSERT_EQ(lstat(made.path.c_str(), &status), 0);
      EXPECT_EQ(status.st_gid, kGroup);
      const mode_t expected = made.mode | (S_ISDIR(status.st_mode) ? world : world & 06);
      EXPECT_EQ(status.st_mode & 07777, expected);
    }
    for (const std::string& directory : {out, out + "/01c20064.pnt", out + ".003"}) {
      for (const std::string& name : list_directory(directory)) {
        if (name.size() != 12 || name.compare(8, 4, ".PKT") != 0) continue;
        SCOPED_TRACE(directory + "/" + name);
        struct stat status;
        ASSERT_EQ(lstat((directory + "/" + name).c_str(), &status), 0);
        EXPECT_EQ(status.st_gid, kGroup);
        EXPECT_EQ(status.st_mode & 07777, 0660 | (world & 04));
      }
    }
  }
}

// A file attach writes the flow file anew, beside the old one, and renames
// it into place: the new flow file is shared with the mailer as one the run
// creates is, whatever the umask, and holds the old lines and the run's.
TEST(SharedOutbound, AFlowFileRewrittenForAFileAttachKeepsTheOutboundsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files another user's group needs root";
  constexpr gid_t kGroup = 65534;
  ScratchDir dir;
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  ASSERT_EQ(chown(out.c_str(), 65534, kGroup), 0);
  ASSERT_EQ(chmod(out.c_str(), 02775), 0);
  const std::string flow = out + "/01c20064.flo";
  ASSERT_TRUE(write_file(flow, "^/old/00000001.PKT\n"));
  ASSERT_EQ(chown(flow.c_str(), 65534, kGroup), 0);
  ASSERT_EQ(chmod(flow.c_str(), 0664), 0);
  const std::string file = dir.file("news.txt");
  ASSERT_TRUE(write_file(file, "News\n"));
  RunOptions options{"Body\n"};
  options.before_exec = [] { umask(077); };
  const RunResult r =
      run_tool({"-D2:450/100", "-P2:450/200", "-BF", "-S" + file, "-L2", out}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat status;
  ASSERT_EQ(lstat(flow.c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, kGroup);
  EXPECT_EQ(status.st_mode & 07777, 0660u);
  const std::string lines = read_file(flow);
  EXPECT_EQ(lines.rfind("^/old/00000001.PKT\n^" + out + "/", 0), 0u) << lines;
  EXPECT_NE(lines.find("\n" + file + "\n"), std::string::npos) << lines;
}

// A run that may write into a group-writable outbound but cannot give its
// files the outbound's group (it is not a member) says so in one line and
// posts nothing: the mailer could not have read what it left.
TEST(SharedOutbound, AGroupTheRunCannotGiveEndsTheRunWithNothingPosted) {
  const OtherUser user;
  if (!user.unavailable().empty()) GTEST_SKIP() << user.unavailable();
  if (!user.changes_user()) GTEST_SKIP() << "needs root, to run as nobody";
  ScratchDir dir(user.scratch_base());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string out = dir.file("out");
  // Root's group, which nobody is not in; writable by all, without the
  // set-group-ID bit, so that a new file gets nobody's group.
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  RunOptions options{"Body\n"};
  user.apply(&options);
  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "-L2", out}, options);
  EXPECT_EQ(r.status, 254) << r.err;
  const std::string err = r.err_after_banner();
  const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
  // The new serial record is the first entry the run makes there.
  EXPECT_EQ(last, "Can't give " + out + "/.corvane-serial the group root of outbound " + out +
                      ": Operation not permitted\n")
      << err;
  EXPECT_EQ(list_directory(out), std::vector<std::string>{".corvane-serial"});
  EXPECT_EQ(read_file(out + "/.corvane-serial"), "");
}

// The outbound's serial record that root's first post makes (umask 022) is
// shared as the other entries are: a second posting user in the outbound's
// group (a robot's cron, here nobody) takes its serial from it, with no
// warning, rather than from the clock.
TEST(SharedOutbound, TheRecordRootsFirstPostMadeServesAnotherUserInTheGroup) {
  const OtherUser user;
  if (!user.unavailable().empty()) GTEST_SKIP() << user.unavailable();
  if (!user.changes_user()) GTEST_SKIP() << "needs root, to run as nobody";
  ScratchDir dir(user.scratch_base());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(out.c_str(), 02775), 0);
  const auto packets = [&out] {
    std::vector<std::string> found;
    for (const std::string& name : list_directory(out)) {
      if (name.size() == 12 && name.compare(8, 4, ".PKT") == 0) found.push_back(name);
    }
    return found;
  };

  RunOptions options{"From root.\n"};
  options.before_exec = [] { umask(022); };
  RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "-L2", out}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string record = out + "/.corvane-serial";
  struct stat status;
  ASSERT_EQ(lstat(record.c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 0664u);
  ASSERT_EQ(packets().size(), 1u);
  const std::string first = msgid_serial(read_file(out + "/" + packets()[0]));
  ASSERT_EQ(read_file(record), first + "\n");
  // Ahead of the clock, so that only a run that reads the record gets the
  // next serial; the file keeps its owner and modes.
  ASSERT_TRUE(write_file(record, "7FFFFFF0\n"));
  ASSERT_EQ(remove((out + "/" + packets()[0]).c_str()), 0);

  RunOptions robot{"From the robot.\n"};
  robot.before_exec = [] { umask(022); };
  user.apply(&robot);
  r = run_tool({"-D2:450/100", "-P2:450/200", "-L2", out}, robot);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("erial record"), std::string::npos) << r.err;
  ASSERT_EQ(packets(), std::vector<std::string>{"7FFFFFF1.PKT"});
  const std::string second = msgid_serial(read_file(out + "/7FFFFFF1.PKT"));
  EXPECT_EQ(second, "7FFFFFF1");
  EXPECT_NE(second, first);
  EXPECT_EQ(read_file(record), "7FFFFFF1\n");
}

// A flow file that is a symbolic link is never written through: the run
// ends with one line and posts nothing, the target as it was. A FIFO under
// the flow file's name does not hold the run up.
TEST(Mailer, AFlowFileThatIsALinkOrAFifoIsRefused) {
  ScratchDir dir, elsewhere;
  const std::string target = elsewhere.file("root-owned");
  ASSERT_TRUE(write_file(target, "keep\n"));
  const struct {
    const char* name;
    std::function<bool(const std::string&)> plant;
    const char* why;
  } kCases[] = {
      {"symbolic link",
       [&target](const std::string& flow) { return symlink(target.c_str(), flow.c_str()) == 0; },
       "it is a symbolic link"},
      {"FIFO", [](const std::string& flow) { return mkfifo(flow.c_str(), 0666) == 0; },
       "it is not a regular file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string flow = dir.file("01c20064.flo");
    unlink(flow.c_str());
    ASSERT_TRUE(c.plant(flow));
    ScratchDir logs;
    ASSERT_TRUE(write_file(logs.file("body"), "Body\n"));
    std::vector<std::string> command = {tool_path()};
    for (const std::string& arg : outbound_args(dir.path())) command.push_back(arg);
    const pid_t run = spawn(command, logs.file("body"), logs.file("err"));
    ASSERT_GT(run, 0);
    const int status = wait_bounded(run, 10 * 1000);
    ASSERT_NE(status, -1) << "the run hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 254) << status;
    const std::string err = read_file(logs.file("err"));
    const std::string last = "Can't write flow file " + flow + ": " + c.why + "\n";
    ASSERT_GE(err.size(), last.size()) << err;
    EXPECT_EQ(err.substr(err.size() - last.size()), last);
    EXPECT_EQ(read_file(target), "keep\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"01c20064.flo"});
  }
}

// A signal while the run waits for another program's lock ends it by that
// signal, its temporary file removed and the other lock left as it was.
TEST(Mailer, ASignalWhileWaitingForTheLockLeavesTheOtherLockAlone) {
  ScratchDir dir, logs;
  const std::string lock = dir.file("01c20064.bsy");
  ASSERT_TRUE(write_file(lock, "31337\n"));
  ASSERT_TRUE(write_file(logs.file("body"), "Never sent.\n"));
  std::vector<std::string> command = {tool_path()};
  for (const std::string& arg : outbound_args(dir.path())) command.push_back(arg);
  const pid_t run = spawn(command, logs.file("body"), logs.file("err"));
  ASSERT_GT(run, 0);
  // The temporary file appears as the run starts; with so short a body,
  // the run is waiting for the lock soon after.
  const long start = now_ms();
  const auto temporary_there = [&dir] {
    for (const std::string& name : dir.entries()) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) return true;
    }
    return false;
  };
  while (!temporary_there() && now_ms() - start < 5000) {
    const timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  ASSERT_TRUE(temporary_there()) << read_file(logs.file("err"));
  const timespec pause = {0, 300 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  kill(run, SIGTERM);
  const int status = wait_bounded(run, kMailerTimeoutMs);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(read_file(lock), "31337\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"01c20064.bsy"});
}

TEST(Mailer, SixteenRunsAtOnceQueueSixteenPacketsForOneLink) {
  constexpr int kRuns = 16;
  ScratchDir dir, logs;
  ASSERT_TRUE(write_file(logs.file("body"), "One of sixteen.\n"));
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kRuns; ++i) {
    std::vector<std::string> command = {tool_path()};
    for (const std::string& arg : outbound_args(dir.path())) command.push_back(arg);
    children.push_back(
        spawn(command, logs.file("body"), logs.file("err" + std::to_string(i)), [&gate] {
          close(gate[1]);
          char byte;
          while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
          }
        }));
  }
  close(gate[0]);
  close(gate[1]);  // lets every run go at once
  for (int i = 0; i < kRuns; ++i) {
    const int status = wait_bounded(children[static_cast<std::size_t>(i)], kMailerTimeoutMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "run " << i << ": " << read_file(logs.file("err" + std::to_string(i)));
  }

  // 16 lines, each naming its own packet, which is there; one record; no
  // lock and no temporary file.
  const std::string flow = read_file(dir.file("01c20064.flo"));
  std::istringstream lines(flow);
  std::set<std::string> named;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.substr(0, 1 + dir.path().size() + 1), "^" + dir.path() + "/") << line;
    const std::string name = line.substr(1 + dir.path().size() + 1);
    EXPECT_EQ(name.size(), 12u) << line;
    EXPECT_EQ(access(dir.file(name).c_str(), F_OK), 0) << line;
    named.insert(name);
  }
  EXPECT_EQ(count, kRuns) << flow;
  EXPECT_EQ(named.size(), static_cast<std::size_t>(kRuns)) << flow;
  std::vector<std::string> expected(named.begin(), named.end());
  expected.insert(expected.begin(), {".corvane-serial", "01c20064.flo"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_below(dir.path()), expected);
}

}  // namespace
}  // namespace corvane_test
