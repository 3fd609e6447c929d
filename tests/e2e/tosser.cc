/*
 * Hands a packet file to crashmail and reports whether it was accepted, or why not, with the
 * messages it stored. For each toss, toss_in() reads the packet's addresses, password and area
 * tag, writes a configuration that fits them, copies the packet into an inbound directory and runs
 * crashmail as a child process. The verdict comes from crashmail's exit status, its log and the
 * areas it filled, in that order. All of this passes through files in one work directory:
 * toss_packet() makes a fresh one for each packet, while a TossSession keeps its own, so the dupe
 * database carries over from toss to toss.
 */
#include "tests/e2e/tosser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

extern char** environ;

namespace corvane_test {
namespace {

// Checked against the monotonic clock in run_crashmail(), whose message says "within a minute" and
// must change along with this value.
constexpr long kTimeoutMs = 60 * 1000;

// The type 2+ packet as a tosser sees it: header offsets of the packet and
// of the packed message that follows it.
constexpr std::size_t kPacketHeaderSize = 58;
constexpr std::size_t kPackedHeaderSize = 34;

// A stored *.MSG message: 190-byte header, then the text up to a zero byte.
//   0 from (36)   36 to (36)   72 subject (72)   144 date (20)
//   164.. 13 little-endian words: times read, dest node, orig node, cost,
//   orig net, dest net, dest zone, orig zone, dest point, orig point,
//   reply to, attributes, next reply.
constexpr std::size_t kMsgHeaderSize = 190;

// A 16-bit little-endian word: bytes C2 01 give 0xC2 | 0x01 << 8 = 450. The casts keep bytes from
// 0x80 up from being sign-extended. Nothing is checked here, so callers first make sure that at +
// 1 lies inside data.
unsigned word_at(const std::string& data, std::size_t at) {
  return static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8;
}

// A fixed-size field ends at its first zero byte; one filled to the last byte has none and is
// returned whole. substr() throws if at is past the end of data, so callers check the length
// first.
std::string field_at(const std::string& data, std::size_t at, std::size_t size) {
  const std::string field = data.substr(at, size);
  return field.substr(0, field.find('\0'));
}

// The point is written even when it is 0, so node 2:450/100 comes out as "2:450/100.0".
std::string address_text(unsigned zone, unsigned net, unsigned node, unsigned point) {
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u/%u.%u", zone, net, node, point);
  return text;
}

// The size test must come first, since the unsigned subtraction would wrap for a text shorter than
// tail.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Searches PATH in order and returns "" if no directory has the program. An empty element means
// the current directory, as in a shell: "/a::/b" is tried as "/a", "." and "/b".
std::string find_crashmail() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/crashmail";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// The search runs once, on the first call; a later change of PATH has no effect.
const std::string& crashmail_path() {
  static const std::string path = find_crashmail();
  return path;
}

// What the configuration needs from the packet: its two addresses read the
// type 2+ way (zones at 46/48, falling back to 34/36; points at 50/52), its
// password and its AREA tag, if any.
struct PacketFacts {
  std::string orig, dest;
  unsigned default_zone = 2;
  std::string password;
  std::string area;
};

bool read_packet_facts(const std::string& data, PacketFacts* facts, std::string* why) {
  // From here on at least 58 + 34 = 92 bytes are present, so the fixed offsets read below are all
  // in range.
  if (data.size() < kPacketHeaderSize + kPackedHeaderSize) {
    *why = "packet is shorter than its two headers";
    return false;
  }
  unsigned orig_zone = word_at(data, 46) != 0 ? word_at(data, 46) : word_at(data, 34);
  unsigned dest_zone = word_at(data, 48) != 0 ? word_at(data, 48) : word_at(data, 36);
  // A zone the packet leaves at 0 is filled from its other address, or with 2 if both are 0. With
  // origin zone 1 and destination zone 0, the default becomes 1 and both addresses end up in zone
  // 1.
  facts->default_zone = dest_zone != 0 ? dest_zone : orig_zone != 0 ? orig_zone : 2;
  if (orig_zone == 0) orig_zone = facts->default_zone;
  if (dest_zone == 0) dest_zone = facts->default_zone;
  facts->orig = address_text(orig_zone, word_at(data, 20), word_at(data, 0), word_at(data, 50));
  facts->dest = address_text(dest_zone, word_at(data, 22), word_at(data, 2), word_at(data, 52));
  facts->password = field_at(data, 26, 8);

  // To, From and subject follow the packed-message header, each ended by a
  // zero byte; an AREA line, if any, comes first in the text.
  std::size_t at = kPacketHeaderSize + kPackedHeaderSize;
  // Each pass steps over one string and its zero byte. If a terminator is missing, at becomes
  // npos, the loop ends and the area stays empty.
  for (int i = 0; i < 3 && at != std::string::npos; ++i) {
    at = data.find('\0', at);
    if (at != std::string::npos) ++at;
  }
  // at may equal data.size() when the text is empty; compare() accepts that position and finds no
  // match.
  if (at != std::string::npos && data.compare(at, 5, "AREA:") == 0) {
    // The length 3 is needed for the zero byte to be part of the set; built from the bare literal,
    // the string would stop before it. "AREA:TEST\r" gives "TEST".
    const std::size_t end = data.find_first_of(std::string("\r\n\0", 3), at);
    facts->area = data.substr(at + 5, end == std::string::npos ? end : end - at - 5);
  }
  return true;
}

// crashmail's configuration strings are quoted and know no escapes.
bool quotable(const std::string& text) { return text.find_first_of("\"\r\n") == std::string::npos; }

// Adds the quotes only. Text that comes from the packet or the environment has to pass quotable()
// first, or it could end the string early.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// crashmail takes the packet's destination as its own address and the packet's origin as a known
// node with the packet's password, so the configuration fits whatever packet is tossed. Every path
// lies under work, which keeps runs in different work directories apart.
std::string configuration(const std::string& work, const PacketFacts& facts) {
  std::ostringstream c;
  c << "SYSOP \"Test\"\n"
    << "LOGFILE " << quoted(work + "/crashmail.log") << "\n"
    << "LOGLEVEL 6\n"
    << "DUPEFILE " << quoted(work + "/dupes") << " 1000\n"
    << "DUPEMODE BAD\n"
    << "LOOPMODE LOG\n"
    << "DEFAULTZONE " << facts.default_zone << "\n"
    << "INBOUND " << quoted(work + "/inbound") << "\n"
    << "OUTBOUND " << quoted(work + "/outbound") << "\n"
    << "TEMPDIR " << quoted(work + "/temp") << "\n"
    << "CREATEPKTDIR " << quoted(work + "/temp") << "\n"
    << "PACKETDIR " << quoted(work + "/packets") << "\n"
    << "STATSFILE " << quoted(work + "/crashmail.stats") << "\n"
    << "NOROUTE\n"
    << "IMPORTSEENBY\n"
    << "IMPORTEMPTYNETMAIL\n"
    << "AKA " << facts.dest << "\n"
    << "DOMAIN \"fidonet\"\n"
    << "NODE " << facts.orig << " \"\" " << quoted(facts.password) << "\n"
    << "NETMAIL \"NETMAIL\" " << facts.dest << " MSG " << quoted(work + "/netmail") << "\n"
    << "AREA \"BAD\" " << facts.dest << " MSG " << quoted(work + "/bad") << "\n";
  // judge() reads work/echo under the same condition, so the two must stay in step.
  if (!facts.area.empty()) {
    c << "AREA " << quoted(facts.area) << " " << facts.dest << " MSG " << quoted(work + "/echo")
      << "\n"
      << "EXPORT " << facts.orig << "\n";
  }
  return c.str();
}

// The nanosecond difference may be negative and still adds up: from 1.9 s to 3.1 s is 2 * 1000 -
// 800 = 1200 ms.
long elapsed_ms(const timespec& since) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Runs crashmail in work with TZ=UTC, its console output into a file.
// Returns false and fills *why when it cannot be run or does not end well.
bool run_crashmail(const std::string& work, const std::string& packet, std::string* why) {
  const std::string prefs = work + "/crashmail.prefs";
  std::vector<std::string> args = {crashmail_path(), "SETTINGS", prefs, "TOSSFILE", packet};
  std::vector<std::string> env;
  // The caller's TZ is dropped rather than followed by a second one, because a lookup could find
  // the first. CMCONFIGFILE goes too, so that the caller's setting cannot reach crashmail.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TZ=", 3) != 0 && std::strncmp(*entry, "CMCONFIGFILE=", 13) != 0) {
      env.push_back(*entry);
    }
  }
  env.push_back("TZ=UTC");
  // These pointers refer into args and env, so both must be complete by now: growing either could
  // move its strings. The arrays are built before the fork because the child must not allocate
  // memory.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  // dup2() in the child makes copies without the close-on-exec flag, so streams 0 to 2 survive the
  // exec while these two descriptors do not.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd =
      open((work + "/crashmail.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (null_fd < 0 || out_fd < 0) {
    if (null_fd >= 0) close(null_fd);
    if (out_fd >= 0) close(out_fd);
    *why = "cannot open the files for crashmail's console";
    return false;
  }
  // Worked out before the fork, to leave less for the child to do. The limit is compared before it
  // is cast, so an unlimited one becomes 65536 instead of overflowing int.
  rlimit files{};
  const int max_fd =
      getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536;

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: other threads may hold locks.
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    // Descriptors other threads opened without O_CLOEXEC (pipes to other
    // children) must not stay open in crashmail.
    if (close_range(3, ~0U, 0) != 0) {
      // The slow way, for a kernel that lacks close_range().
      for (int fd = 3; fd < max_fd; ++fd) close(fd);
    }
    // The child can report a failure only by its exit status: 126 when it cannot enter work, 127
    // when the exec fails. The parent puts that number in *why.
    if (chdir(work.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(null_fd);
  close(out_fd);
  if (pid < 0) {
    *why = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }

  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int status = 0;
  // Polls instead of blocking in waitpid(), so that the time limit can be enforced. A result of 0
  // means the child is still running.
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      *why = std::string("waitpid failed: ") + std::strerror(errno);
      return false;
    }
    if (elapsed_ms(start) > kTimeoutMs) {
      kill(pid, SIGKILL);
      // Reaps the killed child, so that no zombie is left and crashmail itself has ended before
      // the caller removes work.
      waitpid(pid, &status, 0);
      *why = "crashmail did not finish within a minute";
      return false;
    }
    const timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  const std::string output = read_file(work + "/crashmail.out");
  *why = WIFEXITED(status) ? "crashmail exited with status " + std::to_string(WEXITSTATUS(status))
                           : "crashmail was killed by signal " + std::to_string(WTERMSIG(status));
  *why += "; its output: " + output;
  return false;
}

// The text of a log line without its "X DD-Mon-YY HH:MM:SS " lead.
std::string log_text(const std::string& line) {
  // Finds the third space: the first here, two more in the loop. "! 01-Jan-24 12:00:00 Some text"
  // gives "Some text"; a line with fewer than three spaces is returned unchanged.
  std::size_t at = line.find(' ');
  for (int i = 0; i < 2 && at != std::string::npos; ++i) at = line.find(' ', at + 1);
  return at == std::string::npos ? line : line.substr(at + 1);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads "Tossing NAME (NK) from ADDRESS (DATE) / FLAGS" into result.
bool read_toss_line(const std::string& log, TossResult* result) {
  // Only the first line that fits is used, so the log must hold a single toss; toss_in() deletes
  // the old log for this reason. A line such as "Tossing 00000001.PKT (1K) from 2:450/200.0
  // (01-Jan-24 12:00:00) / 4d" gives the address, the date and the flags "4d".
  for (const std::string& line : split_lines(log)) {
    const std::string text = log_text(line);
    if (text.compare(0, 8, "Tossing ") != 0) continue;
    const std::size_t from = text.find(") from ");
    if (from == std::string::npos) continue;
    const std::string rest = text.substr(from + 7);
    result->packet_from = rest.substr(0, rest.find(' '));
    const std::size_t open = rest.find(" (");
    // The search starts at the opening parenthesis, so the closing one found cannot lie before it
    // and the length below cannot wrap.
    const std::size_t close = rest.find(')', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos) {
      result->packet_date = rest.substr(open + 2, close - open - 2);
    }
    const std::size_t slash = rest.find(" / ");
    if (slash != std::string::npos) result->packet_flags = rest.substr(slash + 3);
    std::istringstream flags(result->packet_flags);
    for (std::string flag; std::getline(flags, flag, ',');) {
      // Trims spaces on both sides. A blank flag becomes empty: the first erase clears it, and
      // npos + 1 is 0 in the second.
      flag.erase(0, flag.find_first_not_of(' '));
      flag.erase(flag.find_last_not_of(' ') + 1);
      if (flag == "4d") result->read_as_2plus = true;
    }
    return true;
  }
  return false;
}

// Every N.msg in dir, in number order.
void read_msg_area(const std::string& dir, const std::string& area,
                   std::vector<TossedMessage>* messages) {
  std::vector<std::pair<unsigned long, std::string>> files;
  for (const std::string& name : list_directory(dir)) {
    // A bare ".msg" is skipped because it has no number, and std::stoul() throws on an empty
    // string.
    if (!ends_with(name, ".msg") || name.size() == 4) continue;
    const std::string number = name.substr(0, name.size() - 4);
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    files.emplace_back(std::stoul(number), name);
  }
  // Pairs sort by number first, so 2.msg comes before 10.msg, which an order by name would
  // reverse.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string data = read_file(dir + "/" + file.second);
    // Leaves out a file without a full header, since the offsets below are read unchecked.
    if (data.size() < kMsgHeaderSize) continue;
    TossedMessage m;
    m.area = area;
    m.from_name = field_at(data, 0, 36);
    m.to_name = field_at(data, 36, 36);
    m.subject = field_at(data, 72, 72);
    m.date = field_at(data, 144, 20);
    // Word n of the header lies at 164 + 2 * n. Counting from 0, the destination's zone is word 6,
    // at 176, its net word 5, at 174, its node word 1, at 166, and its point word 8, at 180.
    m.dest = address_text(word_at(data, 176), word_at(data, 174), word_at(data, 166),
                          word_at(data, 180));
    m.orig = address_text(word_at(data, 178), word_at(data, 172), word_at(data, 168),
                          word_at(data, 182));
    m.attributes = word_at(data, 186);
    // The stored text keeps the LF of a CR LF line end at the start of the
    // next line; readers ignore it, and so does this split.
    const std::string text = field_at(data, kMsgHeaderSize, std::string::npos);
    std::size_t start = 0;
    // "a\r\nb\r" gives the lines "a" and "b": the LF is cut from the front of "\nb", and the final
    // CR starts no further line. Text after the last CR still counts as a line.
    while (start < text.size()) {
      std::size_t end = text.find('\r', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      const std::size_t first = line.find_first_not_of('\n');
      line.erase(0, first == std::string::npos ? line.size() : first);
      m.lines.push_back(line);
      start = end + 1;
    }
    messages->push_back(m);
  }
}

// The log's error lines ("! ..."), joined, for a rejection reason.
std::string error_lines(const std::string& log) {
  std::string errors;
  for (const std::string& line : split_lines(log)) {
    if (line.compare(0, 2, "! ") != 0) continue;
    if (!errors.empty()) errors += "; ";
    errors += log_text(line);
  }
  return errors;
}

// The rejection reason, or "" when the packet was accepted.
std::string judge(const std::string& work, const std::string& area, TossResult* result) {
  // A packet renamed to *.bad was refused as a whole, so this is checked first and returns before
  // any area is read.
  for (const std::string& name : list_directory(work + "/inbound")) {
    if (name.find(".bad") != std::string::npos) {
      return "packet renamed to " + name + ": " + error_lines(result->log);
    }
  }
  read_msg_area(work + "/netmail", "NETMAIL", &result->messages);
  if (!area.empty()) read_msg_area(work + "/echo", area, &result->messages);
  read_msg_area(work + "/bad", "BAD", &result->messages);
  // Tested only after the areas are read, so that result->messages is filled even for a rejected
  // packet.
  if (!result->read_as_2plus) {
    return "crashmail did not read the packet as type 2+ (flags: \"" + result->packet_flags + "\")";
  }
  for (const TossedMessage& m : result->messages) {
    if (m.area != "BAD") continue;
    // The reason is the message's last line starting with "ERROR:", or its first line if there is
    // none. Only the first message in BAD is reported.
    std::string line = m.lines.empty() ? "" : m.lines.front();
    for (const std::string& l : m.lines) {
      if (l.compare(0, 6, "ERROR:") == 0) line = l;
    }
    return "message put in BAD: " + line;
  }
  // A clean exit and a toss line in the log do not prove that anything was stored, so an empty
  // result is a rejection too.
  if (result->messages.empty()) return "no message stored";
  return "";
}

}  // namespace

bool crashmail_available() { return !crashmail_path().empty(); }

// Only the exact value "true" counts; CI=1 does not.
bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

namespace {

std::string make_work_directory(std::string* why) {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base ? base : "/tmp") + "/corvane-toss.XXXXXX";
  // mkdtemp() replaces the X's in place, so it needs the string's own writable buffer.
  if (mkdtemp(&templ[0]) == nullptr) {
    *why = std::string("mkdtemp failed: ") + std::strerror(errno);
    return "";
  }
  // The path goes into many quoted strings of the configuration, so an unusable one is turned down
  // here, once, and the directory is removed again.
  if (!quotable(templ)) {
    remove_tree(templ);
    *why = "the temporary directory cannot be written in the configuration";
    return "";
  }
  // These names must match the paths in configuration(). echo is made even though a packet may
  // have no area, because a later toss in the same session may need it.
  for (const char* sub : {"inbound", "outbound", "temp", "packets", "netmail", "bad", "echo"}) {
    mkdir((templ + "/" + sub).c_str(), 0700);
  }
  return templ;
}

// Removes the messages stored in the areas of work, as a reader who has
// read them; the dupe database stays.
void clear_areas(const std::string& work) {
  for (const char* sub : {"netmail", "bad", "echo"}) {
    for (const std::string& name : list_directory(work + "/" + sub)) {
      if (ends_with(name, ".msg")) unlink((work + "/" + sub + "/" + name).c_str());
    }
  }
}

// Tosses a copy of the packet at path in work; what is left in work's areas
// afterwards is what this toss stored.
TossResult toss_in(const std::string& work, const std::string& path) {
  TossResult result;
  if (!crashmail_available()) {
    result.reason = "crashmail is not installed";
    return result;
  }
  std::string data;
  if (!read_file(path, &data)) {
    result.reason = "cannot read " + path;
    return result;
  }
  PacketFacts facts;
  if (!read_packet_facts(data, &facts, &result.reason)) return result;
  if (!quotable(facts.password) || !quotable(facts.area)) {
    result.reason = "the packet's password or area tag cannot be written in the configuration";
    return result;
  }

  // crashmail tells packets from archives by their name.
  std::string name = path.substr(path.rfind('/') + 1);
  // A path ending in "0A1B2C3D.PKT" keeps its name, with the extension in either case; one ending
  // in "packet.tmp" is copied as 00000001.PKT instead.
  const bool packet_name =
      name.size() == 12 && name.find('.') == 8 && strcasecmp(name.c_str() + 8, ".pkt") == 0;
  if (!packet_name) name = "00000001.PKT";
  const std::string inbound_copy = work + "/inbound/" + name;

  std::string why;
  // In a session the log of the previous toss may still be here, and read_toss_line() would take
  // its line for this packet's.
  unlink((work + "/crashmail.log").c_str());
  if (!write_file(work + "/crashmail.prefs", configuration(work, facts)) ||
      !write_file(inbound_copy, data)) {
    result.reason = "cannot write the crashmail configuration or the packet copy";
  } else if (!run_crashmail(work, inbound_copy, &why)) {
    // The log is kept on failure as well, so that the caller can show what crashmail did before it
    // stopped.
    result.log = read_file(work + "/crashmail.log");
    result.reason = why;
  } else {
    result.log = read_file(work + "/crashmail.log");
    if (!read_toss_line(result.log, &result)) {
      result.reason = "crashmail did not toss the packet: " + error_lines(result.log);
    } else {
      result.reason = judge(work, facts.area, &result);
    }
  }
  // Every failure above leaves a reason that is not empty, so an empty one means success.
  result.accepted = result.reason.empty();
  return result;
}

}  // namespace

TossResult toss_packet(const std::string& path) {
  TossResult result;
  const std::string work = make_work_directory(&result.reason);
  if (work.empty()) return result;
  // Replaces the whole result; the reason passed to make_work_directory() matters only when no
  // directory could be made.
  result = toss_in(work, path);
  remove_tree(work);
  return result;
}

// A failure is kept in error_, and each later toss() returns it as its reason.
TossSession::TossSession() { work_ = make_work_directory(&error_); }

TossSession::~TossSession() {
  if (!work_.empty()) remove_tree(work_);
}

TossResult TossSession::toss(const std::string& path) {
  if (work_.empty()) {
    TossResult result;
    result.reason = error_;
    return result;
  }
  TossResult result = toss_in(work_, path);
  // Done after the messages have been read into result, so that the next toss finds only its own
  // in the areas.
  clear_areas(work_);
  return result;
}

}  // namespace corvane_test
