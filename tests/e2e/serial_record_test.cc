// The serial record: runs sharing one record (by default, runs into one
// packet directory) never reuse a serial, whether or not the earlier
// packets are still there, and a record that cannot be used never stops a
// post.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packet/packet_file.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"
#include "tests/e2e/tosser.h"

namespace corvane_test {
namespace {

constexpr int kToolFailure = 254;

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
// differs, and the record holds the last one. On a host so slow that the
// runs need not have shared a second, the test says so and is skipped.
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
  std::uint32_t last_serial = 0;
  ASSERT_TRUE(serial_from_name(last, &last_serial));
  EXPECT_EQ(read_file(record_path(dir)), record_text(last_serial));
  struct stat status;
  ASSERT_EQ(lstat(record_path(dir).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  if (seconds >= static_cast<std::uint32_t>(kRuns)) {
    GTEST_SKIP() << kRuns << " runs took " << seconds << " seconds: none need have shared a second";
  }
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

// A record that cannot be used: the run still posts, with the clock's
// serial, and one warning that names the record and the reason.
TEST(SerialRecord, UnusableRecordStillPostsWithOneWarning) {
  const OtherUser user;
  ScratchDir outside;
  const struct {
    const char* name;
    const char* reason;
    // Plants the record in dir; may set the run up to be another user.
    std::function<void(const ScratchDir& dir, RunOptions* options)> plant;
    bool healed;              // the run then records its own serial
    bool as_another = false;  // the run is another user's
  } kCases[] = {
      {"garbage", "it holds no serial",
       [](const ScratchDir& dir, RunOptions*) { write_file(record_path(dir), "not a serial\n"); },
       true},
      {"lower-case digits", "it holds no serial",
       [](const ScratchDir& dir, RunOptions*) { write_file(record_path(dir), "6b2d16f8\n"); },
       true},
      {"a symbolic link", "it is a symbolic link",
       [&outside](const ScratchDir& dir, RunOptions*) {
         write_file(outside.file("target"), "left alone\n");
         ASSERT_EQ(symlink(outside.file("target").c_str(), record_path(dir).c_str()), 0);
       },
       false},
      {"a directory", "it is not a regular file",
       [](const ScratchDir& dir, RunOptions*) {
         ASSERT_EQ(mkdir(record_path(dir).c_str(), 0700), 0);
       },
       false},
      {"a FIFO", "it is not a regular file",
       [](const ScratchDir& dir, RunOptions*) {
         ASSERT_EQ(mkfifo(record_path(dir).c_str(), 0600), 0);
       },
       false},
      {"another user's, not writable", "Permission denied",
       [&user](const ScratchDir& dir, RunOptions* options) {
         write_file(record_path(dir), record_text(now()));
         chmod(record_path(dir).c_str(), 0444);
         if (user.changes_user()) chmod(dir.path().c_str(), 01777);
         user.apply(options);
       },
       false, true},
  };
  std::string skipped;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.as_another && !user.unavailable().empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + user.unavailable();
      continue;
    }
    ScratchDir dir(user.scratch_base());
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
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Whether the packet's dates are those of some second from first to last
// in a zone utc_offset seconds east of UTC.
bool dated_between(const DecodedPacket& packet, std::uint32_t first, std::uint32_t last,
                   long utc_offset) {
  for (std::uint32_t t = first; t <= last; ++t) {
    if (date_mismatches(packet, broken_down(t, utc_offset)).empty()) return true;
  }
  return false;
}

// A recorded serial ahead of the clock is followed however far, as a burst
// of posts leaves it: the run takes the next one, and the packet is still
// dated by the clock, its TZUTC offset too. One behind the clock gives way
// to the clock.
TEST(SerialRecord, RecordedSerialAheadOfTheClockIsFollowedButDatesStayTheClocks) {
  constexpr std::int64_t kDay = 24 * 60 * 60;
  constexpr long kUtcOffset = 5 * 60 * 60;
  for (const std::int64_t offset :
       {std::int64_t{3600}, kDay + 3600, 40 * kDay, std::int64_t{-3600}}) {
    SCOPED_TRACE(offset);
    ScratchDir dir;
    const std::uint32_t recorded = static_cast<std::uint32_t>(now() + offset);
    write_file(record_path(dir), record_text(recorded));
    RunOptions options{"x\n"};
    options.env = {"TZ=<+05>-5"};
    std::vector<std::string> args = echo_args(dir.path());
    args.insert(args.begin(), "-Z");
    const std::uint32_t start = now();
    const RunResult r = run_tool(args, options);
    const std::uint32_t end = now();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("serial record"), std::string::npos) << r.err;
    const MadePacket made = read_only_packet(dir.path());
    ASSERT_TRUE(made.ok) << made.error;
    if (offset > 0) {
      EXPECT_EQ(made.serial, recorded + 1);
    } else {
      EXPECT_GE(made.serial, start);
    }
    EXPECT_EQ(msgid_serial(made.packet.text), made.name.substr(0, 8));
    EXPECT_TRUE(dated_between(made.packet, start, end, kUtcOffset))
        << "dated " << made.packet.message.date;
    EXPECT_NE(made.packet.text.find("\x01TZUTC: 0500\r"), std::string::npos);
    EXPECT_EQ(read_file(record_path(dir)), record_text(made.serial));
  }
}

// The last serial there is ends the run with one line and nothing left;
// the record stays, and removing it starts again from the clock.
TEST(SerialRecord, LastSerialThereIsEndsTheRunUntilTheRecordGoes) {
  ScratchDir dir;
  write_file(record_path(dir), "FFFFFFFF\n");
  const RunResult r = run_tool(echo_args(dir.path()), {"x\n"});
  EXPECT_EQ(r.status, kToolFailure);
  EXPECT_EQ(r.err_after_banner(), "Serial record " + record_path(dir) +
                                      " holds the last serial there is (FFFFFFFF); remove it to "
                                      "start again from the clock\n");
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_EQ(read_file(record_path(dir)), "FFFFFFFF\n");

  ASSERT_EQ(unlink(record_path(dir).c_str()), 0);
  const std::uint32_t start = now();
  const RunResult again = run_tool(echo_args(dir.path()), {"x\n"});
  EXPECT_EQ(again.status, 0) << again.err;
  const MadePacket made = read_only_packet(dir.path());
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_GE(made.serial, start);
  EXPECT_LE(made.serial, now());
}

// A quick burst into an inbound moves its record ahead of the clock; a post
// into a staging folder that names the inbound's record with -N continues
// from there, and its serial is none of the inbound's. No record appears
// in the staging folder.
TEST(SerialRecord, StagingFolderSharingTheRecordGetsAFreshSerial) {
  constexpr int kInboundPosts = 30;
  ScratchDir inbound, staging;
  std::set<std::uint32_t> serials;
  for (int i = 0; i < kInboundPosts; ++i) {
    const RunResult r =
        run_tool(echo_args(inbound.path()), {"inbound " + std::to_string(i) + "\n"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const std::string& name : inbound.entries()) {
    std::uint32_t serial = 0;
    ASSERT_TRUE(serial_from_name(name, &serial)) << name;
    serials.insert(serial);
  }
  ASSERT_EQ(serials.size(), static_cast<std::size_t>(kInboundPosts));

  std::vector<std::string> args = echo_args(staging.path());
  args.insert(args.begin(), "-N" + record_path(inbound));
  const RunResult r = run_tool(args, {"staged\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("serial record"), std::string::npos) << r.err;
  const MadePacket made = read_only_packet(staging.path());
  ASSERT_TRUE(made.ok) << made.error;
  // The next one, unless a slow host let the clock pass the record.
  EXPECT_GT(made.serial, *serials.rbegin());
  EXPECT_EQ(msgid_serial(made.packet.text), made.name.substr(0, 8));
  EXPECT_EQ(read_file(record_path(inbound)), record_text(made.serial));
  EXPECT_EQ(list_directory(staging.path()), std::vector<std::string>{made.name});
}

// -N names the record as given: a relative name from the current
// directory, on the command line or in a response file; an empty one is
// the default record. A record named so follows the record rules: created
// 0666 less the umask, never a symbolic link.
TEST(SerialRecord, RecordNamedWithNFollowsTheRecordRules) {
  ScratchDir outside;
  write_file(outside.file("target"), "left alone\n");
  const struct {
    const char* name;
    std::vector<std::string> options;  // {cwd}, {dir} and {outside} are replaced
    const char* response;              // a response file's content, or null
    const char* record;                // where the record is, relative to cwd
    const char* reason;                // the warning's, or null for none
  } kCases[] = {
      {"relative name", {"-Nserials"}, nullptr, "serials", nullptr},
      {"relative name below", {"-Nsub/serials"}, nullptr, "sub/serials", nullptr},
      {"in a response file", {}, "-Nsub/serials\n", "sub/serials", nullptr},
      {"empty: the default record",
       {"-Nsub/serials", "-N"},
       nullptr,
       "out/.corvane-serial",
       nullptr},
      {"a symbolic link", {"-Nlink"}, nullptr, nullptr, "it is a symbolic link"},
      {"a directory", {"-Nsub"}, nullptr, nullptr, "it is not a regular file"},
      {"in no directory", {"-Nnone/serials"}, nullptr, nullptr, "No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir cwd;
    ASSERT_EQ(mkdir(cwd.file("out").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(cwd.file("sub").c_str(), 0777), 0);
    ASSERT_EQ(symlink(outside.file("target").c_str(), cwd.file("link").c_str()), 0);
    std::vector<std::string> args = c.options;
    if (c.response != nullptr) {
      write_file(cwd.file("resp"), c.response);
      args.push_back("@resp");
    }
    for (const std::string& arg : kEchoArgs) args.push_back(arg);
    args.push_back("out");
    RunOptions options{"x\n"};
    options.cwd = cwd.path();
    options.before_exec = [] { umask(027); };
    const std::uint32_t start = now();
    const RunResult r = run_tool(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> left = {".corvane-serial"};
    const MadePacket made = read_only_packet(
        cwd.file("out"), c.record != nullptr && std::string(c.record) == "out/.corvane-serial"
                             ? left
                             : std::vector<std::string>{});
    ASSERT_TRUE(made.ok) << made.error;
    if (c.reason != nullptr) {
      EXPECT_EQ(r.err_after_banner().substr(0, r.err_after_banner().find('\n') + 1),
                "Can't use serial record " + c.options[0].substr(2) + ": " + c.reason + "\n");
      EXPECT_GE(made.serial, start);
      EXPECT_LE(made.serial, now());
      EXPECT_EQ(read_file(outside.file("target")), "left alone\n");
      continue;
    }
    EXPECT_EQ(r.err.find("serial record"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(cwd.file(c.record)), record_text(made.serial));
    struct stat status;
    ASSERT_EQ(lstat(cwd.file(c.record).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0640u);
  }
}

// Another program holding the record's lock: the run waits for it as long
// as -K says, says so once after a second, then ends with one line naming
// the record, status 75 (try again), and nothing left; the record is
// untouched. Should the run wait for ever, the lock is let go after a
// minute so that the test still ends.
TEST(SerialRecord, LockHeldByAnotherProgramEndsTheRunAfterTheLimit) {
  ScratchDir dir;
  write_file(record_path(dir), record_text(now() + 100));
  const int fd = open(record_path(dir).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; }))
      flock(fd, LOCK_UN);
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> args = echo_args(dir.path());
  args.insert(args.begin(), "-K3");
  const RunResult r = run_tool(args, {"x\n"});
  const auto waited = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  close(fd);
  EXPECT_EQ(r.status, 75) << r.err;
  EXPECT_EQ(r.err_after_banner(),
            "Serial record " + record_path(dir) +
                " is locked by another program; waiting up to 3 s\nSerial record " +
                record_path(dir) + " is locked by another program; try again later\n");
  EXPECT_GE(waited, std::chrono::seconds(3));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_TRUE(dir.entries().empty()) << "left: " << dir.entries().size();
}

// As a sysop would post: a burst into the inbound, then more into a
// staging folder that shares the inbound's record, moved in afterwards.
// One tosser with one dupe database takes all of them: every message is
// imported, none is a duplicate, none lands in BAD. With a record of its
// own, the staging folder repeats the inbound's serials: their names clash
// and the tosser puts the messages in BAD as duplicates.
TEST(SerialRecord, InboundAndStagingFolderTossWithoutADuplicate) {
  REQUIRE_CRASHMAIL();
  constexpr int kInboundPosts = 30;
  constexpr int kStagedPosts = 10;
  ScratchDir work;
  ASSERT_EQ(mkdir(work.file("inbound").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(work.file("staging").c_str(), 0777), 0);
  const auto post = [&work](const std::string& directory, int i) {
    RunOptions options{"message " + std::to_string(i) + "\n"};
    options.cwd = work.path();
    std::vector<std::string> args = {"-Ninbound/.corvane-serial"};
    for (const std::string& arg : kEchoArgs) args.push_back(arg);
    args.push_back("-Smessage " + std::to_string(i));
    args.push_back(directory);
    const RunResult r = run_tool(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("serial record"), std::string::npos) << r.err;
  };
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kInboundPosts; ++i) post("inbound", i);
  for (int i = kInboundPosts; i < kInboundPosts + kStagedPosts; ++i) post("staging", i);
  const auto posted = std::chrono::steady_clock::now();
  // Moved in as a careful mover does: never over a packet of the same
  // name, but under the next free name, so that only the tosser can tell
  // a repeated serial.
  std::vector<std::string> clashes;
  for (const std::string& name : list_directory(work.file("staging"))) {
    ASSERT_TRUE(is_packet_name(name)) << name << " in the staging folder";
    std::uint32_t serial = 0;
    ASSERT_TRUE(serial_from_name(name, &serial));
    const std::string from = work.file("staging/" + name);
    while (link(from.c_str(),
                work.file("inbound/" + record_text(serial).substr(0, 8) + ".PKT").c_str()) != 0) {
      ASSERT_EQ(errno, EEXIST) << std::strerror(errno);
      if (clashes.empty() || clashes.back() != name) clashes.push_back(name);
      ++serial;
    }
    ASSERT_EQ(unlink(from.c_str()), 0);
  }
  EXPECT_TRUE(clashes.empty()) << clashes.size() << " staged names were taken in the inbound";

  TossSession tosser;
  std::set<std::string> subjects;
  int tosses = 0;
  for (const std::string& name : list_directory(work.file("inbound"))) {
    if (!is_packet_name(name)) continue;
    SCOPED_TRACE(name);
    ++tosses;
    const TossResult toss = tosser.toss(work.file("inbound/" + name));
    EXPECT_TRUE(toss.accepted) << toss.reason << "\n" << toss.log;
    EXPECT_EQ(toss.log.find("Duplicate message in"), std::string::npos) << toss.log;
    for (const TossedMessage& m : toss.messages) {
      EXPECT_EQ(m.area, "USERS");
      if (m.area == "USERS") subjects.insert(m.subject);
    }
  }
  const auto tossed = std::chrono::steady_clock::now();
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kInboundPosts + kStagedPosts));
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::printf("%d posts in %lld ms, %d tosses in %lld ms\n", kInboundPosts + kStagedPosts,
              static_cast<long long>(ms(posted - started)), tosses,
              static_cast<long long>(ms(tossed - posted)));
}

}  // namespace
}  // namespace corvane_test
