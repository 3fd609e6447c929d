// corvane.exe run under Wine beside the Linux binary: the same options and
// body make the same packet, byte for byte; the Windows rules for options,
// directories and drives hold; a full disk and an interrupt leave nothing
// behind; and crashmail accepts what corvane.exe wrote.
//
// Every Windows run uses the Wine prefix the build names (booted once by
// the test fixture) and TZ=UTC, as the Linux runs do, so both convert a
// serial to the same local time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"
#include "tests/e2e/tosser.h"

namespace corvane_test {
namespace {

constexpr std::size_t kPacketHeaderSize = 58;
constexpr std::size_t kMessageDateAt = kPacketHeaderSize + 14;
constexpr std::size_t kMessageDateSize = 20;
// The low byte of STATUS_CONTROL_C_EXIT (0xC000013A), which is what a
// POSIX parent sees of a Windows process ended by Ctrl-C.
constexpr int kControlCStatus = 0x3A;

std::vector<std::string> wine_env() {
  return {"TZ=UTC", "WINEDEBUG=-all", std::string("WINEPREFIX=") + CORVANE_WINEPREFIX};
}

RunOptions windows_options() {
  RunOptions options;
  options.command = {CORVANE_WINE, CORVANE_WINDOWS_EXE};
  options.env = wine_env();
  return options;
}

// A POSIX path as Wine's drive Z: (the root directory) names it.
std::string z_drive(const std::string& path) {
  std::string windows = "Z:" + path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

std::string hex8(std::uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(serial));
  return text;
}

std::string without_cr(std::string text) {
  std::string::size_type at;
  while ((at = text.find('\r')) != std::string::npos) text.erase(at, 1);
  return text;
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
  for (std::string::size_type at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// What a run made, with its messages after the banner.
struct Made {
  RunResult result;
  MadePacket made;
};

Made run_into(const ScratchDir& dir, const std::vector<std::string>& args, RunOptions options) {
  Made made;
  made.result = run_tool(args, options);
  made.made = read_only_packet(dir.path());
  return made;
}

// The Linux packet as the Windows run must have written it: the two
// differ only by the serial, which is the time of the run. The dates of
// each are first checked against its own serial.
void expect_same_packet(const Made& linux_run, const Made& windows_run) {
  ASSERT_TRUE(linux_run.made.ok) << linux_run.made.error << "\n" << linux_run.result.err;
  ASSERT_TRUE(windows_run.made.ok) << windows_run.made.error << "\n" << windows_run.result.err;
  const MadePacket& l = linux_run.made;
  const MadePacket& w = windows_run.made;
  EXPECT_EQ(date_mismatches(l.packet, broken_down(l.serial, 0)), "");
  EXPECT_EQ(date_mismatches(w.packet, broken_down(w.serial, 0)), "");
  std::string expected = l.bytes;
  if (l.serial != w.serial && expected.size() >= kMessageDateAt + kMessageDateSize &&
      w.bytes.size() >= kMessageDateAt + kMessageDateSize) {
    expected.replace(4, 12, w.bytes, 4, 12);
    expected.replace(kMessageDateAt, kMessageDateSize, w.bytes, kMessageDateAt, kMessageDateSize);
    std::string text = expected.substr(kMessageDateAt + kMessageDateSize);
    replace_all(&text, hex8(l.serial), hex8(w.serial));
    expected.replace(kMessageDateAt + kMessageDateSize, std::string::npos, text);
  }
  EXPECT_EQ(w.bytes.size(), expected.size());
  EXPECT_TRUE(w.bytes == expected) << "the packets differ";
}

struct SameCase {
  const char* name;
  std::vector<std::string> args;  // before the directory
  std::string body;
};

std::string big_body() {
  std::string body;
  body.reserve(10 * 1024 * 1024 + 100);
  for (unsigned line = 0; body.size() < 10 * 1024 * 1024; ++line) {
    body += "Line " + std::to_string(line) + " of a long report, with some text to fill it.";
    body += line % 3 == 0 ? "\r\n" : "\n";
  }
  return body;
}

TEST(WindowsSameAsLinux, SameOptionsAndBodyMakeTheSamePacket) {
  const SameCase kCases[] = {
      {"netmail", {"-D2:450/100", "-P2:450/200", "-TBob", "-FAlice", "-SHello"}, "Hi\nthere\n"},
      {"echomail",
       {"-D2:450/100", "-P2:450/200", "-Atest.area", "-R My origin", "-SNews"},
       "Echo body\n"},
      {"points", {"-D2:450/100.3", "-P2:450/200.7", "-M2:450/300.1", "-O.9"}, "To a point\n"},
      {"echomail from a point", {"-D2:450/100", "-P2:450/200.5", "-AAREA"}, "x\n"},
      {"INTL between zones", {"-D1:234/5", "-P2:450/200"}, "Zone to zone\n"},
      {"INTL forced", {"-D2:450/100", "-P2:450/200", "-I"}, "Forced\n"},
      {"password", {"-D2:450/100", "-P2:450/200", "-Wsecret12"}, "With a password\n"},
      {"no tear line", {"-D2:450/100", "-P2:450/200", "-X", "-Bpcfra"}, "No tear\n"},
      {"CR LF body", {"-D2:450/100", "-P2:450/200"}, "one\r\ntwo\r\n\r\nthree"},
      {"0x1A ends the body",
       {"-D2:450/100", "-P2:450/200"},
       "before\n\x1a"
       "after\n"},
      {"empty body", {"-D2:450/100", "-P2:450/200", "-S"}, ""},
      {"wildcards stay as typed", {"-D2:450/100", "-P2:450/200", "-S*.* and ?"}, "*\n"},
      {"10 MiB body", {"-D2:450/100", "-P2:450/200", "-ABIG"}, big_body()},
  };
  for (const SameCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir linux_dir, windows_dir;
    std::vector<std::string> linux_args = c.args, windows_args = c.args;
    linux_args.push_back(linux_dir.path());
    windows_args.push_back(z_drive(windows_dir.path()));

    RunOptions linux_options;
    linux_options.input = c.body;
    linux_options.env = {"TZ=UTC"};
    const Made l = run_into(linux_dir, linux_args, linux_options);
    RunOptions options = windows_options();
    options.input = c.body;
    const Made w = run_into(windows_dir, windows_args, options);

    EXPECT_EQ(l.result.status, 0) << l.result.err;
    EXPECT_EQ(w.result.status, 0) << w.result.err;
    expect_same_packet(l, w);
    // The same summary, with CR LF line ends and the Windows path.
    std::string summary = l.result.err_after_banner();
    replace_all(&summary, linux_dir.path() + "/", z_drive(windows_dir.path()) + "\\");
    replace_all(&summary, hex8(l.made.serial), hex8(w.made.serial));
    EXPECT_EQ(without_cr(w.result.err_after_banner()), summary);
    EXPECT_NE(w.result.err.find("\r\n"), std::string::npos);
  }
}

// The body from a file rather than a pipe, and the options from a
// response file with CR LF lines and "/" options, named by a Windows path.
TEST(WindowsSameAsLinux, ResponseFileAndBodyFromAFile) {
  ScratchDir files, linux_dir, windows_dir;
  ASSERT_TRUE(write_file(files.file("post.rsp"),
                         "/D2:450/100 -P2:450/200\r\n-TSysop \"/SWeekly report\"\r\n"
                         "-Aftn.test \"-RPosted by a script\"\r\n\x1a-Sjunk after the end\r\n"));
  ASSERT_TRUE(write_file(files.file("body.txt"), "Line one\r\nLine two\r\n"));

  RunOptions linux_options;
  linux_options.input = files.file("body.txt");
  linux_options.input_is_path = true;
  linux_options.env = {"TZ=UTC"};
  const Made l =
      run_into(linux_dir, {"@" + files.file("post.rsp"), linux_dir.path()}, linux_options);
  RunOptions options = windows_options();
  options.input = files.file("body.txt");
  options.input_is_path = true;
  const Made w = run_into(
      windows_dir, {"@" + z_drive(files.file("post.rsp")), z_drive(windows_dir.path())}, options);
  EXPECT_EQ(l.result.status, 0) << l.result.err;
  EXPECT_EQ(w.result.status, 0) << w.result.err;
  expect_same_packet(l, w);
  EXPECT_EQ(w.made.packet.subject, "Weekly report");
}

// "/" starts an option on the Windows command line; the packet is the one
// the Linux binary makes from "-" options.
TEST(WindowsRules, SlashOptionsOnTheCommandLine) {
  ScratchDir linux_dir, windows_dir;
  RunOptions linux_options;
  linux_options.input = "Body\n";
  linux_options.env = {"TZ=UTC"};
  const Made l = run_into(
      linux_dir, {"-D2:450/100", "-P2:450/200", "-SSub", "-x", linux_dir.path()}, linux_options);
  RunOptions options = windows_options();
  options.input = "Body\n";
  const Made w =
      run_into(windows_dir,
               {"/D2:450/100", "/p2:450/200", "-SSub", "/x", z_drive(windows_dir.path())}, options);
  EXPECT_EQ(w.result.status, 0) << w.result.err;
  expect_same_packet(l, w);
}

// A drive letter mapped to a directory of the host for the life of the
// object, through the Wine prefix's dosdevices links. The tests run at
// once: each uses a letter of its own.
struct MappedDrive {
  MappedDrive(char letter, const std::string& directory)
      : link(std::string(CORVANE_WINEPREFIX) + "/dosdevices/" + letter + ":") {
    ::unlink(link.c_str());
    mapped = ::symlink(directory.c_str(), link.c_str()) == 0;
  }
  ~MappedDrive() { ::unlink(link.c_str()); }
  MappedDrive(const MappedDrive&) = delete;
  MappedDrive& operator=(const MappedDrive&) = delete;

  std::string link;
  bool mapped = false;
};

// The directory argument under the Windows rules. A drive Q: is mapped to
// a scratch directory, and the run starts in its subdirectory "SUB", which
// is then drive Q's current directory.
TEST(WindowsRules, DirectoriesDrivesAndRoots) {
  ScratchDir root;
  ASSERT_EQ(::mkdir(root.file("SUB").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.file("SUB/OUT").c_str(), 0755), 0);
  const MappedDrive drive('q', root.path());
  ASSERT_TRUE(drive.mapped) << drive.link;

  const struct {
    const char* dir;        // as given
    const char* lands_in;   // below the drive's root
    const char* shown_dir;  // in "Writing ...", before the packet name
  } kCases[] = {
      {"OUT", "SUB/OUT", "OUT\\"},
      {"OUT\\", "SUB/OUT", "OUT\\"},
      {"OUT/", "SUB/OUT", "OUT\\"},
      {"..\\SUB/OUT", "SUB/OUT", "..\\SUB/OUT\\"},
      {"Q:", "SUB", "Q:"},  // drive Q's current directory
      {"Q:OUT\\", "SUB/OUT", "Q:OUT\\"},
      {"Q:\\", "", "Q:\\"},  // the root of drive Q
      {"Q:/", "", "Q:/"},
      {"\\", "", "\\"},  // the root of the current drive; "/" alone is an option
      {"Q:\\SUB\\OUT\\", "SUB/OUT", "Q:\\SUB\\OUT\\"},
      {"q:\\sub\\out", "SUB/OUT", "q:\\sub\\out\\"},
      // Verbatim paths: the root keeps its one separator.
      {"\\\\?\\Q:\\", "", "\\\\?\\Q:\\"},
      {"\\\\?\\Q:\\SUB\\OUT\\", "SUB/OUT", "\\\\?\\Q:\\SUB\\OUT\\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dir);
    RunOptions options = windows_options();
    options.cwd = root.file("SUB");
    options.input = "x\n";
    const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", c.dir}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string where = *c.lands_in != '\0' ? root.file(c.lands_in) : root.path();
    std::vector<std::string> names;
    for (const std::string& name : list_directory(where)) {
      if (is_packet_name(name)) names.push_back(name);
    }
    ASSERT_EQ(names.size(), 1u) << where;
    const std::string err = r.err_after_banner();
    EXPECT_EQ(err.substr(0, err.find(".PKT:") + 5),
              std::string("Writing ") + c.shown_dir + names[0] + ":");
    ::unlink((where + "/" + names[0]).c_str());
  }
}

// A mailer's outbound (-L) under the Windows rules: the flow line is the
// packet's absolute path with a drive and "\\", ended by CR LF; the zone
// and point directories are named as on POSIX. Drive R: is mapped to a
// scratch directory.
TEST(WindowsRules, OutboundPathsHaveDrivesAndBackslashes) {
  ScratchDir root;
  ASSERT_EQ(::mkdir(root.file("SUB").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.file("SUB/OUT").c_str(), 0755), 0);
  const MappedDrive drive('r', root.path());
  ASSERT_TRUE(drive.mapped) << drive.link;

  const struct {
    const char* dir;   // as given
    const char* dest;  // -D
    const char* flow;  // below the drive's root
    const char* line;  // the flow line after "^X:", X the drive
  } kCases[] = {
      {"OUT", "2:450/100", "SUB/OUT/01c20064.flo", "\\SUB\\OUT\\"},
      {"R:\\SUB\\OUT\\", "3:633/100.7", "SUB/OUT.003/02790064.pnt/00000007.flo",
       "\\SUB\\OUT.003\\02790064.pnt\\"},
      {"r:/sub/out", "4096:1/2", "SUB/out.1000/00010002.flo", "\\sub\\out.1000\\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dir);
    RunOptions options = windows_options();
    options.cwd = root.file("SUB");
    options.input = "x\n";
    const RunResult r =
        run_tool({std::string("-D") + c.dest, "-P2:450/200", "-L2", c.dir}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string flow = read_file(root.file(c.flow));
    ASSERT_GE(flow.size(), 3u) << c.flow;
    EXPECT_EQ(flow.substr(0, 1), "^");
    EXPECT_EQ(flow.substr(2, 1), ":");
    const std::string rest = flow.substr(3);
    ASSERT_EQ(rest.rfind(c.line, 0), 0u) << flow;
    const std::string name = rest.substr(std::strlen(c.line));
    EXPECT_EQ(name.size(), std::string("6B2D16F8.PKT\r\n").size()) << flow;
    EXPECT_EQ(name.substr(name.size() - 2), "\r\n");
    const std::string flow_dir = root.file(c.flow).substr(0, root.file(c.flow).rfind('/'));
    EXPECT_EQ(access((flow_dir + "/" + name.substr(0, 12)).c_str(), F_OK), 0) << flow;
    for (const std::string& entry : list_directory(flow_dir)) {
      EXPECT_EQ(entry.find(".bsy"), std::string::npos) << entry;
    }
  }
  RunOptions options = windows_options();
  options.cwd = root.file("SUB");
  options.input = "x\n";
  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "-L", "R:\\"}, options);
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(without_cr(r.err_after_banner()), "Outbound R:\\ is a root directory\n");
}

// A busy lock left from before the system started is moved aside, found
// to be the file judged (volume, file index, size, time and content, as
// Windows tells them) and removed: the run warns and posts, and neither the
// lock nor its aside name stays.
TEST(WindowsRules, AStaleBusyLockIsMovedAsideCheckedAndRemoved) {
  ScratchDir dir;
  const std::string lock = dir.file("01c20064.bsy");
  ASSERT_TRUE(write_file(lock, ""));
  const timespec times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
  RunOptions options = windows_options();
  options.input = "x\n";
  const std::string outbound = z_drive(dir.path());
  // A check that failed would put the lock back and wait for it.
  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "-K2", "-L2", outbound}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string removed =
      "Removed busy lock " + outbound + "\\01c20064.bsy left from before this system started\n";
  const std::string err = without_cr(r.err_after_banner());
  ASSERT_GE(err.size(), removed.size()) << err;
  EXPECT_EQ(err.substr(err.size() - removed.size()), removed) << err;
  const std::vector<std::string> entries = dir.entries();
  ASSERT_EQ(entries.size(), 2u) << testing::PrintToString(entries);
  EXPECT_EQ(entries[0], "01c20064.flo");
  EXPECT_EQ(entries[1].size(), 12u);
  EXPECT_EQ(entries[1].substr(8), ".PKT");
}

// A file attach through the outbound under the Windows rules: each file's
// flow line is its prefix and its absolute path in drive form, after the
// packet's, every line ended by CR LF; a directory, a missing file and a
// name that Windows changes are refused with nothing left. Drive T: is
// mapped to a scratch directory (a letter of its own: the tests run at the
// same time in one Wine prefix).
TEST(WindowsRules, AttachedFilesAreNamedInDriveFormAfterThePacket) {
  ScratchDir root;
  for (const char* sub : {"OUT", "FILES", "FILES/DIR"}) {
    ASSERT_EQ(::mkdir(root.file(sub).c_str(), 0755), 0);
  }
  for (const char* name : {"a.txt", "b.bin", "c.dat"}) {
    ASSERT_TRUE(write_file(root.file(std::string("FILES/") + name), name));
  }
  const MappedDrive drive('t', root.path());
  ASSERT_TRUE(drive.mapped) << drive.link;
  RunOptions options = windows_options();
  options.cwd = root.path();
  options.input = "x\n";
  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "-BF",
                                "-SFILES\\a.txt ^T:\\FILES\\b.bin #FILES/c.dat", "-L2", "OUT"},
                               options);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string flow = read_file(root.file("OUT/01c20064.flo"));
  const std::size_t packet_end = flow.find("\r\n");
  ASSERT_NE(packet_end, std::string::npos) << flow;
  EXPECT_EQ(flow.substr(0, 8), "^T:\\OUT\\") << flow;
  EXPECT_EQ(flow.substr(packet_end + 2),
            "T:\\FILES\\a.txt\r\n^T:\\FILES\\b.bin\r\n#T:\\FILES\\c.dat\r\n");
  EXPECT_NE(r.err.find("Subj: a.txt b.bin c.dat"), std::string::npos) << r.err;
  ASSERT_EQ(std::remove(root.file("OUT/01c20064.flo").c_str()), 0);

  const struct {
    const char* subject;
    const char* error;
  } kRefused[] = {
      {"-SFILES\\DIR", "Can't attach FILES\\DIR: Is a directory"},
      {"-S^T:\\FILES\\none.txt", "Can't attach T:\\FILES\\none.txt: No such file or directory"},
      // Windows drops trailing dots from a name: the mailer would send
      // a.txt under a subject that says a.txt. (and a.txt. A.TXT would be
      // one file twice).
      {"-SFILES\\a.txt.", "Can't attach FILES\\a.txt.: this system names it a.txt"},
      {"-SFILES\\a.txt... b.bin", "Can't attach FILES\\a.txt...: this system names it a.txt"},
  };
  const std::vector<std::string> before = list_directory(root.file("OUT"));
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.subject);
    const RunResult refused =
        run_tool({"-D2:450/100", "-P2:450/200", "-BF", c.subject, "-L2", "OUT"}, options);
    EXPECT_EQ(refused.status, 254);
    EXPECT_EQ(without_cr(refused.err_after_banner()), std::string(c.error) + "\n");
    EXPECT_EQ(list_directory(root.file("OUT")), before);
  }
}

// The C runtime would expand "-S*.txt" to "-Sreport.txt" here, were
// wildcard expansion of the arguments left on.
TEST(WindowsRules, WildcardsReachThePacketAsTyped) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir.file("-Sreport.txt"), "x"));
  RunOptions options = windows_options();
  options.cwd = dir.path();
  options.input = "x\n";
  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "-S*.txt", "."}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const MadePacket made = read_only_packet(dir.path(), {"-Sreport.txt"});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.packet.subject, "*.txt");
}

// Arguments that the ANSI code page (1252 in this prefix) cannot hold, and
// device names given as the packet directory: one line, status 254 and
// nothing written. Wine hands the wide arguments over as UTF-8 decodes
// them, so the runs use a UTF-8 locale.
TEST(WindowsRules, RefusesArgumentsItCannotHoldAndDeviceNames) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      // Converted best fit, U+FF02 would be '"', and the rest of the subject
      // could become an option that makes the netmail an echomail.
      {"full-width quote",
       {"-D2:450/100", "-P2:450/200", "-SX\uFF02 -AECHO", "."},
       "Argument 3 holds a character the ANSI code page cannot hold: \\uFF02"},
      {"best fit A",
       {"-D2:450/100", "-P2:450/200", "-SCaf\u00E9 \u0100", "."},
       "Argument 3 holds a character the ANSI code page cannot hold: \\u0100"},
      {"outside the BMP",
       {"-D2:450/100", "-P2:450/200", "-T\U0001F600"},
       "Argument 3 holds a character the ANSI code page cannot hold: \\U0001F600"},
      {"packet directory",
       {"-D2:450/100", "-P2:450/200", "OUT\u0142"},
       "Argument 3 holds a character the ANSI code page cannot hold: \\u0142"},
      {"response file name",
       {"@post\u2248.rsp", "."},
       "Argument 1 holds a character the ANSI code page cannot hold: \\u2248"},
      {"NUL",
       {"-D2:450/100", "-P2:450/200", "NUL"},
       "Packet directory NUL is a device name, not a directory"},
      {"con.txt below",
       {"-D2:450/100", "-P2:450/200", "OUT\\con.txt\\"},
       "Packet directory OUT\\con.txt is a device name, not a directory"},
      {"COM1 with blanks and dots",
       {"-D2:450/100", "-P2:450/200", "Com1 . "},
       "Packet directory Com1 .  is a device name, not a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.file("OUT").c_str(), 0755), 0);
    RunOptions options = windows_options();
    options.env.push_back("LC_ALL=C.UTF-8");
    options.cwd = dir.path();
    options.input = "x\n";
    const RunResult r = run_tool(c.args, options);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(without_cr(r.err_after_banner()), c.message + "\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"OUT"});
    EXPECT_EQ(list_directory(dir.file("OUT")), std::vector<std::string>{});
  }

  // The same run with a plain subject posts its netmail.
  ScratchDir dir;
  RunOptions options = windows_options();
  options.env.push_back("LC_ALL=C.UTF-8");
  options.cwd = dir.path();
  options.input = "x\n";
  const RunResult r =
      run_tool({"-D2:450/100", "-P2:450/200", "-SX\" -AECHO", "-TJos\u00E9", "."}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const MadePacket made = read_only_packet(dir.path());
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.packet.subject, "X\" -AECHO");
  EXPECT_EQ(made.packet.to_name, "Jos\xE9");  // in code page 1252
  EXPECT_EQ(made.packet.text.find("AREA:"), std::string::npos);
}

// With -E, a text typed on the command line is converted from the wide
// command line into the -C set, not through the ANSI code page (1252) nor
// through the -E set, so a Cyrillic subject posts; the response file and
// the body are in the -E set. Without -E, the same subject is refused.
TEST(WindowsRules, TextsTypedWithEComeFromTheWideCommandLine) {
  const std::string privet = "\u041F\u0440\u0438\u0432\u0435\u0442";
  const std::string privet_cp866 = "\x8F\xE0\xA8\xA2\xA5\xE2";
  const std::string privet_cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
  const struct {
    const char* name;
    std::vector<std::string> args;  // before the directory
    std::string body;               // in the -E set
    std::string written;            // the body's line in the packet
    std::string to_name;
  } kCases[] = {
      {"-E UTF-8",
       {"-D2:450/100", "-P2:450/200", "-EUTF-8", "-CCP866", "-S" + privet},
       privet + "\n",
       privet_cp866 + "\r",
       "All"},
      {"-E not UTF-8",
       {"-D2:450/100", "-P2:450/200", "-ECP1251", "-CCP866", "/s" + privet},
       privet_cp1251 + "\n",
       privet_cp866 + "\r",
       "All"},
      {"-E the -C set",
       {"-D2:450/100", "-P2:450/200", "-ECP866", "-CCP866", "-S" + privet},
       privet_cp866 + "\n",
       privet_cp866 + "\r",
       "All"},
      // The response file holds -D, -P, -E, -C and a -T in CP1251.
      {"response file",
       {"@post.rsp", "-S" + privet},
       privet_cp1251 + "\n",
       privet_cp866 + "\r",
       privet_cp866},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("post.rsp"),
                           "-D2:450/100 -P2:450/200 -ECP1251 -CCP866 -T" + privet_cp1251 + "\r\n"));
    RunOptions options = windows_options();
    options.env.push_back("LC_ALL=C.UTF-8");
    options.cwd = dir.path();
    options.input = c.body;
    std::vector<std::string> args = c.args;
    args.push_back(".");
    const RunResult r = run_tool(args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const MadePacket made = read_only_packet(dir.path(), {"post.rsp", ".corvane-serial"});
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(made.packet.subject, privet_cp866);
    EXPECT_EQ(made.packet.to_name, c.to_name);
    EXPECT_NE(made.packet.text.find(c.written), std::string::npos) << made.packet.text;
  }

  // Without -E the subject is refused; with it, any other argument still is.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } kRefused[] = {
      {{"-D2:450/100", "-P2:450/200", "-CCP866", "-S" + privet, "."},
       "Argument 4 holds a character the ANSI code page cannot hold: \\u041F"},
      {{"-D2:450/100", "-P2:450/200", "-ECP1251", "-CCP866", "-S" + privet, "OUT\u0142"},
       "Argument 6 holds a character the ANSI code page cannot hold: \\u0142"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.message);
    ScratchDir dir;
    RunOptions options = windows_options();
    options.env.push_back("LC_ALL=C.UTF-8");
    options.cwd = dir.path();
    options.input = "x\n";
    const RunResult r = run_tool(c.args, options);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(without_cr(r.err_after_banner()), c.message + "\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  }
}

// A packet directory of 300 characters, beyond MAX_PATH, with the serial
// record in it and a response file beside it.
TEST(WindowsRules, PostsIntoADirectoryBeyondMaxPath) {
  ScratchDir root;
  std::string deep = root.path();
  while (z_drive(deep).size() < 300) {
    deep += "/" + std::string(40, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  const std::string windows_deep = z_drive(deep);
  ASSERT_GE(windows_deep.size(), 300u);
  ASSERT_TRUE(write_file(deep + "/post.rsp", "-D2:450/100 -P2:450/200 \"-SLong way\"\r\n"));
  RunOptions options = windows_options();
  options.input = "Deep\n";
  for (const std::string& directory : {windows_deep, windows_deep + "\\"}) {
    SCOPED_TRACE(directory);
    const RunResult r = run_tool({"@" + windows_deep + "\\post.rsp", directory}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const MadePacket made = read_only_packet(deep, {"post.rsp", ".corvane-serial"});
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(made.packet.subject, "Long way");
    EXPECT_EQ(
        without_cr(r.err_after_banner()).rfind("Writing " + windows_deep + "\\" + made.name, 0),
        0u);
    ::unlink((deep + "/" + made.name).c_str());
  }
}

TEST(WindowsRules, MissingDirectory) {
  ScratchDir dir;
  RunOptions options = windows_options();
  options.cwd = dir.path();
  options.input = "x\n";
  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "NO\\SUCH"}, options);
  EXPECT_EQ(r.status, 254);
  const std::string err = without_cr(r.err_after_banner());
  ASSERT_EQ(err.rfind("Can't create packet NO\\SUCH\\", 0), 0u) << err;
  const std::string reason = ": No such file or directory\n";
  EXPECT_EQ(err.size(),
            std::string("Can't create packet NO\\SUCH\\00000000.PKT").size() + reason.size())
      << err;
  EXPECT_EQ(err.substr(err.size() - reason.size()), reason) << err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// A full disk as Wine can show one: a file-size limit, with SIGXFSZ
// ignored, makes a write of the packet fail.
TEST(WindowsRules, DiskFullLeavesNothing) {
  ScratchDir dir;
  RunOptions options = windows_options();
  options.input = std::string(2 * 1024 * 1024, 'a') + "\n";
  options.before_exec = [] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {512 * 1024, 512 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  };
  const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", z_drive(dir.path())}, options);
  EXPECT_EQ(r.status, 254);
  const std::string err = without_cr(r.err);
  // The reason is Wine's mapping of the size limit: checked to be there.
  const std::string message = "Write error. Disk full?: ";
  const std::size_t line = err.rfind('\n', err.size() - 2) + 1;
  EXPECT_EQ(err.compare(line, message.size(), message), 0) << err;
  EXPECT_GT(err.size(), line + message.size() + 1) << err;
  EXPECT_EQ(err.back(), '\n') << err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// Ctrl-C while the body is still being read: the temporary file goes and
// the run ends as an interrupted console program does. Under Wine, SIGINT
// reaches the program as CTRL_C_EVENT.
TEST(WindowsRules, InterruptRemovesTheUnfinishedPacket) {
  ScratchDir dir;
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(input[0], 0);
    close(input[0]);
    close(input[1]);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    for (const std::string& entry : wine_env()) putenv(strdup(entry.c_str()));
    exec_command({CORVANE_WINE, CORVANE_WINDOWS_EXE}, {"-D2:450/100", "-P2:450/200", "."});
  }
  close(input[0]);
  ASSERT_EQ(write(input[1], "part of a body\n", 15), 15);
  // Waits for the temporary file and for the body's first bytes in it.
  std::string temp;
  for (int i = 0; i < 300 && temp.empty(); ++i) {
    for (const std::string& name : dir.entries()) {
      if (name[0] == '.' && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
          read_file(dir.file(name)).find("part of a body") != std::string::npos) {
        temp = name;
      }
    }
    if (temp.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(temp.empty()) << "no temporary file with the body's start";
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  close(input[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kControlCStatus);
  // The handler removes the name while the run's handle is open, and the
  // file goes with that handle: Windows closes a process's handles before
  // the process counts as ended, but the Wine server may close them a
  // moment after the Unix process is gone.
  for (int i = 0; i < 500 && !dir.entries().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// -Z with a TZ of the POSIX form, which the C runtime reads, and with a
// zone name, which it does not: the name is said once and the system's
// zone is used (Wine's follows the Unix TZ), never UTC taken silently.
TEST(WindowsRules, TimeZoneNamesAreNeverTakenForUtc) {
  const struct {
    const char* tz;
    const char* warning;  // the line before the summary, or ""
  } kCases[] = {
      {"MSK-3", ""},
      {"Europe/Moscow", "TZ=Europe/Moscow is not understood here; using the system's time zone\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    ScratchDir dir;
    RunOptions options = windows_options();
    for (std::string& entry : options.env) {
      if (entry.rfind("TZ=", 0) == 0) entry = std::string("TZ=") + c.tz;
    }
    options.input = "x\n";
    const Made w =
        run_into(dir, {"-D2:450/100", "-P2:450/200", "-Z", z_drive(dir.path())}, options);
    ASSERT_EQ(w.result.status, 0) << w.result.err;
    ASSERT_TRUE(w.made.ok) << w.made.error;
    const std::string err = without_cr(w.result.err_after_banner());
    EXPECT_EQ(err.substr(0, err.find("Writing ")), c.warning);
    EXPECT_NE(w.made.packet.text.find("\x01TZUTC: 0300\r"), std::string::npos)
        << w.made.packet.text;
    EXPECT_EQ(date_mismatches(w.made.packet, broken_down(w.made.serial, 3 * 3600)), "");
  }
}

// A device name is never opened: as the serial record it is an unusable
// record (the warning, then the clock's serial), as the outbound it ends
// the run with one line. A verbatim outbound puts the drive form in the flow line, and a
// file given as the packet directory is "Not a directory".
TEST(WindowsRules, DevicesVerbatimOutboundsAndFilesAsDirectories) {
  ScratchDir dir;
  RunOptions options = windows_options();
  options.cwd = dir.path();
  options.input = "x\n";
  {
    const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "-NCOM1", "."}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string err = without_cr(r.err_after_banner());
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "Can't use serial record COM1: it is not a regular file\n");
    const MadePacket made = read_only_packet(dir.path());
    EXPECT_TRUE(made.ok) << made.error;
    ::unlink(dir.file(made.name).c_str());
  }
  for (const char* device : {"COM1", "nul"}) {
    const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "-L", device}, options);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(without_cr(r.err_after_banner()),
              std::string("Packet directory ") + device + " is a device name, not a directory\n");
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});

  ASSERT_EQ(::mkdir(dir.file("OUT").c_str(), 0755), 0);
  const RunResult r =
      run_tool({"-D2:450/100", "-P2:450/200", "-L", "\\\\?\\" + z_drive(dir.file("OUT"))}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string flow = read_file(dir.file("OUT/01c20064.flo"));
  EXPECT_EQ(flow.rfind("^" + z_drive(dir.file("OUT")) + "\\", 0), 0u) << flow;

  ASSERT_TRUE(write_file(dir.file("plain"), "x"));
  const RunResult file = run_tool({"-D2:450/100", "-P2:450/200", "plain"}, options);
  EXPECT_EQ(file.status, 254);
  const std::string err = without_cr(file.err_after_banner());
  EXPECT_EQ(err.substr(err.size() - std::string(": Not a directory\n").size()),
            ": Not a directory\n")
      << err;
}

// Locales for Wine's ANSI code page: Wine takes it from LC_CTYPE, and
// decodes the arguments by the Unix locale, which must then exist. They
// are made with localedef into a directory of their own, named to the runs
// by LOCPATH, so that the system's locales are left alone.
class WineLocales {
 public:
  explicit WineLocales(const std::vector<std::string>& names = {"ja_JP", "zh_CN"}) {
    for (const std::string& name : names) {
      const std::string command =
          "localedef -i " + name + " -f UTF-8 " + dir_.file(name + ".UTF-8") + " >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) {
        missing_ =
            "localedef could not make " + name + ".UTF-8 (the locales package holds its source)";
        return;
      }
    }
  }
  const std::string& missing() const { return missing_; }
  // The environment of a run whose ANSI code page is that of locale.
  std::vector<std::string> env(const std::string& locale) const {
    return {"LOCPATH=" + dir_.path(), "LC_ALL=" + locale};
  }

 private:
  ScratchDir dir_;
  std::string missing_;
};

// A POSIX path as drive Z: names it, in the ANSI code page's bytes.
std::string z_drive_in(const std::string& path, const std::string& utf8,
                       const std::string& code_page) {
  std::string windows = z_drive(path);
  replace_all(&windows, utf8, code_page);
  return windows;
}

// Under code pages 932 and 936 a directory or record whose name ends in a
// character with 0x5C ("\") as its second byte is used whole: the packet
// directory (with and without a trailing "\"), the serial record (-N) and
// the outbound (-L) get the packet, the record and the flow file inside
// the directory named, never beside it, and the packet is the one the
// Linux binary makes.
TEST(WindowsDoubleByte, NamesEndingInABackslashByteAreUsedWhole) {
  const WineLocales locales;
  if (!locales.missing().empty()) GTEST_SKIP() << locales.missing();
  const struct {
    const char* locale;
    std::string name;       // in UTF-8, as the Linux side names it
    std::string code_page;  // the same name in the ANSI code page
  } kNames[] = {
      {"ja_JP.UTF-8", "\u30BD", "\x83\x5C"},  // SO
      {"ja_JP.UTF-8", "\u8868", "\x95\x5C"},  // HYOU
      {"zh_CN.UTF-8", "\u4E57", "\x81\x5C"},  // JOU
  };
  const std::vector<std::string> kArgs = {"-D2:450/100", "-P2:450/200", "-SSub"};
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.locale + (" " + n.name));
    RunOptions linux_options;
    linux_options.input = "Body\n";
    linux_options.env = {"TZ=UTC"};
    RunOptions options = windows_options();
    for (const std::string& entry : locales.env(n.locale)) options.env.push_back(entry);
    options.input = "Body\n";

    // The packet directory, then the same with a trailing separator.
    for (const char* trail : {"", "\\"}) {
      SCOPED_TRACE(std::string("directory") + trail);
      ScratchDir linux_dir, root;
      ASSERT_EQ(::mkdir(root.file(n.name).c_str(), 0755), 0);
      std::vector<std::string> args = kArgs;
      args.push_back(linux_dir.path());
      const Made l = run_into(linux_dir, args, linux_options);
      args.back() = z_drive(root.file(n.name)) + trail;
      Made w;
      w.result = run_tool(args, options);
      w.made = read_only_packet(root.file(n.name));
      EXPECT_EQ(w.result.status, 0) << w.result.err;
      EXPECT_EQ(root.entries(), std::vector<std::string>{n.name});
      expect_same_packet(l, w);
    }

    // -N: a record named by such a character, in a directory named by one.
    {
      SCOPED_TRACE("-N");
      ScratchDir root;
      ASSERT_EQ(::mkdir(root.file(n.name).c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(root.file("IN").c_str(), 0755), 0);
      const RunResult r =
          run_tool({"-D2:450/100", "-P2:450/200", "-N" + z_drive(root.file(n.name + "/" + n.name)),
                    z_drive(root.file("IN"))},
                   options);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(root.entries(), (std::vector<std::string>{"IN", n.name}));
      EXPECT_EQ(list_directory(root.file(n.name)), std::vector<std::string>{n.name});
      EXPECT_EQ(read_file(root.file(n.name + "/" + n.name)).size(), 9u);
      const MadePacket made = read_only_packet(root.file("IN"));
      EXPECT_TRUE(made.ok) << made.error;
      EXPECT_EQ(list_directory(root.file("IN")), std::vector<std::string>{made.name});
    }

    // -L: the outbound, with and without a trailing separator, for a node
    // of its own zone and one of another zone, whose directory is the
    // outbound's name and ".003".
    const struct {
      const char* trail;
      const char* dest;
      std::string below;  // the link's directory below the scratch root
      const char* flow;
    } kOutbound[] = {
        {"", "2:450/100", n.name, "01c20064.flo"},
        {"\\", "2:450/100", n.name, "01c20064.flo"},
        {"\\", "3:633/100", n.name + ".003", "02790064.flo"},
    };
    for (const auto& o : kOutbound) {
      SCOPED_TRACE(std::string("-L ") + o.dest + o.trail);
      ScratchDir linux_dir, root;
      ASSERT_EQ(::mkdir(root.file(n.name).c_str(), 0755), 0);
      const std::vector<std::string> args = {std::string("-D") + o.dest, "-P2:450/200", "-SSub",
                                             "-L2", z_drive(root.file(n.name)) + o.trail};
      const RunResult r = run_tool(args, options);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string link_dir = root.file(o.below);
      const std::string flow = read_file(link_dir + "/" + o.flow);
      const MadePacket made = read_only_packet(link_dir, {o.flow});
      ASSERT_TRUE(made.ok) << made.error;
      EXPECT_EQ(flow, "^" + z_drive_in(link_dir, n.name, n.code_page) + "\\" + made.name + "\r\n");
      std::vector<std::string> expected = {n.name};
      if (o.below != n.name) expected.push_back(o.below);
      EXPECT_EQ(root.entries(), expected);

      RunOptions same = linux_options;
      const Made l = run_into(
          linux_dir, {std::string("-D") + o.dest, "-P2:450/200", "-SSub", linux_dir.path()}, same);
      Made w;
      w.result = r;
      w.made = made;
      // A netmail packed for a link ends with its Via line, which the
      // Linux run into a plain directory has not; it is the only change.
      const std::size_t via = w.made.bytes.find("\x01Via 2:450/200 @");
      ASSERT_NE(via, std::string::npos);
      const std::size_t via_end = w.made.bytes.find('\r', via);
      ASSERT_NE(via_end, std::string::npos);
      EXPECT_EQ(w.made.bytes.substr(via_end - 16, 17), ".UTC Corvane 1.7\r");
      w.made.bytes.erase(via, via_end + 1 - via);
      expect_same_packet(l, w);
    }
  }
}

// A run of corvane.exe at a console: a pseudo-terminal, which Wine makes
// the console of the program (its output comes back in the Unix locale's
// UTF-8). Standard input is the console too, unless input_path names a
// file. typed is sent once the run's temporary file holds ready_text (or
// at once, without it), then after_typed after a pause.
struct ConsoleRun {
  int status = -1;
  std::string screen;  // what the console showed
  bool ready = false;  // ready_text was seen in the temporary file
};

ConsoleRun run_at_console(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const ScratchDir& dir, const std::string& input_path,
                          const std::string& typed, const std::string& ready_text,
                          const std::string& after_typed) {
  ConsoleRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    if (!input_path.empty() && !freopen(input_path.c_str(), "rb", stdin)) _exit(127);
    for (const std::string& entry : env) putenv(strdup(entry.c_str()));
    exec_command({CORVANE_WINE, CORVANE_WINDOWS_EXE}, args);
  }
  const auto pump = [&](int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      pollfd ready = {master, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) return false;
      run.screen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  };
  pump(300);
  if (!typed.empty()) {
    // Waits for the temporary file: the run reads the body once it is made.
    const auto reading = [&dir] {
      for (const std::string& name : dir.entries()) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) return true;
      }
      return false;
    };
    for (int i = 0; i < 200 && !reading(); ++i) pump(50);
    pump(200);
    // Wine leaves ISIG on, so that the terminal would turn Ctrl-C and
    // Ctrl-Z into signals: off, they reach the console as typed.
    termios mode;
    if (tcgetattr(master, &mode) == 0) {
      mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);
      tcsetattr(master, TCSANOW, &mode);
    }
    if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
      ADD_FAILURE() << "could not type";
    }
  }
  for (int i = 0; i < 200 && !ready_text.empty() && !run.ready; ++i) {
    for (const std::string& name : dir.entries()) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
          read_file(dir.file(name)).find(ready_text) != std::string::npos) {
        run.ready = true;
      }
    }
    pump(50);
  }
  if (!after_typed.empty()) {
    pump(300);
    if (write(master, after_typed.data(), after_typed.size()) !=
        static_cast<ssize_t>(after_typed.size())) {
      ADD_FAILURE() << "could not type";
    }
  }
  for (int i = 0; i < 400; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    pump(50);
  }
  if (run.status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pump(100);
  close(master);
  return run;
}

// At a console the summary reads right: on a Russian Windows the ANSI code
// page is 1251 and the console's 866, and the bytes of the one shown in
// the other would be "\u00CF\u00EE\u00F7\u00F2\u00E0" for the subject.
TEST(WindowsConsole, TheSummaryIsShownByItsCharacters) {
  const WineLocales locales({"ru_RU"});
  if (!locales.missing().empty()) GTEST_SKIP() << locales.missing();
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir.file("body"), "x\n"));
  std::vector<std::string> env = wine_env();
  for (const std::string& entry : locales.env("ru_RU.UTF-8")) env.push_back(entry);
  const std::string pochta = "\u041F\u043E\u0447\u0442\u0430";
  const ConsoleRun run = run_at_console({"-D2:450/100", "-P2:450/200", "-S" + pochta, "."}, env,
                                        dir, dir.file("body"), "", "", "");
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find(pochta), std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.find("\u00CF\u00EE\u00F7"), std::string::npos) << run.screen;
  const MadePacket made = read_only_packet(dir.path(), {"body"});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.packet.subject, "\xCF\xEE\xF7\xF2\xE0");
}

// Under -E the texts are shown at the console from the set they were given
// in: a response file's in the -E set (its bytes read as the ANSI code page
// would show CP866's "\u041F\u043E\u0447\u0442\u0430" as
// "\u040F\u00AE\u0437\u0432\u00A0"), a command line's from its wide form,
// even where the ANSI code page cannot hold it (there argv holds "?").
// Redirected, standard error keeps the bytes as given. So do the
// diagnostics that show a text.
TEST(WindowsConsole, TextsGivenWithEAreShownByTheirCharacters) {
  const WineLocales locales({"ru_RU"});
  if (!locales.missing().empty()) GTEST_SKIP() << locales.missing();
  const std::string pochta = "\u041F\u043E\u0447\u0442\u0430";
  const std::string pochta_cp866 = "\x8F\xAE\xE7\xE2\xA0";
  const std::string nihongo = "\u65E5\u672C\u8A9E";
  const struct {
    const char* name;
    std::string response;           // the response file, after -D and -P
    std::vector<std::string> args;  // before the directory
    std::string shown;              // a whole line the console shows
    std::string redirected;         // the same line redirected
  } kCases[] = {
      {"CP866, the -C set",
       "-ECP866 -CCP866 -S" + pochta_cp866,
       {"@post.rsp"},
       "Subj: " + pochta,
       "Subj: " + pochta_cp866},
      {"CP866 into UTF-8",
       "-ECP866 -CUTF-8 -S" + pochta_cp866,
       {"@post.rsp"},
       "Subj: " + pochta,
       "Subj: " + pochta_cp866},
      {"UTF-8 into CP866",
       "-EUTF-8 -CCP866 -S" + pochta,
       {"@post.rsp"},
       "Subj: " + pochta,
       "Subj: " + pochta},
      {"area tag",
       "-ECP866 -CUTF-8 -A" + pochta_cp866,
       {"@post.rsp"},
       "Area: " + pochta,
       "Area: " + pochta_cp866},
      {"wide command line",
       "-EUTF-8 -CUTF-8",
       {"@post.rsp", "-F" + nihongo},
       "From " + nihongo + " (2:450/200) to All (2:450/100)",
       "From ??? (2:450/200) to All (2:450/100)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = wine_env();
    for (const std::string& entry : locales.env("ru_RU.UTF-8")) env.push_back(entry);
    std::vector<std::string> args = c.args;
    args.push_back(".");
    {
      ScratchDir dir;
      ASSERT_TRUE(write_file(dir.file("body"), "x\n"));
      ASSERT_TRUE(
          write_file(dir.file("post.rsp"), "-D2:450/100 -P2:450/200 " + c.response + "\r\n"));
      const ConsoleRun run = run_at_console(args, env, dir, dir.file("body"), "", "", "");
      EXPECT_EQ(run.status, 0) << run.screen;
      EXPECT_NE(without_cr(run.screen).find("\n" + c.shown + "\n"), std::string::npos)
          << run.screen;
      const MadePacket made = read_only_packet(dir.path(), {"body", "post.rsp"});
      EXPECT_TRUE(made.ok) << made.error;
    }
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("post.rsp"), "-D2:450/100 -P2:450/200 " + c.response + "\r\n"));
    RunOptions options = windows_options();
    options.env = env;
    options.cwd = dir.path();
    options.input = "x\n";
    const RunResult r = run_tool(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(without_cr(r.err).find("\n" + c.redirected + "\n"), std::string::npos) << r.err;
  }

  // A diagnostic that shows a text: 40 letters of CP866 are 80 bytes of
  // UTF-8, too long for a tag.
  std::string letters, letters_cp866;
  for (int i = 0; i < 40; ++i) {
    letters += "\u0416";
    letters_cp866 += "\x86";
  }
  std::vector<std::string> env = wine_env();
  for (const std::string& entry : locales.env("ru_RU.UTF-8")) env.push_back(entry);
  const std::string response =
      "-D2:450/100 -P2:450/200 -ECP866 -CUTF-8 -A" + letters_cp866 + "\r\n";
  const std::string message = "Area tag too long (at most 79 characters): ";
  {
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("body"), "x\n"));
    ASSERT_TRUE(write_file(dir.file("post.rsp"), response));
    const ConsoleRun run =
        run_at_console({"@post.rsp", "."}, env, dir, dir.file("body"), "", "", "");
    EXPECT_EQ(run.status, 254) << run.screen;
    // The console wraps the line at its 80 columns.
    std::string screen = without_cr(run.screen);
    replace_all(&screen, "\n", "");
    EXPECT_NE(screen.find(message + letters + " in post.rsp, line 1"), std::string::npos)
        << run.screen;
  }
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir.file("post.rsp"), response));
  RunOptions options = windows_options();
  options.env = env;
  options.cwd = dir.path();
  options.input = "x\n";
  const RunResult r = run_tool({"@post.rsp", "."}, options);
  EXPECT_EQ(r.status, 254) << r.err;
  EXPECT_EQ(without_cr(r.err_after_banner()), message + letters_cp866 + " in post.rsp, line 1\n");
}

// A body typed at the console: Ctrl-Z and Enter end it and it posts;
// Ctrl-C cuts it, and nothing is posted. Wine's console ends the read with
// 0 bytes for a Ctrl-C typed, as Windows does, and does not call the
// control handler.
TEST(WindowsConsole, CtrlCNeverPublishesATypedBody) {
  {
    ScratchDir dir;
    const ConsoleRun run = run_at_console({"-D2:450/100", "-P2:450/200", "."}, wine_env(), dir, "",
                                          "typed at the console\r", "typed", "\x1a\r");
    EXPECT_TRUE(run.ready) << run.screen;
    EXPECT_EQ(run.status, 0) << run.screen;
    const MadePacket made = read_only_packet(dir.path());
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_NE(made.packet.text.find("typed at the console\r"), std::string::npos);
  }
  {
    ScratchDir dir;
    const ConsoleRun run = run_at_console({"-D2:450/100", "-P2:450/200", "."}, wine_env(), dir, "",
                                          "part of a body\r", "part of a body", "\x03");
    EXPECT_TRUE(run.ready) << run.screen;
    EXPECT_EQ(run.status, kControlCStatus) << run.screen;
    for (int i = 0; i < 200 && !dir.entries().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  }
}

TEST(WindowsTosser, CrashmailAcceptsThePacket) {
  REQUIRE_CRASHMAIL();
  ScratchDir dir;
  RunOptions options = windows_options();
  options.input = "A report\r\nfrom Windows\r\n";
  const RunResult r = run_tool(
      {"/D2:450/100", "/P2:450/200.5", "/Wpw", "/Aftn.test", "/SReport", z_drive(dir.path())},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  const MadePacket made = read_only_packet(dir.path());
  ASSERT_TRUE(made.ok) << made.error;
  const TossResult toss = toss_packet(dir.file(made.name));
  EXPECT_TRUE(toss.accepted) << toss.reason << "\n" << toss.log;
  EXPECT_TRUE(toss.read_as_2plus);
  ASSERT_EQ(toss.messages.size(), 1u);
  EXPECT_EQ(toss.messages[0].area, "FTN.TEST");
  EXPECT_EQ(toss.messages[0].subject, "Report");
}

}  // namespace
}  // namespace corvane_test
