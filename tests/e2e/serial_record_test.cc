// The serial record: runs into one packet directory never reuse a serial,
// whether or not the earlier packets are still there, and a record that
// cannot be used never stops a post.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "packet/packet_file.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"
#include "tests/e2e/tosser.h"

namespace corvane_test {
namespace {

const std::vector<std::string> kEchoArgs = {"-D2:450/100", "-P2:450/200", "-AUSERS"};

std::vector<std::string> echo_args(const std::string& directory) {
  std::vector<std::string> args = kEchoArgs;
  args.push_back(directory);
  return args;
}

std::string record_path(const ScratchDir& dir) { return dir.file(corvane::kSerialRecordName); }

std::string record_text(std::uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X\n", static_cast<unsigned>(serial));
  return text;
}

std::uint32_t now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// The serial of the MSGID line, or an empty text.
std::string msgid_serial(const std::string& text) {
  static const std::regex kMsgid("\x01MSGID: [^ \r]+ ([0-9A-F]{8})\r");
  std::smatch match;
  return std::regex_search(text, match, kMsgid) ? match[1].str() : std::string();
}

// Runs one post into dir and moves its packet into keep, as a tosser that
// takes each packet at once. Returns the packet's name, or "" on failure.
std::string post_and_take(const ScratchDir& dir, const ScratchDir& keep, int i) {
  const RunResult r = run_tool(echo_args(dir.path()), {"message " + std::to_string(i) + "\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("exists; trying next name"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("serial record"), std::string::npos) << r.err;
  const MadePacket made = read_only_packet(dir.path());
  EXPECT_TRUE(made.ok) << made.error;
  if (!made.ok) return "";
  EXPECT_EQ(msgid_serial(made.packet.text), made.name.substr(0, 8));
  EXPECT_EQ(rename(dir.file(made.name).c_str(), keep.file(made.name).c_str()), 0);
  return made.name;
}

// Many runs in a tight loop, most of them within the same second as
// another, each packet taken away before the next run: every serial
// differs, and the record holds the last one.
TEST(SerialRecord, RunsInATightLoopNeverReuseASerial) {
  constexpr int kRuns = 300;
  ScratchDir dir, keep;
  const std::uint32_t start = now();
  std::set<std::string> names;
  std::string last;
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = post_and_take(dir, keep, i);
    ASSERT_NE(name, "");
    EXPECT_GT(name, last) << "serials go up";
    names.insert(name);
    last = name;
  }
  const std::uint32_t seconds = now() - start + 1;
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kRuns));
  EXPECT_LT(seconds, static_cast<std::uint32_t>(kRuns)) << "no two runs shared a second";
  std::uint32_t last_serial = 0;
  ASSERT_TRUE(serial_from_name(last, &last_serial));
  EXPECT_EQ(read_file(record_path(dir)), record_text(last_serial));
  struct stat status;
  ASSERT_EQ(lstat(record_path(dir).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
}

// A tosser with one dupe database takes a packet after each run, all to
// one area: it imports every message and finds no duplicate.
TEST(SerialRecord, TosserWithOneDupeDatabaseImportsEveryMessage) {
  REQUIRE_CRASHMAIL();
  constexpr int kRuns = 12;
  ScratchDir dir, keep;
  TossSession tosser;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const std::string name = post_and_take(dir, keep, i);
    ASSERT_NE(name, "");
    const TossResult toss = tosser.toss(keep.file(name));
    EXPECT_TRUE(toss.accepted) << toss.reason << "\n" << toss.log;
    ASSERT_EQ(toss.messages.size(), 1u);
    EXPECT_EQ(toss.messages[0].area, "USERS");
    EXPECT_EQ(toss.log.find("Duplicate message in"), std::string::npos) << toss.log;
  }
}

constexpr uid_t kNobody = 65534;

void become_nobody() {
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(125);
}

// A record that cannot be used: the run still posts, with the clock's
// serial, and one warning that names the record and the reason.
TEST(SerialRecord, UnusableRecordStillPostsWithOneWarning) {
  const bool as_root = geteuid() == 0;
  ScratchDir outside;
  const struct {
    const char* name;
    const char* reason;
    // Plants the record in dir; may set the run up to be another user.
    std::function<void(const ScratchDir& dir, RunOptions* options)> plant;
    bool healed;  // the run then records its own serial
  } kCases[] = {
      {"garbage", "it holds no serial",
       [](const ScratchDir& dir, RunOptions*) { write_file(record_path(dir), "not a serial\n"); },
       true},
      {"lower-case digits", "it holds no serial",
       [](const ScratchDir& dir, RunOptions*) { write_file(record_path(dir), "6b2d16f8\n"); },
       true},
      {"far ahead of the clock", "its serial is more than a day ahead of the clock",
       [](const ScratchDir& dir, RunOptions*) {
         write_file(record_path(dir), record_text(now() + 2 * 24 * 60 * 60));
       },
       true},
      {"a symbolic link", "it is a symbolic link",
       [&outside](const ScratchDir& dir, RunOptions*) {
         write_file(outside.file("target"), "left alone\n");
         symlink(outside.file("target").c_str(), record_path(dir).c_str());
       },
       false},
      {"a directory", "it is not a regular file",
       [](const ScratchDir& dir, RunOptions*) { mkdir(record_path(dir).c_str(), 0700); }, false},
      {"a FIFO", "it is not a regular file",
       [](const ScratchDir& dir, RunOptions*) { mkfifo(record_path(dir).c_str(), 0600); }, false},
      {"another user's, not writable", "Permission denied",
       [as_root](const ScratchDir& dir, RunOptions* options) {
         write_file(record_path(dir), record_text(now()));
         chmod(record_path(dir).c_str(), 0444);
         if (as_root) {
           chmod(dir.path().c_str(), 01777);
           options->before_exec = become_nobody;
         }
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    RunOptions options{"posted anyway\n"};
    c.plant(dir, &options);
    struct stat before;
    ASSERT_EQ(lstat(record_path(dir).c_str(), &before), 0);
    const std::uint32_t start = now();
    const RunResult r = run_tool(echo_args(dir.path()), options);
    const std::uint32_t end = now();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string warning =
        "Can't use serial record " + record_path(dir) + ": " + c.reason + "\n";
    EXPECT_EQ(r.err_after_banner().substr(0, warning.size()), warning) << r.err;
    EXPECT_EQ(r.err.find("serial record", r.err.find(warning) + warning.size()), std::string::npos)
        << "more than one warning:\n"
        << r.err;
    const MadePacket made = read_only_packet(dir.path());
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_GE(made.serial, start);
    EXPECT_LE(made.serial, end);
    EXPECT_NE(made.packet.text.find("posted anyway\r"), std::string::npos);
    struct stat after;
    ASSERT_EQ(lstat(record_path(dir).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (c.healed) {
      EXPECT_EQ(read_file(record_path(dir)), record_text(made.serial));
    }
    if (S_ISLNK(before.st_mode)) {
      EXPECT_EQ(read_file(outside.file("target")), "left alone\n");
    }
  }
}

// A recorded serial ahead of the clock, by less than a day, is still used:
// the run takes the next one. One behind the clock gives way to the clock.
TEST(SerialRecord, RecordedSerialAheadOfTheClockIsFollowed) {
  for (const std::int64_t offset : {std::int64_t{3600}, std::int64_t{-3600}}) {
    SCOPED_TRACE(offset);
    ScratchDir dir;
    const std::uint32_t recorded = static_cast<std::uint32_t>(now() + offset);
    write_file(record_path(dir), record_text(recorded));
    const std::uint32_t start = now();
    const RunResult r = run_tool(echo_args(dir.path()), {"x\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("serial record"), std::string::npos) << r.err;
    const MadePacket made = read_only_packet(dir.path());
    ASSERT_TRUE(made.ok) << made.error;
    if (offset > 0) {
      EXPECT_EQ(made.serial, recorded + 1);
    } else {
      EXPECT_GE(made.serial, start);
    }
    EXPECT_EQ(read_file(record_path(dir)), record_text(made.serial));
  }
}

// The record gets the packet's mode: 0666 less the umask.
TEST(SerialRecord, RecordModeIsWhatTheUmaskLeaves) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ScratchDir dir;
    RunOptions options{"x\n"};
    options.before_exec = [mask] { umask(mask); };
    const RunResult r = run_tool(echo_args(dir.path()), options);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat status;
    ASSERT_EQ(lstat(record_path(dir).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
  }
}

}  // namespace
}  // namespace corvane_test
