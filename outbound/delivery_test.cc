// write_to_outbound() in-process, on the host's file system with one call
// failed on purpose: whatever fails, no flow line names a packet that is
// not there, and neither the packet, its temporary file nor this run's
// busy lock stays behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "message/message.h"
#include "outbound/outbound.h"
#include "packet/packet_file.h"
#include "platform/platform.h"
#include "tests/e2e/harness.h"

namespace corvane {
namespace {

using corvane_test::list_directory;
using corvane_test::read_file;
using corvane_test::ScratchDir;
using corvane_test::write_file;

enum class Fault {
  kNone,
  kFlowOpen,       // the flow file cannot be opened
  kFlowShort,      // half the flow line is written, then the disk is full
  kFlowSync,       // the flow line is written, its sync fails
  kFlowNoCut,      // as kFlowShort, and the flow file cannot be cut back
  kLockCreate,     // the busy lock cannot be created for want of rights
  kLockRemove,     // the busy lock cannot be removed for want of rights
  kDirectoryMake,  // a zone directory cannot be made
};

// The host's file system with the chosen fault.
class FaultFileSystem : public platform::FileSystem {
 public:
  explicit FaultFileSystem(Fault fault) : fault_(fault) {}

  bool exists(const std::string& path) override { return host_.exists(path); }
  platform::Error create_exclusive(const std::string& path, platform::Handle* file) override {
    if (fault_ == Fault::kLockCreate && ends_with(path, ".bsy")) return EACCES;
    return host_.create_exclusive(path, file);
  }
  platform::Error write_all(platform::Handle file, const void* data, std::size_t size) override {
    if ((fault_ == Fault::kFlowShort || fault_ == Fault::kFlowNoCut) && file == flow_) {
      host_.write_all(file, data, size / 2);
      return ENOSPC;
    }
    return host_.write_all(file, data, size);
  }
  platform::Error sync_and_close(platform::Handle file) override {
    const platform::Error error = host_.sync_and_close(file);
    // The sync of the line fails; that of the flow file cut back works.
    return fault_ == Fault::kFlowSync && file == flow_ && flow_syncs_++ == 0 ? EIO : error;
  }
  void close(platform::Handle file) override {
    if (file == record_held_) record_held_ = platform::kNoHandle;
    host_.close(file);
  }
  platform::Error remove(const std::string& path) override {
    // The lock itself, or the name it was moved aside to.
    if (path.find(".bsy") != std::string::npos && removals_of_lock++ == 0) {
      record_held_at_first_lock_removal = record_held_ != platform::kNoHandle;
    }
    if (fault_ == Fault::kLockRemove && path.find(".bsy") != std::string::npos) return EACCES;
    return host_.remove(path);
  }
  platform::Error publish(const std::string& from, const std::string& to,
                          platform::Error* from_left) override {
    return host_.publish(from, to, from_left);
  }
  platform::Error sync_directory(const std::string& directory) override {
    return host_.sync_directory(directory);
  }
  platform::Error open_record(const std::string& path, platform::Handle* file) override {
    return host_.open_record(path, file);
  }
  platform::Error read_record(platform::Handle file, char* buffer, std::size_t size,
                              std::size_t* length) override {
    return host_.read_record(file, buffer, size, length);
  }
  platform::Error write_record(platform::Handle file, const void* data, std::size_t size) override {
    return host_.write_record(file, data, size);
  }
  bool is_directory(const std::string& path) override { return host_.is_directory(path); }
  platform::Error make_directory(const std::string& path) override {
    if (fault_ == Fault::kDirectoryMake) return EROFS;
    return host_.make_directory(path);
  }
  platform::Error open_for_append(const std::string& path, platform::Handle* file,
                                  std::uint64_t* length, char* last_byte) override {
    if (fault_ == Fault::kFlowOpen) return EACCES;
    const platform::Error error = host_.open_for_append(path, file, length, last_byte);
    if (error == 0) flow_ = *file;
    return error;
  }
  platform::Error truncate(platform::Handle file, std::uint64_t length) override {
    if (fault_ == Fault::kFlowNoCut) return EIO;
    return host_.truncate(file, length);
  }
  platform::Error rename_replacing(const std::string& from, const std::string& to) override {
    return host_.rename_replacing(from, to);
  }
  platform::Error try_lock(platform::Handle file) override {
    const platform::Error error = host_.try_lock(file);
    if (error == 0) record_held_ = file;
    return error;
  }
  // For the busy lock, the answers of lock_since_boot in turn, the last
  // one again and again; without them, and for any other file, the host's.
  platform::Error modified_since_boot(const std::string& path, std::int64_t* seconds) override {
    if (!ends_with(path, ".bsy") || lock_since_boot.empty()) {
      return host_.modified_since_boot(path, seconds);
    }
    if (!host_.exists(path)) return ENOENT;
    *seconds = lock_since_boot[std::min(lock_ages_told_++, lock_since_boot.size() - 1)];
    return 0;
  }
  platform::Error read_file_start(const std::string& path, char* buffer, std::size_t size,
                                  std::size_t* length) override {
    return host_.read_file_start(path, buffer, size, length);
  }
  platform::Error sync(platform::Handle file) override { return host_.sync(file); }
  platform::Error file_status(const std::string& path, platform::FileStatus* status) override {
    return host_.file_status(path, status);
  }
  platform::Error set_group_and_mode(const std::string& path, long group, unsigned mode) override {
    return host_.set_group_and_mode(path, group, mode);
  }
  // The waits for the busy lock are counted, and on_pause runs in their
  // place; the record lock's shorter waits are real.
  void pause(unsigned milliseconds) override {
    if (milliseconds != kBusyPollMs) {
      host_.pause(milliseconds);
      return;
    }
    ++pauses;
    if (on_pause) on_pause(pauses);
  }

  int pauses = 0;
  std::function<void(int)> on_pause;
  std::vector<std::int64_t> lock_since_boot;
  int removals_of_lock = 0;
  bool record_held_at_first_lock_removal = false;

 private:
  static bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  platform::FileSystem& host_ = platform::host_file_system();
  Fault fault_;
  platform::Handle flow_ = platform::kNoHandle;
  int flow_syncs_ = 0;
  platform::Handle record_held_ = platform::kNoHandle;  // the serial record, while locked
  std::size_t lock_ages_told_ = 0;
};

constexpr std::time_t kNow = 0x6B2D16F8;

struct Outcome {
  int status = -1;
  std::string err;
  int sleeps = 0;  // how often the run waited for the busy lock
};

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    outbound_ = dir_.file("out");
    ASSERT_EQ(mkdir(outbound_.c_str(), 0777), 0);
    message_.pkt_orig = message_.orig = FtnAddress{2, 450, 200, 0};
    message_.pkt_dest = message_.dest = FtnAddress{2, 450, 100, 0};
    message_.to_name = "All";
    message_.from_name = "Corvane";
    message_.attributes = kAttrPrivate;
    request_.directory = outbound_;
  }

  // Posts the body "Hello" through the outbound. on_sleep runs at each
  // wait for the busy lock, in place of the wait.
  Outcome post(FaultFileSystem& file_system, const std::function<void(int)>& on_sleep = {}) {
    std::FILE* body = std::tmpfile();
    EXPECT_NE(body, nullptr);
    std::fputs("Hello\n", body);
    std::fflush(body);
    std::rewind(body);
    Outcome run;
    file_system.on_pause = on_sleep;
    ::testing::internal::CaptureStderr();
    try {
      run.status = write_to_outbound(message_, request_, kNow, fileno(body), file_system);
    } catch (const FatalError& error) {
      run.status = error.status;
    }
    run.sleeps = file_system.pauses;
    run.err = ::testing::internal::GetCapturedStderr();
    std::fclose(body);
    return run;
  }

  // The last line of what the run wrote to standard error.
  static std::string last_line(const std::string& err) {
    const std::size_t end = err.size() > 0 && err.back() == '\n' ? err.size() - 1 : err.size();
    const std::size_t start = err.rfind('\n', end == 0 ? 0 : end - 1);
    return err.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
  }

  std::string flow() const { return outbound_ + "/01c20064.flo"; }
  std::string lock() const { return outbound_ + "/01c20064.bsy"; }

  ScratchDir dir_;
  std::string outbound_;
  Message message_;
  OutboundRequest request_;
};

TEST_F(Delivery, AppendsOneLineNamingThePacketAndLeavesNoLock) {
  const struct {
    const char* before;  // the flow file's content, nullptr when missing
    const char* kept;    // what stays before the new line
  } kCases[] = {
      {nullptr, ""},
      {"", ""},
      {"^/ftn/in/a.pkt\n", "^/ftn/in/a.pkt\n"},
      // A last line without its line feed gets one first.
      {"~/ftn/in/b.pkt", "~/ftn/in/b.pkt\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.before == nullptr ? "missing" : c.before);
    corvane_test::remove_tree(outbound_);
    ASSERT_EQ(mkdir(outbound_.c_str(), 0777), 0);
    if (c.before != nullptr) {
      ASSERT_TRUE(write_file(flow(), c.before));
    }
    FaultFileSystem file_system(Fault::kNone);
    const Outcome run = post(file_system);
    ASSERT_EQ(run.status, kExitOk) << run.err;
    EXPECT_EQ(last_line(run.err), "Flow file: " + flow() + " (normal)");
    const std::string packet = outbound_ + "/6B2D16F8.PKT";
    EXPECT_EQ(read_file(flow()), std::string(c.kept) + "^" + packet + "\n");
    EXPECT_EQ(list_directory(outbound_),
              (std::vector<std::string>{".corvane-serial", "01c20064.flo", "6B2D16F8.PKT"}));
    EXPECT_EQ(run.sleeps, 0);
  }
}

TEST_F(Delivery, OwnZoneComesFromTheOutboundElseFromThePacketOrigin) {
  const struct {
    std::uint16_t own_zone;  // -L's value; 0: empty
    FtnAddress orig;
    FtnAddress link;
    const char* flow;  // below the scratch directory
  } kCases[] = {
      {0, {2, 450, 200, 0}, {2, 450, 100, 0}, "out/01c20064.flo"},
      {0, {2, 450, 200, 0}, {3, 450, 100, 0}, "out.003/01c20064.flo"},
      {3, {2, 450, 200, 0}, {3, 450, 100, 0}, "out/01c20064.flo"},
      {3, {2, 450, 200, 0}, {2, 450, 100, 0}, "out.002/01c20064.flo"},
      {0, {3, 450, 200, 0}, {2, 450, 100, 5}, "out.002/01c20064.pnt/00000005.flo"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flow);
    request_.own_zone = c.own_zone;
    message_.pkt_orig = message_.orig = c.orig;
    message_.pkt_dest = message_.dest = c.link;
    FaultFileSystem file_system(Fault::kNone);
    const Outcome run = post(file_system);
    ASSERT_EQ(run.status, kExitOk) << run.err;
    // The packet sits beside its flow file, and the line names it.
    const std::string flow_path = dir_.file(c.flow);
    const std::string directory = flow_path.substr(0, flow_path.rfind('/'));
    EXPECT_EQ(read_file(flow_path), "^" + directory + "/6B2D16F8.PKT\n");
    EXPECT_EQ(access((directory + "/6B2D16F8.PKT").c_str(), F_OK), 0);
    // One serial record, the outbound's, for every link.
    EXPECT_EQ(access((outbound_ + "/" + kSerialRecordName).c_str(), F_OK), 0);
    for (const char* zone : {"out", "out.002", "out.003"})
      corvane_test::remove_tree(dir_.file(zone));
    ASSERT_EQ(mkdir(outbound_.c_str(), 0777), 0);
  }
}

// The zone directories sit beside the outbound, named after its last
// component: an outbound given with "." or ".." at its end is still the
// directory it names, and the packet for another zone goes to "out.003".
TEST_F(Delivery, AnOutboundEndingInDotOrDotDotKeepsItsZonesBesideIt) {
  ASSERT_EQ(mkdir(dir_.file("out/sub").c_str(), 0777), 0);
  const std::string kGiven[] = {
      outbound_ + "/.",
      outbound_ + "/./",
      outbound_ + "/sub/..",
      dir_.file("out/sub/../."),
  };
  message_.pkt_dest = message_.dest = FtnAddress{3, 450, 100, 0};
  const std::string zone = dir_.file("out.003");
  for (const std::string& given : kGiven) {
    SCOPED_TRACE(given);
    request_.directory = given;
    FaultFileSystem file_system(Fault::kNone);
    const Outcome run = post(file_system);
    ASSERT_EQ(run.status, kExitOk) << run.err;
    EXPECT_EQ(read_file(zone + "/01c20064.flo"), "^" + zone + "/6B2D16F8.PKT\n");
    EXPECT_EQ(list_directory(zone), (std::vector<std::string>{"01c20064.flo", "6B2D16F8.PKT"}));
    EXPECT_EQ(list_directory(outbound_), (std::vector<std::string>{".corvane-serial", "sub"}));
    EXPECT_EQ(list_directory(dir_.file("out/sub")), std::vector<std::string>{});
    corvane_test::remove_tree(zone);
    ASSERT_EQ(unlink((outbound_ + "/" + kSerialRecordName).c_str()), 0);
  }
}

TEST_F(Delivery, AFailedFlowLineIsCutBackAndThePacketRemoved) {
  const struct {
    Fault fault;
    const char* message;
  } kCases[] = {
      {Fault::kFlowOpen, "Permission denied"},
      {Fault::kFlowShort, "No space left on device"},
      {Fault::kFlowSync, "Input/output error"},
  };
  const std::string before = "^/ftn/in/a.pkt\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(write_file(flow(), before));
    FaultFileSystem file_system(c.fault);
    const Outcome run = post(file_system);
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_EQ(last_line(run.err), "Can't write flow file " + flow() + ": " + c.message);
    EXPECT_EQ(read_file(flow()), before);
    EXPECT_EQ(list_directory(outbound_),
              (std::vector<std::string>{".corvane-serial", "01c20064.flo"}));
  }
}

// When the flow file cannot be cut back, the packet still goes, so that
// no line names it, and the message says that the flow file may keep a
// part of the line.
TEST_F(Delivery, AFlowFileThatCannotBeCutBackIsSaidSo) {
  FaultFileSystem file_system(Fault::kFlowNoCut);
  const Outcome run = post(file_system);
  EXPECT_EQ(run.status, kExitFailure);
  EXPECT_EQ(last_line(run.err), "Can't write flow file " + flow() +
                                    ": No space left on device; nor cut it back: "
                                    "Input/output error");
  EXPECT_EQ(list_directory(outbound_),
            (std::vector<std::string>{".corvane-serial", "01c20064.flo"}));
}

TEST_F(Delivery, ABusyLinkIsWaitedForThenGivenUp) {
  // A lock made since the system started is waited for whatever it holds;
  // the line that gives up says when the process it names does not run
  // here (no process has an id beyond Linux's largest, 2^22).
  const std::string own = std::to_string(getpid());
  const std::string busy = "Link 2:450/100 is busy: " + lock() + " stayed for 60 seconds";
  const struct {
    std::string content;
    std::string last;
  } kCases[] = {
      {own + "\n", busy},
      {"", busy},
      {"binkd\n", busy},
      {"99999999\n", busy + " (it names process 99999999, which does not run here; if no mailer "
                            "is in session with 2:450/100, delete the lock)"},
      {" 4194305 host\r\n", busy + " (it names process 4194305, which does not run here; if no "
                                   "mailer is in session with 2:450/100, delete the lock)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    corvane_test::remove_tree(outbound_);
    ASSERT_EQ(mkdir(outbound_.c_str(), 0777), 0);
    ASSERT_TRUE(write_file(lock(), c.content));
    FaultFileSystem file_system(Fault::kNone);
    const Outcome run = post(file_system);
    EXPECT_EQ(run.status, kExitTryAgain);
    EXPECT_NE(run.err.find("Link 2:450/100 is busy; waiting up to 60 s\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(last_line(run.err), c.last);
    EXPECT_EQ(run.sleeps, kDefaultWaitSeconds * 1000 / kBusyPollMs);
    // Another program's lock stays as it was; nothing of this run is left.
    EXPECT_EQ(read_file(lock()), c.content);
    EXPECT_EQ(list_directory(outbound_),
              (std::vector<std::string>{".corvane-serial", "01c20064.bsy"}));
  }
}

TEST_F(Delivery, ALockThatGoesWhileWaitedForIsTaken) {
  ASSERT_TRUE(write_file(lock(), "4242\n"));
  FaultFileSystem file_system(Fault::kNone);
  const Outcome run = post(file_system, [this](int sleeps) {
    if (sleeps == 3) unlink(lock().c_str());
  });
  ASSERT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.sleeps, 3);
  EXPECT_EQ(read_file(flow()), "^" + outbound_ + "/6B2D16F8.PKT\n");
  EXPECT_EQ(access(lock().c_str(), F_OK), -1) << "the run's own lock is removed";
}

// The packet went and its flow line stands, so the run succeeds; but the
// lock it could not remove keeps the mailer off the link, and is said.
TEST_F(Delivery, AnOwnLockThatCannotBeRemovedIsSaid) {
  FaultFileSystem file_system(Fault::kLockRemove);
  const Outcome run = post(file_system);
  ASSERT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(read_file(flow()), "^" + outbound_ + "/6B2D16F8.PKT\n");
  EXPECT_NE(run.err.find("Can't remove busy lock " + lock() +
                         ": Permission denied; the mailer keeps off the link until it is deleted"),
            std::string::npos)
      << run.err;
}

// A busy lock from before this system started that names no running
// process is removed, with a warning; any other is waited for as ever.
TEST_F(Delivery, ALockLeftFromBeforeTheSystemStartedIsRemoved) {
  constexpr std::int64_t kHourBefore = -3600;
  const std::string own = std::to_string(getpid());
  const std::string busy = "Link 2:450/100 is busy: " + lock() + " stayed for 60 seconds";
  const struct {
    const char* name;
    std::string content;
    std::vector<std::int64_t> since_boot;  // the lock's age told in turn; empty: the host's
    Fault fault;
    bool removed;
    std::string last;  // the run's last line on standard error
  } kCases[] = {
      {"old and empty", "", {kHourBefore}, Fault::kNone, true, ""},
      {"old, no number", "binkd\n", {kHourBefore}, Fault::kNone, true, ""},
      {"old, a running process and more",
       own + " host\n",
       {kHourBefore},
       Fault::kNone,
       false,
       busy},
      {"old, id 0", "0\n", {kHourBefore}, Fault::kNone, true, ""},
      // Beyond Linux's largest process id (2^22): no process has it.
      {"old, no such process", "99999999\n", {kHourBefore}, Fault::kNone, true, ""},
      {"old, just beyond the slack", "", {-kBootSlackSeconds - 1}, Fault::kNone, true, ""},
      {"old, a running process", own + "\n", {kHourBefore}, Fault::kNone, false, busy},
      {"old, a running process, CR LF and blanks",
       " " + own + " \r\n",
       {kHourBefore},
       Fault::kNone,
       false,
       busy},
      {"made after the start, on the host", "", {}, Fault::kNone, false, busy},
      {"made within the slack", "", {-kBootSlackSeconds}, Fault::kNone, false, busy},
      // Another run removed it and took the link before the record's lock
      // was had: the lock judged again is that run's.
      {"replaced before the second look", "", {kHourBefore, 0}, Fault::kNone, false, busy},
      {"old, removal refused",
       "",
       {kHourBefore},
       Fault::kLockRemove,
       false,
       "Can't remove busy lock " + lock() +
           " left from before this system started: Permission denied"},
  };
  const std::string warning =
      "Removed busy lock " + lock() + " left from before this system started\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    corvane_test::remove_tree(outbound_);
    ASSERT_EQ(mkdir(outbound_.c_str(), 0777), 0);
    ASSERT_TRUE(write_file(lock(), c.content));
    FaultFileSystem file_system(c.fault);
    file_system.lock_since_boot = c.since_boot;
    const Outcome run = post(file_system);
    if (c.removed) {
      ASSERT_EQ(run.status, kExitOk) << run.err;
      // The summary comes first; the warning, once the packet is written.
      EXPECT_NE(run.err.find("Flow file: " + flow() + " (normal)\n" + warning), std::string::npos)
          << run.err;
      EXPECT_EQ(run.sleeps, 0);
      EXPECT_TRUE(file_system.record_held_at_first_lock_removal);
      EXPECT_EQ(read_file(flow()), "^" + outbound_ + "/6B2D16F8.PKT\n");
      EXPECT_EQ(list_directory(outbound_),
                (std::vector<std::string>{".corvane-serial", "01c20064.flo", "6B2D16F8.PKT"}));
      continue;
    }
    EXPECT_EQ(run.status, c.fault == Fault::kLockRemove ? kExitFailure : kExitTryAgain);
    EXPECT_EQ(run.err.find(warning), std::string::npos) << run.err;
    EXPECT_EQ(last_line(run.err), c.last);
    EXPECT_EQ(run.sleeps,
              c.fault == Fault::kLockRemove ? 0 : int{kDefaultWaitSeconds * 1000 / kBusyPollMs});
    EXPECT_EQ(read_file(lock()), c.content);
    EXPECT_EQ(list_directory(outbound_),
              (std::vector<std::string>{".corvane-serial", "01c20064.bsy"}));
  }
}

// What the host tells of a file's age and of a process, which the rule
// above stands on.
TEST(HostFileSystem, TellsAFileFromBeforeTheStartAndARunningProcess) {
  ScratchDir dir;
  platform::FileSystem& host = platform::host_file_system();
  const std::string path = dir.file("01c20064.bsy");
  ASSERT_TRUE(write_file(path, "4242\n"));
  std::int64_t since = 0;
  ASSERT_EQ(host.modified_since_boot(path, &since), 0);
  EXPECT_GE(since, -1) << "a file made now is made since the start";
  const timeval epoch[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(utimes(path.c_str(), epoch), 0);
  ASSERT_EQ(host.modified_since_boot(path, &since), 0);
  EXPECT_LT(since, -kBootSlackSeconds);
  EXPECT_EQ(host.modified_since_boot(dir.file("missing"), &since), ENOENT);

  char text[8];
  std::size_t length = 0;
  ASSERT_EQ(host.read_file_start(path, text, sizeof text, &length), 0);
  EXPECT_EQ(std::string(text, length), "4242\n");
  ASSERT_EQ(host.read_file_start(path, text, 2, &length), 0);
  EXPECT_EQ(std::string(text, length), "42");
  EXPECT_EQ(host.read_file_start(dir.file("missing"), text, sizeof text, &length), ENOENT);

  EXPECT_TRUE(host.process_runs(getpid()));
  EXPECT_TRUE(host.process_runs(1)) << "init runs, though another user's";
  // 0 and -1 name process groups to kill(): never taken for a process.
  for (const long none : {0L, -1L, 99999999L, 0x7FFFFFFFL}) {
    EXPECT_FALSE(host.process_runs(none)) << none;
  }
}

TEST_F(Delivery, TheLockHoldsTheProcessIdWhileThePacketIsPublished) {
  // The flow file is opened only under the lock: look at the lock then.
  class Watching : public FaultFileSystem {
   public:
    explicit Watching(std::string lock) : FaultFileSystem(Fault::kNone), lock_(std::move(lock)) {}
    platform::Error open_for_append(const std::string& path, platform::Handle* file,
                                    std::uint64_t* length, char* last_byte) override {
      seen = read_file(lock_);
      return FaultFileSystem::open_for_append(path, file, length, last_byte);
    }
    std::string seen;

   private:
    std::string lock_;
  } file_system(lock());
  const Outcome run = post(file_system);
  ASSERT_EQ(run.status, kExitOk) << run.err;
  // The process id first, as a mailer writes it, then this host and boot.
  std::string host;
  std::string boot;
  ASSERT_TRUE(platform::host_and_boot(&host, &boot));
  EXPECT_EQ(file_system.seen, std::to_string(getpid()) + " corvane " + host + " " + boot + "\n");
  EXPECT_LT(file_system.seen.size(), 71u);
  EXPECT_EQ(access(lock().c_str(), F_OK), -1);
}

// A run killed (SIGKILL: the OOM killer, a timeout wrapper) while it holds
// the busy lock: here it kills itself as it opens the flow file, under the
// lock. Its lock names this host, this boot and a process that no longer
// runs, and the next run removes it with a warning and posts. A lock that
// names another host or boot, or a process that runs, is waited for.
TEST_F(Delivery, ALockLeftByAKilledRunIsRemovedAndNoOtherIs) {
  class KilledUnderTheLock : public FaultFileSystem {
   public:
    KilledUnderTheLock() : FaultFileSystem(Fault::kNone) {}
    platform::Error open_for_append(const std::string&, platform::Handle*, std::uint64_t*,
                                    char*) override {
      kill(getpid(), SIGKILL);
      return EIO;
    }
  };
  std::fflush(nullptr);
  const pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    KilledUnderTheLock file_system;
    post(file_system);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::string left = read_file(lock());
  std::string host;
  std::string boot;
  ASSERT_TRUE(platform::host_and_boot(&host, &boot));
  const std::string pid = std::to_string(killed);
  ASSERT_EQ(left, pid + " corvane " + host + " " + boot + "\n");

  const struct {
    const char* name;
    std::string content;
    bool removed;
  } kCases[] = {
      {"another host", pid + " corvane " + host + "x " + boot + "\n", false},
      {"another boot", pid + " corvane " + host + " 000000000000\n", false},
      {"a process that runs", std::to_string(getpid()) + " corvane " + host + " " + boot + "\n",
       false},
      {"another program's line", pid + " binkd " + host + " " + boot + "\n", false},
      {"the killed run's", left, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(lock(), c.content));
    request_.wait_seconds = 0;
    FaultFileSystem file_system(Fault::kNone);
    const Outcome run = post(file_system);
    const std::string warning =
        "Removed busy lock " + lock() + " left by process " + pid + ", which no longer runs\n";
    if (!c.removed) {
      EXPECT_EQ(run.status, kExitTryAgain) << run.err;
      EXPECT_EQ(run.err.find("Removed busy lock"), std::string::npos) << run.err;
      EXPECT_EQ(read_file(lock()), c.content);
      continue;
    }
    ASSERT_EQ(run.status, kExitOk) << run.err;
    EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
    EXPECT_EQ(access(lock().c_str(), F_OK), -1);
    EXPECT_TRUE(file_system.record_held_at_first_lock_removal);
    // The flow file names this run's packet alone. (The killed run's
    // packet, published before its flow line, stays unnamed.)
    const std::string line = read_file(flow());
    ASSERT_EQ(line.size(), 1 + outbound_.size() + 14) << line;
    EXPECT_EQ(line.substr(0, outbound_.size() + 2), "^" + outbound_ + "/");
    EXPECT_EQ(access(line.substr(1, line.size() - 2).c_str(), F_OK), 0) << line;
    EXPECT_EQ(line.find("6B2D16F8.PKT"), std::string::npos) << line;
  }
}

// The lock judged stale is moved aside; when what was moved is not what
// was judged (a mailer removed the stale lock and made its own in
// between), it is put back and the link counts as busy.
TEST_F(Delivery, AStaleLockReplacedBeforeItsRemovalIsPutBack) {
  class Replacing : public FaultFileSystem {
   public:
    Replacing(std::string lock, std::string live)
        : FaultFileSystem(Fault::kNone), lock_(std::move(lock)), live_(std::move(live)) {}
    platform::Error rename_replacing(const std::string& from, const std::string& to) override {
      if (from == lock_ && !replaced_) {
        replaced_ = true;
        unlink(lock_.c_str());
        write_file(lock_, live_);
      }
      return FaultFileSystem::rename_replacing(from, to);
    }

   private:
    std::string lock_;
    std::string live_;
    bool replaced_ = false;
  };
  // Made long before this system started, naming no process.
  ASSERT_TRUE(write_file(lock(), ""));
  const timeval epoch[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(utimes(lock().c_str(), epoch), 0);
  const std::string live = std::to_string(getpid()) + "\n";
  Replacing file_system(lock(), live);
  request_.wait_seconds = 0;
  const Outcome run = post(file_system);
  EXPECT_EQ(run.status, kExitTryAgain) << run.err;
  EXPECT_EQ(run.err.find("Removed busy lock"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(lock()), live);
  EXPECT_EQ(list_directory(outbound_),
            (std::vector<std::string>{".corvane-serial", "01c20064.bsy"}));
}

TEST_F(Delivery, FailuresBeforeThePacketLeaveNothing) {
  const struct {
    Fault fault;
    FtnAddress link;
    std::string message;
  } kCases[] = {
      {Fault::kLockCreate,
       {2, 450, 100, 0},
       "Can't create busy lock " + outbound_ + "/01c20064.bsy: Permission denied"},
      {Fault::kDirectoryMake,
       {3, 450, 100, 0},
       "Can't create directory " + outbound_ + ".003: Read-only file system"},
      {Fault::kNone,
       {2, 450, kWildcard, 0},
       "Can't send to 2:450/* through an outbound: it holds a wildcard"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    message_.pkt_dest = message_.dest = c.link;
    FaultFileSystem file_system(c.fault);
    const Outcome run = post(file_system);
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_EQ(last_line(run.err), c.message);
    const std::vector<std::string> left = list_directory(outbound_);
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{".corvane-serial"})
        << testing::PrintToString(left);
    EXPECT_EQ(list_directory(dir_.path()), std::vector<std::string>{"out"});
  }
}

TEST_F(Delivery, TheOutboundMustBeAnExistingDirectoryButNoRoot) {
  const struct {
    std::string given;
    std::string message;
  } kCases[] = {
      {"/", "Outbound / is a root directory"},
      {"//", "Outbound // is a root directory"},
      {"/..", "Outbound /.. is a root directory"},
      {"/./", "Outbound /./ is a root directory"},
      {dir_.file("missing"), "Outbound " + dir_.file("missing") + " does not exist"},
      {dir_.file("file"), "Outbound " + dir_.file("file") + " is not a directory"},
      {dir_.file("a\nb"), "Outbound " + dir_.file("a\\nb") + " holds a line break"},
  };
  ASSERT_TRUE(write_file(dir_.file("file"), "x"));
  ASSERT_EQ(mkdir(dir_.file("a\nb").c_str(), 0777), 0);
  for (const auto& c : kCases) {
    request_.directory = c.given;
    FaultFileSystem file_system(Fault::kNone);
    const Outcome run = post(file_system);
    EXPECT_EQ(run.status, kExitFailure) << c.given;
    EXPECT_EQ(run.err, c.message + "\n");
  }
  EXPECT_EQ(list_directory(dir_.path()), (std::vector<std::string>{"a\nb", "file", "out"}));
  EXPECT_EQ(list_directory(dir_.file("a\nb")), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane
