// The files of a file attach on the host's file system: which ones qualify,
// and the flow lines that write_to_outbound() appends for them, for a node,
// a point and a node of another zone. POSIX: FIFOs, modes and another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/console.h"
#include "message/message.h"
#include "outbound/attach.h"
#include "outbound/outbound.h"
#include "packet/packet.h"
#include "platform/platform.h"
#include "tests/e2e/harness.h"

namespace corvane {
namespace {

using corvane_test::read_file;
using corvane_test::ScratchDir;
using corvane_test::write_file;

// The error of check_attached_file() for given, or "ok:" and the path.
std::string checked(const std::string& given) {
  AttachedFile file;
  file.given = given;
  std::string error;
  if (!check_attached_file(&file, &error)) return error;
  return "ok:" + file.path;
}

// Runs in the current directory dir and goes back on destruction.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    char buffer[4096];
    old_ = getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InDirectory() { EXPECT_EQ(chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

TEST(AttachedFiles, OnlyExistingRegularFilesQualifyAndAFifoDoesNotHang) {
  ScratchDir dir;
  const std::string d = dir.path();
  ASSERT_TRUE(write_file(dir.file("plain.txt"), "text\n"));
  ASSERT_TRUE(write_file(dir.file("empty"), ""));
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0777), 0);
  ASSERT_TRUE(write_file(dir.file("sub/in.zip"), "zip"));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
  ASSERT_EQ(symlink("plain.txt", dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink("sub", dir.file("dirlink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  ASSERT_TRUE(write_file(dir.file("line\nbreak"), "x"));

  const struct {
    std::string given;
    std::string result;
  } kCases[] = {
      {d + "/plain.txt", "ok:" + d + "/plain.txt"},
      {"plain.txt", "ok:" + d + "/plain.txt"},  // from the current directory
      {"./sub/../plain.txt", "ok:" + d + "/plain.txt"},
      {"sub/in.zip", "ok:" + d + "/sub/in.zip"},
      {"empty", "ok:" + d + "/empty"},
      {"link", "ok:" + d + "/link"},  // the link's name: the mailer follows it too
      {"missing", "Can't attach missing: No such file or directory"},
      {"dangling", "Can't attach dangling: No such file or directory"},
      {"sub", "Can't attach sub: Is a directory"},
      {"dirlink", "Can't attach dirlink: Is a directory"},
      {"fifo", "Can't attach fifo: Not a regular file"},
      {"/dev/null", "Can't attach /dev/null: Not a regular file"},
      {"plain.txt/x", "Can't attach plain.txt/x: Not a directory"},
      {"line\nbreak", "Can't attach line\\nbreak: Its path holds a line break"},
  };
  InDirectory in(d);
  // A FIFO without a writer would hold a blocking open for ever.
  alarm(20);
  for (const auto& c : kCases) EXPECT_EQ(checked(c.given), c.result) << c.given;
  alarm(0);
}

// A file that is no regular file is judged by its entry and never opened:
// opening a device can act on it (a tape rewinds). A FIFO shows it: a
// writer that waits for a reader stays waiting.
TEST(AttachedFiles, WhatIsNoRegularFileIsNeverOpened) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    alarm(20);
    const int fd = open(fifo.c_str(), O_WRONLY);  // returns once a reader opens
    _exit(fd >= 0 ? 0 : 1);
  }
  EXPECT_EQ(checked(fifo), "Can't attach " + fifo + ": Not a regular file");
  const timespec pause = {0, 200 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  int status = 0;
  EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the check opened the FIFO";
  // Lets the writer go.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_GE(reader, 0);
  EXPECT_EQ(waitpid(writer, &status, 0), writer);
  if (reader >= 0) close(reader);
}

TEST(AttachedFiles, AFileTheRunCannotReadDoesNotQualify) {
  corvane_test::OtherUser other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  ScratchDir dir(other.scratch_base());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string secret = dir.file("secret");
  ASSERT_TRUE(write_file(secret, "x"));
  ASSERT_EQ(chmod(secret.c_str(), 0200), 0);
  const std::string expected = "Can't attach " + secret + ": Permission denied";
  if (!other.changes_user()) {
    EXPECT_EQ(checked(secret), expected);
    return;
  }
  // As root, the check runs as nobody in a child, whom the mode binds.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    corvane_test::become_nobody();
    _exit(checked(secret) == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

constexpr std::time_t kNow = 0x6B2D16F8;  // 2026-12-24 12:58:32 UTC

// Posts message with the attached files through outbound, or, when
// outbound is empty, writes its packet into directory as a run without -L.
int post(const Message& message, const std::string& outbound,
         const std::vector<AttachedFile>& files, std::string* err,
         const std::string& directory = "") {
  std::FILE* body = std::tmpfile();
  EXPECT_NE(body, nullptr);
  std::fputs("Files for you\n", body);
  std::fflush(body);
  std::rewind(body);
  OutboundRequest request;
  request.directory = outbound;
  request.own_zone = 2;
  request.files = files;
  int status = -1;
  ::testing::internal::CaptureStderr();
  try {
    status = outbound.empty() ? write_packet(message, directory, "", kNow, fileno(body))
                              : write_to_outbound(message, request, kNow, fileno(body));
  } catch (const FatalError& error) {
    status = error.status;
  }
  *err = ::testing::internal::GetCapturedStderr();
  std::fclose(body);
  return status;
}

TEST(AttachedFiles, FlowLinesFollowThePacketsForANodeAPointAndAnotherZone) {
  ScratchDir dir;
  const std::string outbound = dir.file("out");
  ASSERT_EQ(mkdir(outbound.c_str(), 0777), 0);
  std::vector<AttachedFile> files;
  for (const char* word : {"a.txt", "^b.bin", "#c.dat"}) {
    AttachedFile file;
    file.prefix = word[0] == '^' || word[0] == '#' ? word[0] : '\0';
    file.given = dir.file(word + (file.prefix != '\0' ? 1 : 0));
    ASSERT_TRUE(write_file(file.given, word));
    std::string error;
    ASSERT_TRUE(check_attached_file(&file, &error)) << error;
    files.push_back(file);
  }
  const std::string attached =
      dir.file("a.txt") + "\n^" + dir.file("b.bin") + "\n#" + dir.file("c.dat") + "\n";

  const struct {
    FtnAddress link;
    std::string flow;  // relative to the outbound's parent
  } kCases[] = {
      {{2, 450, 100, 0}, "out/01c20064.flo"},
      {{2, 450, 100, 7}, "out/01c20064.pnt/00000007.flo"},
      {{3, 633, 100, 0}, "out.003/02790064.flo"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flow);
    Message message;
    message.pkt_orig = message.orig = FtnAddress{2, 450, 200, 0};
    message.pkt_dest = message.dest = c.link;
    message.subject = "a.txt b.bin c.dat";
    message.attributes = kAttrPrivate | kAttrFileAttached;
    const std::string flow = dir.file(c.flow);
    // An earlier line stays before this run's lines.
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + flow + "')\"").c_str()), 0);
    ASSERT_TRUE(write_file(flow, "^/ftn/old.pkt\n"));
    std::string err;
    ASSERT_EQ(post(message, outbound, files, &err), kExitOk) << err;
    // The outbound's one record gives each run the next serial.
    const std::string packet = flow.substr(0, flow.rfind('/')) + "/" +
                               (&c == kCases       ? "6B2D16F8"
                                : &c == kCases + 1 ? "6B2D16F9"
                                                   : "6B2D16FA") +
                               ".PKT";
    EXPECT_EQ(read_file(flow), "^/ftn/old.pkt\n^" + packet + "\n" + attached);
    EXPECT_EQ(access(packet.c_str(), F_OK), 0);
    EXPECT_NE(err.find("Flow file: " + flow +
                       " (normal)\n"
                       "Attached: " +
                       dir.file("a.txt") +
                       " (kept once sent)\n"
                       "Attached: " +
                       dir.file("b.bin") +
                       " (deleted once sent)\n"
                       "Attached: " +
                       dir.file("c.dat") + " (truncated once sent)\n"),
              std::string::npos)
        << err;
    // The files themselves are left as they were.
    EXPECT_EQ(read_file(dir.file("b.bin")), "^b.bin");
    EXPECT_EQ(read_file(dir.file("c.dat")), "#c.dat");
  }
}

TEST(AttachedFiles, NetmailThroughAnOutboundEndsInAViaLineAndEchomailDoesNot) {
  ScratchDir dir;
  const std::string outbound = dir.file("out");
  ASSERT_EQ(mkdir(outbound.c_str(), 0777), 0);
  const std::string via = "\x01Via 2:450/200.3 @20261224.125832.UTC Corvane 1.7\r";
  const struct {
    const char* area;
    bool tear_line;
    std::string end;  // how the text ends, before the three zero bytes
  } kCases[] = {
      {"", true, "Files for you\r--- Corvane ver. 1.7\r" + via},
      // -X: where the tear line would be.
      {"", false, "Files for you\r" + via},
      {"CORVANE.TEST", true, "\x01PATH: 450/200\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.area);
    Message message;
    message.pkt_orig = FtnAddress{2, 450, 200, 3};
    // -O another system: the Via line names the one that packs.
    message.orig = FtnAddress{2, 450, 999, 0};
    message.pkt_dest = message.dest = FtnAddress{2, 450, 100, 0};
    message.area_tag = c.area;
    message.use_tearline = c.tear_line;
    std::string err;
    ASSERT_EQ(post(message, outbound, {}, &err), kExitOk) << err;
    const std::string packet = outbound + "/6B2D16F8.PKT";
    const std::string bytes = read_file(packet);
    ASSERT_GT(bytes.size(), c.end.size() + 3);
    EXPECT_EQ(bytes.substr(bytes.size() - 3 - c.end.size()), c.end + std::string(3, '\0'));
    const bool netmail = c.area[0] == '\0';
    EXPECT_EQ(bytes.find("\x01Via"), netmail ? bytes.size() - 3 - via.size() : std::string::npos);
    // Without -L, the same packet, byte for byte, without the Via line.
    const std::string plain = dir.file("plain");
    ASSERT_EQ(mkdir(plain.c_str(), 0777), 0);
    ASSERT_EQ(post(message, "", {}, &err, plain), kExitOk) << err;
    std::string expected = bytes;
    if (netmail) expected.erase(bytes.size() - 3 - via.size(), via.size());
    EXPECT_EQ(read_file(plain + "/6B2D16F8.PKT"), expected);
    corvane_test::remove_tree(plain);
    ASSERT_EQ(std::remove(packet.c_str()), 0);
    ASSERT_EQ(std::remove((outbound + "/.corvane-serial").c_str()), 0);
    ASSERT_EQ(std::remove((outbound + "/01c20064.flo").c_str()), 0);
  }
}

}  // namespace
}  // namespace corvane
